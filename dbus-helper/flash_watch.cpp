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
#include "main_thread.h"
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

std::string default_failure(FlashKind kind) {
    return kind == FlashKind::fastboot ? "fastboot flash fail" : "flash fail";
}

// The watch main made, for the forwards; read on the main loop only.
FlashWatch *bound_watch = nullptr;

// Main loop: `work` with the watch, when there is one.
template <typename F>
void with_watch(F &&work) {
    QUIL_ASSERT_MAIN_LOOP();
    if (bound_watch != nullptr)
        work(*bound_watch);
}

}  // namespace

FlashWatch::FlashWatch(HelperService &service, RelayLine &relay, FlashHistory &history,
                       PresenceMonitor &presence, FirmwareVersion &firmware,
                       std::chrono::seconds return_wait)
    : service_(service),
      relay_(relay),
      history_(history),
      presence_(presence),
      firmware_(firmware),
      return_wait_(return_wait) {
    QUIL_ASSERT_MAIN_LOOP();
    bound_watch = this;
}

FlashWatch::~FlashWatch() {
    if (bound_watch == this)
        bound_watch = nullptr;
}

void FlashWatch::on_change(std::function<void()> listener) {
    QUIL_ASSERT_MAIN_LOOP();
    listeners_.push_back(std::move(listener));
}

void FlashWatch::fastboot_requested() {
    QUIL_ASSERT_MAIN_LOOP();
    // A second request while a flash runs is refused by the MBIM helper.
    if (!flash_)
        begin(FlashKind::fastboot, Phase::asked);
}

void FlashWatch::fastboot_answered(bool started) {
    QUIL_ASSERT_MAIN_LOOP();
    if (!flash_ || flash_->kind != FlashKind::fastboot || flash_->phase != Phase::asked)
        return;
    if (started) {
        flash_->phase = Phase::running;
        hold_fastboot();
    } else {
        end();
    }
}

void FlashWatch::started(FlashKind kind) {
    QUIL_ASSERT_MAIN_LOOP();
    if (!flash_ || flash_->kind != kind || flash_->phase == Phase::returning)
        begin(kind, Phase::running);
    flash_->phase = Phase::running;
    if (kind == FlashKind::fastboot)
        hold_fastboot();
}

void FlashWatch::progress(FlashKind kind, int percent) {
    QUIL_ASSERT_MAIN_LOOP();
    if (!flash_ || flash_->kind != kind || flash_->phase == Phase::returning)
        return;
    flash_->percent = percent;
    publish();
    if (kind == FlashKind::fastboot && fastboot_activity_)
        hold_fastboot();
}

void FlashWatch::ended(FlashKind kind, bool ok, const quil::FlashFailure &failure) {
    QUIL_ASSERT_MAIN_LOOP();
    if (kind == FlashKind::fastboot)
        let_fastboot_go();
    if (!ok) {
        history_.flash_ended(kind, failure.outcome,
                             failure.reason.empty() ? default_failure(kind) : failure.reason);
        if (flash_ && flash_->kind == kind)
            end();
        // The firmware the failed flash left, once the module is found at work.
        presence_.check([this](ModuleState state) {
            if (state == ModuleState::normal)
                firmware_.ask();
        });
        return;
    }
    // A flash that started before this daemon did is waited for all the same.
    if (!flash_ || flash_->kind != kind)
        begin(kind, Phase::running);
    flash_->phase = Phase::returning;
    QLOG_INFO("%s flash written, waiting up to %lld s for the module to come back",
              quil::flash_kind_name(kind), static_cast<long long>(return_wait_.count()));
    deadline_.start(return_wait_, [this] { on_deadline(); });
    // Where the module is now, not where it was last seen: the flash moved it.
    presence_.check([this, number = number_](ModuleState state) {
        if (number == number_)
            module_state(state);
    });
}

void FlashWatch::module_state(ModuleState state) {
    QUIL_ASSERT_MAIN_LOOP();
    if (!flash_ || flash_->phase != Phase::returning)
        return;
    if (state == ModuleState::normal)
        ask_version();
    else
        retry_.cancel();
}

void FlashWatch::notify() {
    auto listeners = listeners_;
    for (const auto &listener : listeners)
        listener();
}

void FlashWatch::publish() {
    service_.set_flash_running(flash_ ? quil::flash_kind_name(flash_->kind) : "",
                               flash_ ? flash_->percent : -1);
}

void FlashWatch::begin(FlashKind kind, Phase phase) {
    bool was = flash_.has_value();
    // A flash still waiting for its module is over for the history: another begins.
    if (flash_ && flash_->phase == Phase::returning)
        history_.flash_ended(flash_->kind, quil::FlashOutcome::failed,
                             "another flash was asked for before the module was back");
    stop_waiting();
    flash_ = Flash{kind, phase};
    publish();
    if (!was)
        notify();
}

void FlashWatch::end() {
    let_fastboot_go();
    stop_waiting();
    flash_.reset();
    publish();
    notify();
}

// A fastboot flash runs in the MBIM helper, which reports it on queue 1: a stop of this
// daemon waits for its final status as for an EDL flash of its own (the queues stay, the
// status reaches the clients). The MBIM helper's tools are bounded by their stall limit,
// so a flash that has said nothing for longer than a step and the reboot may take has
// ended without a word (its daemon killed, say): not waited for any more.
void FlashWatch::hold_fastboot() {
    if (!fastboot_activity_)
        fastboot_activity_.emplace();
    silence_.start(std::chrono::duration_cast<std::chrono::milliseconds>(
                       quil::flash_stall_limit() + quil::kFlashRebootLimit + kSilenceMargin),
                   [this] { on_silence(); });
}

void FlashWatch::let_fastboot_go() {
    silence_.cancel();
    fastboot_activity_.reset();
}

void FlashWatch::on_silence() {
    long long silence = std::chrono::duration_cast<std::chrono::seconds>(
                            quil::flash_stall_limit() + quil::kFlashRebootLimit + kSilenceMargin)
                            .count();
    QLOG_WARN("no word of the fastboot flash for %lld s, a stop no longer waits for it", silence);
    fastboot_activity_.reset();
    history_.flash_ended(FlashKind::fastboot, quil::FlashOutcome::interrupted,
                         "no word of the fastboot flash for " + std::to_string(silence) + " s");
}

// Whatever the flash before waited for is no longer its business.
void FlashWatch::stop_waiting() {
    deadline_.cancel();
    retry_.cancel();
    asking_ = false;
    ++number_;
}

void FlashWatch::ask_version() {
    if (asking_ || retry_.running())
        return;
    asking_ = true;
    relay_.quil_relay_forward(
        PendingCall::own_request(kOwnServiceId, kFirmwareVersionCid,
                                 [this, number = number_](int32_t rtcode, std::string_view text) {
                                     if (number == number_)
                                         version_answered(rtcode, text);
                                 }));
}

void FlashWatch::version_answered(int32_t rtcode, std::string_view text) {
    asking_ = false;
    if (!flash_ || flash_->phase != Phase::returning)
        return;
    if (rtcode == 0 && !text.empty()) {
        FlashKind kind = flash_->kind;
        QLOG_INFO("module back with firmware %s", quil_printable(text).c_str());
        std::string version = quil_firmware_text(text);
        history_.flash_ended(kind, quil::FlashOutcome::ok, "", version);
        firmware_.told(text);
        service_.emit_flash_finished_signal(quil::flash_kind_name(kind));
        end();
        return;
    }
    QLOG_WARN("module back, its firmware version not told (rtcode %d), asked again",
              static_cast<int>(rtcode));
    if (presence_.state() == ModuleState::normal)
        retry_.start(kVersionRetry, [this] { on_retry(); });
}

void FlashWatch::on_retry() {
    module_state(presence_.state());
}

void FlashWatch::on_deadline() {
    ModuleState state = presence_.state();
    FlashKind kind = flash_->kind;
    std::string wait = std::to_string(return_wait_.count());
    std::string reason;
    if (state == ModuleState::normal)
        reason = "module back after the " + std::string(quil::flash_kind_name(kind)) +
                 " flash, but it did not tell its firmware version within " + wait + " s";
    else
        reason = "module not back within " + wait + " s after the " + quil::flash_kind_name(kind) +
                 " flash, it is " + std::string(module_state_text(state));
    QLOG_ERR("%s", reason.c_str());
    history_.flash_ended(kind, quil::FlashOutcome::failed, reason);
    end();
}

void quil_flash_watch_started(FlashKind kind) {
    quil::run_in_main_loop(
        [kind] { with_watch([kind](FlashWatch &watch) { watch.started(kind); }); });
}

void quil_flash_watch_progress(std::string_view kind, int percent) {
    std::optional<FlashKind> known = kind_of(kind);
    if (!known)
        return;
    quil::run_in_main_loop([kind = *known, percent] {
        with_watch([kind, percent](FlashWatch &watch) { watch.progress(kind, percent); });
    });
}

void quil_flash_watch_ended(FlashKind kind, bool ok, quil::FlashFailure failure) {
    quil::run_in_main_loop([kind, ok, failure = std::move(failure)] {
        with_watch([&](FlashWatch &watch) { watch.ended(kind, ok, failure); });
    });
}

void quil_flash_watch_fastboot_requested() {
    with_watch([](FlashWatch &watch) { watch.fastboot_requested(); });
}

void quil_flash_watch_fastboot_answered(bool started) {
    with_watch([started](FlashWatch &watch) { watch.fastboot_answered(started); });
}
