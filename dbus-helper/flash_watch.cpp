// SPDX-License-Identifier: GPL-2.0-or-later
#include "flash_watch.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dbus_service.h"
#include "firmware_version.h"
#include "flash_history.h"
#include "log.h"
#include "loop_timer.h"
#include "pending_call.h"
#include "presence_monitor.h"
#include "relay_line.h"
#include "run_command.h"

namespace {

using quil::FlashKind;

// The firmware version (AT+CGMR), asked as the daemon's own request.
constexpr int32_t kFirmwareVersionCid = 0x1002;
constexpr int32_t kOwnServiceId = 0;
// A module just back may not answer AT commands at once: asked again this much later,
// as long as it stays in normal mode and its time to come back lasts.
constexpr std::chrono::milliseconds kVersionRetry{3000};
// Beyond a fastboot step's stall limit and the reboot's limit, for the queue's way.
constexpr std::chrono::seconds kSilenceMargin{30};

std::optional<FlashKind> kind_of(std::string_view text) {
    if (text == "fastboot")
        return FlashKind::fastboot;
    if (text == "edl")
        return FlashKind::edl;
    return std::nullopt;
}

enum class Phase {
    asked,      // the fastboot request is with the MBIM helper
    running,    // the flash writes the module
    returning,  // it went well; the module is on its way back
};

struct Flash {
    FlashKind kind;
    Phase phase;
    int percent = -1;
};

class FlashWatch {
  public:
    void set_return_wait(std::chrono::seconds wait) { return_wait_ = wait; }
    bool in_progress() const { return flash_.has_value(); }
    void on_change(std::function<void()> listener) { listeners_.push_back(std::move(listener)); }

    void fastboot_requested() {
        // A second request while a flash runs is refused by the MBIM helper.
        if (!flash_)
            begin(FlashKind::fastboot, Phase::asked);
    }

    void fastboot_answered(bool started) {
        if (!flash_ || flash_->kind != FlashKind::fastboot || flash_->phase != Phase::asked)
            return;
        if (started) {
            flash_->phase = Phase::running;
            hold_fastboot();
        } else {
            end();
        }
    }

    void started(FlashKind kind) {
        if (!flash_ || flash_->kind != kind || flash_->phase == Phase::returning)
            begin(kind, Phase::running);
        flash_->phase = Phase::running;
        if (kind == FlashKind::fastboot)
            hold_fastboot();
    }

    void progress(FlashKind kind, int percent) {
        if (!flash_ || flash_->kind != kind || flash_->phase == Phase::returning)
            return;
        flash_->percent = percent;
        publish();
        if (kind == FlashKind::fastboot && fastboot_activity_)
            hold_fastboot();
    }

    void ended(FlashKind kind, bool ok, const quil::FlashFailure &failure) {
        if (kind == FlashKind::fastboot)
            let_fastboot_go();
        if (!ok) {
            quil_history_flash_ended(
                kind, failure.outcome,
                failure.reason.empty() ? default_failure(kind) : failure.reason);
            if (flash_ && flash_->kind == kind)
                end();
            // The firmware the failed flash left, once the module is found at work.
            quil_presence_check([](ModuleState state) {
                if (state == ModuleState::normal)
                    quil_firmware_ask();
            });
            return;
        }
        // A flash that started before this daemon did is waited for all the same.
        if (!flash_ || flash_->kind != kind)
            begin(kind, Phase::running);
        flash_->phase = Phase::returning;
        QLOG_INFO("%s flash written, waiting up to %lld s for the module to come back",
                  quil::flash_kind_name(kind), static_cast<long long>(return_wait_.count()));
        deadline_.start(return_wait_, on_deadline, this);
        // Where the module is now, not where it was last seen: the flash moved it.
        quil_presence_check([this, number = number_](ModuleState state) {
            if (number == number_)
                module_state(state);
        });
    }

    // The module's state changed (or a check told it).
    void module_state(ModuleState state) {
        if (!flash_ || flash_->phase != Phase::returning)
            return;
        if (state == ModuleState::normal)
            ask_version();
        else
            retry_.cancel();
    }

  private:
    void notify() {
        auto listeners = listeners_;
        for (const auto &listener : listeners)
            listener();
    }

    void publish() {
        quil_helper_service_set_flash_running(flash_ ? quil::flash_kind_name(flash_->kind) : "",
                                              flash_ ? flash_->percent : -1);
    }

    static std::string default_failure(FlashKind kind) {
        return kind == FlashKind::fastboot ? "fastboot flash fail" : "flash fail";
    }

    void begin(FlashKind kind, Phase phase) {
        bool was = flash_.has_value();
        // A flash still waiting for its module is over for the history: another begins.
        if (flash_ && flash_->phase == Phase::returning)
            quil_history_flash_ended(flash_->kind, quil::FlashOutcome::failed,
                                     "another flash was asked for before the module was back");
        stop_waiting();
        flash_ = Flash{kind, phase};
        publish();
        if (!was)
            notify();
    }

    void end() {
        let_fastboot_go();
        stop_waiting();
        flash_.reset();
        publish();
        notify();
    }

    // A fastboot flash runs in the MBIM helper, which reports it on queue 1: a stop of
    // this daemon waits for its final status as for an EDL flash of its own (the queues
    // stay, the status reaches the clients). The MBIM helper's tools are bounded by their
    // stall limit, so a flash that has said nothing for longer than a step and the reboot
    // may take has ended without a word (its daemon killed, say): not waited for any more.
    void hold_fastboot() {
        if (!fastboot_activity_)
            fastboot_activity_.emplace();
        silence_.start(std::chrono::duration_cast<std::chrono::milliseconds>(
                           quil::flash_stall_limit() + quil::kFlashRebootLimit + kSilenceMargin),
                       on_silence, this);
    }

    void let_fastboot_go() {
        silence_.cancel();
        fastboot_activity_.reset();
    }

    static gboolean on_silence(gpointer data) {
        auto *self = static_cast<FlashWatch *>(data);
        self->silence_.fired();
        QLOG_WARN("no word of the fastboot flash for %lld s, a stop no longer waits for it",
                  static_cast<long long>(
                      std::chrono::duration_cast<std::chrono::seconds>(
                          quil::flash_stall_limit() + quil::kFlashRebootLimit + kSilenceMargin)
                          .count()));
        self->fastboot_activity_.reset();
        quil_history_flash_ended(
            FlashKind::fastboot, quil::FlashOutcome::interrupted,
            "no word of the fastboot flash for " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::seconds>(
                        quil::flash_stall_limit() + quil::kFlashRebootLimit + kSilenceMargin)
                        .count()) +
                " s");
        return G_SOURCE_REMOVE;
    }

    // Whatever the flash before waited for is no longer its business.
    void stop_waiting() {
        deadline_.cancel();
        retry_.cancel();
        asking_ = false;
        ++number_;
    }

    void ask_version() {
        if (asking_ || retry_.running())
            return;
        asking_ = true;
        quil_relay_forward(PendingCall::own_request(
            kOwnServiceId, kFirmwareVersionCid,
            [this, number = number_](int32_t rtcode, std::string_view text) {
                if (number == number_)
                    version_answered(rtcode, text);
            }));
    }

    void version_answered(int32_t rtcode, std::string_view text) {
        asking_ = false;
        if (!flash_ || flash_->phase != Phase::returning)
            return;
        if (rtcode == 0 && !text.empty()) {
            FlashKind kind = flash_->kind;
            QLOG_INFO("module back with firmware %s", quil_printable(text).c_str());
            std::string version = quil_firmware_text(text);
            quil_history_flash_ended(kind, quil::FlashOutcome::ok, "", version);
            quil_firmware_version_told(text);
            emit_flash_finished_signal(quil::flash_kind_name(kind));
            end();
            return;
        }
        QLOG_WARN("module back, its firmware version not told (rtcode %d), asked again",
                  static_cast<int>(rtcode));
        if (quil_presence_state() == ModuleState::normal)
            retry_.start(kVersionRetry, on_retry, this);
    }

    static gboolean on_retry(gpointer data) {
        auto *self = static_cast<FlashWatch *>(data);
        self->retry_.fired();
        self->module_state(quil_presence_state());
        return G_SOURCE_REMOVE;
    }

    static gboolean on_deadline(gpointer data) {
        auto *self = static_cast<FlashWatch *>(data);
        self->deadline_.fired();
        ModuleState state = quil_presence_state();
        FlashKind kind = self->flash_->kind;
        std::string wait = std::to_string(self->return_wait_.count());
        std::string reason;
        if (state == ModuleState::normal)
            reason = "module back after the " + std::string(quil::flash_kind_name(kind)) +
                     " flash, but it did not tell its firmware version within " + wait + " s";
        else
            reason = "module not back within " + wait + " s after the " +
                     quil::flash_kind_name(kind) + " flash, it is " +
                     std::string(module_state_text(state));
        QLOG_ERR("%s", reason.c_str());
        quil_history_flash_ended(kind, quil::FlashOutcome::failed, reason);
        self->end();
        return G_SOURCE_REMOVE;
    }

    std::chrono::seconds return_wait_ = kDefaultReturnWait;
    std::optional<Flash> flash_;
    // Tells the flash a late answer or check belongs to from the flash now.
    uint64_t number_ = 0;
    bool asking_ = false;
    quil::LoopTimer deadline_;
    quil::LoopTimer retry_;
    // A fastboot flash under way, counted as a flash of this daemon's for a stop.
    std::optional<quil::FlashActivity> fastboot_activity_;
    quil::LoopTimer silence_;
    std::vector<std::function<void()>> listeners_;
};

// Main loop only; follows the module's state from its first use on.
FlashWatch &flash_watch() {
    static FlashWatch watch;
    static const bool following = [] {
        quil_presence_on_change([](ModuleState state) { watch.module_state(state); });
        return true;
    }();
    static_cast<void>(following);
    return watch;
}

}  // namespace

void quil_flash_watch_set_return_wait(std::chrono::seconds wait) {
    flash_watch().set_return_wait(wait);
}

void quil_flash_watch_started(FlashKind kind) {
    quil::run_in_main_loop([kind] { flash_watch().started(kind); });
}

void quil_flash_watch_progress(std::string_view kind, int percent) {
    std::optional<FlashKind> known = kind_of(kind);
    if (!known)
        return;
    quil::run_in_main_loop([kind = *known, percent] { flash_watch().progress(kind, percent); });
}

void quil_flash_watch_ended(FlashKind kind, bool ok, quil::FlashFailure failure) {
    quil::run_in_main_loop(
        [kind, ok, failure = std::move(failure)] { flash_watch().ended(kind, ok, failure); });
}

void quil_flash_watch_fastboot_requested() {
    flash_watch().fastboot_requested();
}

void quil_flash_watch_fastboot_answered(bool started) {
    flash_watch().fastboot_answered(started);
}

bool quil_flash_in_progress() {
    return flash_watch().in_progress();
}

void quil_flash_watch_on_change(std::function<void()> listener) {
    flash_watch().on_change(std::move(listener));
}
