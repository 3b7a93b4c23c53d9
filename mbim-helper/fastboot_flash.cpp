// SPDX-License-Identifier: GPL-2.0-or-later
#include "fastboot_flash.h"

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "at_channel.h"
#include "child_process.h"
#include "fastboot_payload.h"
#include "fastboot_preflight.h"
#include "flash_run.h"
#include "helper_queue.h"
#include "helper_stop.h"
#include "log.h"
#include "loop_child.h"
#include "loop_timer.h"
#include "mbim_connection.h"
#include "module_catalogue.h"
#include "once.h"
#include "progress_dialog.h"
#include "run_command.h"

namespace {

// Polls for the module in its bootloader after the reboot command.
constexpr int kPollCount = 5;
constexpr std::size_t kPollBufferSize = 32;
constexpr guint kRebootWaitMs = 3000;
constexpr guint kPollIntervalMs = 1000;

constexpr std::string_view kRespFlashing = "fastboot_flashing";
constexpr std::string_view kRespSwitchPort = "fastboot_switch_port";
constexpr std::string_view kStatusFlashing = "fastboot flashing...";
constexpr std::string_view kStatusOk = "fastboot flash ok";
constexpr std::string_view kStatusFail = "fastboot flash fail";
constexpr std::string_view kStepFinished = "Finished. Total time:";

constexpr int kDialogInitialPercentage = 10;
constexpr int kFinalPercentage = 99;
constexpr auto kDialogSettle = std::chrono::seconds(2);
constexpr auto kStepPause = std::chrono::seconds(1);
constexpr auto kResultShown = std::chrono::seconds(3);

// --- one fastboot flash at a time ---------------------------------------------------

// An accepted request: the module's claim and the flash's place in a stop's wait, from
// the acceptance until the final status (or the "fastboot_switch_port" answer).
struct AcceptedFlash {
    quil::FlashClaim claim;
    quil::FlashActivity activity;
};

// --- status texts, progress ---------------------------------------------------------

void send_status(std::string_view text) {
    quil_adapter_helperm_send_control_message_to_helperd(
        CONTROL_FASTBOOT_STATUS, static_cast<int32_t>(text.size()), text.data());
}

// A percentage goes to the dialog (if there is one) and to the bus.
void show_percentage(ProgressDialog &dialog, int percentage) {
    quil_progress_dialog_set_percentage(dialog, percentage);
    std::string digits = std::to_string(percentage);
    quil_adapter_helperm_send_control_message_to_helperd(
        CONTROL_FASTBOOT_PROGRESS, static_cast<int32_t>(digits.size()), digits.c_str());
}

struct StepOutcome {
    bool finished = false;  // the output holds "Finished. Total time:"
    int status = -1;        // wait status; -1 when fastboot could not be started or stalled
    bool stalled = false;   // stopped after writing nothing for the stall limit
};

// What went wrong in a flash, for the D-Bus helper's history: the first step that
// stalled, else the first that failed, and how many failed.
struct FlashTrouble {
    bool stalled = false;
    std::string first;
    int steps = 0;

    void add(bool step_stalled, std::string text) {
        ++steps;
        if (first.empty() || (step_stalled && !stalled)) {
            stalled = step_stalled;
            first = std::move(text);
        }
    }
    // "failed:TEXT" or "stalled:TEXT"; empty when nothing went wrong.
    std::string message() const {
        if (first.empty())
            return {};
        std::string text = (stalled ? "stalled:" : "failed:") + first;
        if (steps > 1)
            text += " (" + std::to_string(steps) + " steps went wrong)";
        return text;
    }
};

// --- the flash (main loop) ------------------------------------------------------------

// The progress dialog has ended (its wait status).
struct DialogEnded {
    int status;
};

// One fastboot flash, from the answer "fastboot_flashing" to its final status: an object
// of the main loop whose steps are children watched from the loop and whose pauses are
// timers. Its methods are named as the log lines have always named them.
class FastbootFlash final : public FastbootFlashRun {
  public:
    // Begins the flash of `payload` in `slot`; it lives there until its final status has
    // been sent.
    static void start(FastbootFlashSlot &slot, std::string payload, AcceptedFlash accepted);

    FastbootFlash(FastbootFlashSlot &slot, std::string payload, AcceptedFlash accepted)
        : slot_(slot), payload_(std::move(payload)), accepted_(std::move(accepted)) {}
    FastbootFlash(const FastbootFlash &) = delete;
    FastbootFlash &operator=(const FastbootFlash &) = delete;

  private:
    // Where the flash begins and ends.
    void fastboot_flashing_command();
    void fastboot_flashing_command(int32_t result);
    // The payload's analysis and the dialog, each step's outcome, the dialog's end.
    void quillon_fastboot_flash_command();
    void quillon_fastboot_flash_command(StepOutcome outcome);
    void quillon_fastboot_flash_command(DialogEnded ended);
    void next_step();
    void steps_done();
    void show_result();
    void close_dialog();
    void dialog_user_known(std::optional<DialogUser> user, payload_analysis analysis);
    void dialog_closed(int status);
    void run_fastboot_flash(const FastbootStep &step);
    void quil_fastboot_reboot(quil::Once<void()> then);
    void quil_fastboot_reboot(int status);
    // A fastboot command with the stall limit `limit`, noted in the record; child_ended_
    // gets its outcome. False (nothing runs) when it could not be started.
    bool start_fastboot(std::vector<std::string> argv, std::chrono::milliseconds limit,
                        std::string what, std::string *error);
    void output_holds(int status);
    void after(std::chrono::milliseconds pause, void (FastbootFlash::*then)());

    FastbootFlashSlot &slot_;
    std::string payload_;
    AcceptedFlash accepted_;  // last to go: a stop that waits for the flash goes on then
    // From the first status to the final one: logind holds off shutdown and sleep, and
    // the runtime directory knows the tool that runs.
    std::optional<quil::FlashGuard> guard_;
    ProgressDialog dialog_;
    std::vector<FastbootStep> steps_;
    std::size_t next_ = 0;
    int32_t result_ = 0;  // the count of successful steps while they run
    int32_t successes_ = 0;
    FlashTrouble trouble_;

    // The child that runs, what it is for the log, and what was seen of its output.
    std::unique_ptr<quil::LoopChild> child_;
    std::string what_;
    std::chrono::milliseconds limit_{0};
    bool found_ = false;
    std::string seen_;  // the end of the output so far, for a marker cut in two
    quil::Once<void(StepOutcome)> child_ended_;
    quil::Once<void()> after_reboot_;

    quil::LoopTimer pause_;
};

void FastbootFlash::start(FastbootFlashSlot &slot, std::string payload, AcceptedFlash accepted) {
    auto flash = std::make_unique<FastbootFlash>(slot, std::move(payload), std::move(accepted));
    FastbootFlash &running = *flash;
    slot.flash = std::move(flash);
    running.fastboot_flashing_command();
}

void FastbootFlash::fastboot_flashing_command() {
    guard_.emplace(quil::FlashKind::fastboot);
    QLOG_ERR("[%s]: %s", __func__, quil_printable(payload_).c_str());
    send_status(kStatusFlashing);
    quillon_fastboot_flash_command();
}

// The module has been rebooted and the dialog closed, so the next flash may begin, and
// the final status goes out.
void FastbootFlash::fastboot_flashing_command(int32_t result) {
    // Its tools have ended: the record and the inhibitor go before the final status, so
    // a client told that the flash has ended finds no record of it left.
    guard_.reset();
    accepted_.claim.give_back();
    if (result != 1) {
        std::string trouble = trouble_.message();
        if (trouble.empty())
            trouble = "failed:the module was rebooted before every step had gone well";
        quil_adapter_helperm_send_control_message_to_helperd(
            CONTROL_FASTBOOT_FAILURE, static_cast<int32_t>(trouble.size()), trouble.c_str());
    }
    send_status(result == 1 ? kStatusOk : kStatusFail);
    QLOG_ERR("[%s]:%s", __func__, quil_printable(payload_).c_str());
    // The flash, and with it its activity, goes last: a stop that waits for it goes on.
    slot_.flash.reset();
}

void FastbootFlash::after(std::chrono::milliseconds pause, void (FastbootFlash::*then)()) {
    pause_.start(pause, [this, then] { (this->*then)(); });
}

void FastbootFlash::quillon_fastboot_flash_command() {
    QLOG_DEBUG("interpayload = %s %d", quil_printable(payload_).c_str(), __LINE__);
    payload_analysis analysis;
    PayloadVerdict verdict = quil_program_payload_analysis(payload_, analysis);
    for (const auto &field : analysis.unmatched_fields) {
        QLOG_DEBUG("[%s:]current field don't match partation and path", __func__);
        QLOG_DEBUG("field: %s", quil_printable(field).c_str());
    }
    if (verdict != PayloadVerdict::ok) {
        QLOG_ERR("[%s:]don't match partation and path", __func__);
        QLOG_ERR("payload refused: %s", quil_payload_verdict_text(verdict));
        QLOG_ERR("don't match partation and path,rebooting module");
        trouble_.add(false, std::string("payload refused: ") + quil_payload_verdict_text(verdict));
        quil_fastboot_reboot([this] { fastboot_flashing_command(0); });
        return;
    }
    QLOG_DEBUG("payload_analysis->flashpath = %s %d", analysis.flashpath.c_str(), __LINE__);
    QLOG_DEBUG("payload_analysis->ap_ver = %s %d", analysis.ap_ver.c_str(), __LINE__);
    QLOG_DEBUG("payload_analysis->modem_ver = %s %d", analysis.modem_ver.c_str(), __LINE__);
    QLOG_DEBUG("payload_analysis->dev_ver = %s %d", analysis.dev_ver.c_str(), __LINE__);
    QLOG_DEBUG("payload_analysis->oem_ver = %s %d", analysis.oem_ver.c_str(), __LINE__);
    QLOG_DEBUG("payload_analysis->op_ver = %s %d", analysis.op_ver.c_str(), __LINE__);
    QLOG_DEBUG("payload_analysis->dev_ver_path = %s %d", analysis.dev_ver_path.c_str(), __LINE__);
    QLOG_DEBUG("payload_analysis->oem_ver_path = %s %d", analysis.oem_ver_path.c_str(), __LINE__);
    QLOG_DEBUG("payload_analysis->op_ver_path = %s %d", analysis.op_ver_path.c_str(), __LINE__);

    // Who sees the dialog is asked from the loop; the flash goes on once it is known.
    quil_progress_dialog_user_async(
        [this, analysis = std::move(analysis)](std::optional<DialogUser> user) mutable {
            dialog_user_known(std::move(user), std::move(analysis));
        });
}

void FastbootFlash::dialog_user_known(std::optional<DialogUser> user, payload_analysis analysis) {
    if (user)
        dialog_ = quil_progress_dialog_open(*user, kDialogInitialPercentage);
    steps_ = quil_fastboot_plan_steps(analysis);
    QLOG_DEBUG("steps: %zu, increment: %d", steps_.size(),
               steps_.empty() ? 0 : steps_.front().percentage);
    after(kDialogSettle, &FastbootFlash::next_step);
}

void FastbootFlash::next_step() {
    if (next_ == steps_.size()) {
        steps_done();
        return;
    }
    const FastbootStep &step = steps_[next_];
    show_percentage(dialog_, step.percentage);
    if (step.flush == StepFlush::before)
        quil_progress_dialog_flush(dialog_);
    run_fastboot_flash(step);
}

void FastbootFlash::run_fastboot_flash(const FastbootStep &step) {
    std::vector<std::string> argv = {"fastboot", "flash", step.partition, step.image_path};
    QLOG_DEBUG("command = %s %d", quil::command_text(argv).c_str(), __LINE__);
    child_ended_ = [this](StepOutcome outcome) { quillon_fastboot_flash_command(outcome); };
    if (!quil::tool_available("fastboot")) {
        quil::run_in_main_loop([this] { std::exchange(child_ended_, {})(StepOutcome{}); });
        return;
    }
    std::string error;
    if (!start_fastboot(argv, quil::flash_stall_limit(),
                        "fastboot flash " + quil_printable(step.partition), &error)) {
        QLOG_DEBUG("can't start fastboot flash %s: %s", step.partition.c_str(), error.c_str());
        quil::run_in_main_loop([this] { std::exchange(child_ended_, {})(StepOutcome{}); });
    }
}

void FastbootFlash::quillon_fastboot_flash_command(StepOutcome outcome) {
    const FastbootStep &step = steps_[next_++];
    if (outcome.finished) {
        ++result_;
    } else {
        QLOG_CRIT("flash error %s", step.partition.c_str());
        std::string what = "fastboot flash " + quil_printable(step.partition);
        if (outcome.stalled)
            trouble_.add(true, what + " wrote nothing for " +
                                   std::to_string(quil::flash_stall_limit().count() / 1000) + " s");
        else
            trouble_.add(false, what + " failed");
    }
    bool exited_ok = quil::exited_ok(outcome.status);
    if (!exited_ok)
        QLOG_DEBUG("%s command return error! %d", step.partition.c_str(), outcome.status);
    if (step.flush == StepFlush::after_success && exited_ok)
        quil_progress_dialog_flush(dialog_);
    if (step.pause == StepPause::always || exited_ok)
        after(kStepPause, &FastbootFlash::next_step);
    else
        next_step();
}

void FastbootFlash::steps_done() {
    successes_ = result_;
    quil_fastboot_reboot([this] { show_result(); });
}

void FastbootFlash::show_result() {
    bool all_ok = !steps_.empty() && successes_ == static_cast<int32_t>(steps_.size());
    result_ = all_ok ? 1 : 0;
    quil_progress_dialog_set_text(dialog_, all_ok ? PROGRESS_LABEL_SUCCESS : PROGRESS_LABEL_FAILED);
    show_percentage(dialog_, kFinalPercentage);
    quil_progress_dialog_flush(dialog_);
    after(kResultShown, &FastbootFlash::close_dialog);
}

// The dialog's input ends and the flash waits for it from the loop: its grace, SIGTERM,
// the grace again, SIGKILL.
void FastbootFlash::close_dialog() {
    if (!dialog_) {
        fastboot_flashing_command(result_);
        return;
    }
    quil::ChildProcess dialog = dialog_.end_input();
    child_ = quil::LoopChild::adopt(std::move(dialog), std::chrono::milliseconds(0),
                                    kProgressDialogCloseGrace, nullptr,
                                    [this](int status) { dialog_closed(status); });
    pause_.start(kProgressDialogCloseGrace, [this] { child_->stop(kProgressDialogCloseGrace); });
}

void FastbootFlash::dialog_closed(int status) {
    pause_.cancel();
    child_.reset();  // from its own end: allowed
    quillon_fastboot_flash_command(DialogEnded{status});
}

void FastbootFlash::quillon_fastboot_flash_command(DialogEnded ended) {
    int status = ended.status;
    if (status != -1 && !quil::exited_ok(status))
        QLOG_DEBUG("progress dialog ended with status %d", status);
    fastboot_flashing_command(result_);
}

void FastbootFlash::quil_fastboot_reboot(quil::Once<void()> then) {
    after_reboot_ = std::move(then);
    auto go_on = [this] { std::exchange(after_reboot_, {})(); };
    if (!quil::tool_available("fastboot")) {
        quil::run_in_main_loop(go_on);
        return;
    }
    child_ended_ = [this](StepOutcome outcome) { quil_fastboot_reboot(outcome.status); };
    std::string error;
    if (!start_fastboot(
            {"fastboot", "reboot"},
            std::min<std::chrono::milliseconds>(quil::kFlashRebootLimit, quil::flash_stall_limit()),
            "fastboot reboot", &error)) {
        QLOG_ERR("[%s:]popen reboot_fp failed!", __func__);
        child_ended_ = {};
        quil::run_in_main_loop(go_on);
    }
}

// Its output is not looked at, only read so that it never blocks on a full pipe.
void FastbootFlash::quil_fastboot_reboot(int status) {
    if (!quil::exited_ok(status)) {
        std::printf("%s pclose reboot_fp error!\n", __func__);
        std::fflush(stdout);
    }
    std::exchange(after_reboot_, {})();
}

bool FastbootFlash::start_fastboot(std::vector<std::string> argv, std::chrono::milliseconds limit,
                                   std::string what, std::string *error) {
    quil::ChildSpec spec;
    spec.argv = std::move(argv);
    spec.output_pipe = true;
    spec.stall_limit = limit;
    spec.stop_grace = quil::kFlashStopGrace;
    what_ = std::move(what);
    limit_ = limit;
    found_ = false;
    seen_.clear();
    child_ = quil::LoopChild::start(
        spec, error,
        [this](std::string_view chunk) {
            // All of it, however long: a tool whose output fills the pipe must not block.
            seen_.append(chunk);
            found_ = found_ || seen_.find(kStepFinished) != std::string::npos;
            if (seen_.size() >= kStepFinished.size())
                seen_.erase(0, seen_.size() - (kStepFinished.size() - 1));
        },
        [this](int status) { output_holds(status); });
    if (!child_)
        return false;
    guard_->tool_started(child_->pid());
    return true;
}

// The child has ended: whether its output held "Finished. Total time:". A child that
// stalled was stopped (logged) and counts as failed.
void FastbootFlash::output_holds(int status) {
    bool stalled = child_->stalled();
    child_.reset();  // from its own end: allowed
    if (stalled)
        QLOG_ERR("%s wrote nothing for %lld s, stopped!", what_.c_str(),
                 static_cast<long long>(limit_.count() / 1000));
    StepOutcome outcome{found_ && !stalled, stalled ? -1 : status, stalled};
    std::exchange(child_ended_, {})(outcome);
}

// --- waiting for fastboot mode (main loop) -------------------------------------------

// One accepted request on its way into fastboot mode. It answers exactly once: with
// "fastboot_flashing" when the module was seen in its bootloader, and otherwise, at
// the latest when it goes away, with "fastboot_switch_port".
class FastbootSwitch final : public FastbootFlashRun {
  public:
    // Begins the wait of `request` (main loop); the switch lives in `slot` until it has
    // answered.
    static void start(FastbootFlashSlot &slot, Request request, AcceptedFlash accepted);

    FastbootSwitch(FastbootFlashSlot &slot, Request request, AcceptedFlash accepted)
        : slot_(slot),
          request_(std::move(request)),
          payload_(request_.payload()),
          accepted_(std::move(accepted)) {}
    FastbootSwitch(const FastbootSwitch &) = delete;
    FastbootSwitch &operator=(const FastbootSwitch &) = delete;
    ~FastbootSwitch() {
        if (request_.owed())
            answer(false);
    }

  private:
    void wait_then_poll(std::chrono::milliseconds wait);
    void poll_fastboot_mode();
    void poll_done(std::string_view output);
    void answer(bool fastboot_mode);
    void end();

    FastbootFlashSlot &slot_;
    Request request_;
    std::string payload_;
    std::optional<AcceptedFlash> accepted_;
    int polls_ = 0;
    quil::LoopTimer wait_;
};

void FastbootSwitch::start(FastbootFlashSlot &slot, Request request, AcceptedFlash accepted) {
    auto waiting = std::make_unique<FastbootSwitch>(slot, std::move(request), std::move(accepted));
    FastbootSwitch &started = *waiting;
    slot.waiting = std::move(waiting);
    started.wait_then_poll(std::chrono::milliseconds(kRebootWaitMs));
}

// The switch goes (answering "fastboot_switch_port" if it has not answered); nothing of
// it may be touched after this.
void FastbootSwitch::end() {
    std::unique_ptr<FastbootFlashRun> self = std::move(slot_.waiting);
}

void FastbootSwitch::wait_then_poll(std::chrono::milliseconds wait) {
    wait_.start(wait, [this] {
        if (polls_ < kPollCount)
            poll_fastboot_mode();
        else
            end();  // after the last poll, unanswered: "fastboot_switch_port"
    });
}

// Sends the response and, when the module is in fastboot mode, starts the flash. A
// flash whose answer came too late for its caller (who has had the failure reply)
// does not start.
void FastbootSwitch::answer(bool fastboot_mode) {
    std::string_view text = fastboot_mode ? kRespFlashing : kRespSwitchPort;
    AnswerSent sent = request_.answer(fastboot_mode ? 0 : 1, text);
    std::optional<AcceptedFlash> accepted = std::move(accepted_);
    accepted_.reset();
    if (!fastboot_mode || sent == AnswerSent::late || !accepted)
        return;  // the acceptance ends here
    QLOG_DEBUG("payload: %s", quil_printable(payload_).c_str());
    FastbootFlash::start(slot_, std::move(payload_), std::move(*accepted));
}

void FastbootSwitch::poll_done(std::string_view output) {
    char buffer[kPollBufferSize] = {};
    std::snprintf(buffer, sizeof(buffer), "init%d", polls_);
    std::memcpy(buffer, output.data(), std::min(output.size(), sizeof(buffer) - 1));
    QLOG_DEBUG("%s", quil_printable(buffer).c_str());
    if (!output.empty()) {
        QLOG_CRIT("match f00f");
        answer(true);
        end();
        return;
    }
    ++polls_;
    wait_then_poll(std::chrono::milliseconds(kPollIntervalMs));
}

// Looks for the module in its bootloader among the USB devices in sysfs (read at once):
// the ids of the devices of a catalogue row in the bootloader, one a line.
void FastbootSwitch::poll_fastboot_mode() {
    std::string ids;
    const Catalogue &rows = quil_catalogue();
    for (const UsbDevice &device : quil_usb_devices().value_or(std::vector<UsbDevice>{})) {
        const ModuleRow *row = quil_usb_row_of(rows, device);
        if (row != nullptr && row->mode == ModuleMode::bootloader)
            ids += quil_usb_id_text(device.vendor, device.product) + "\n";
    }
    poll_done(ids);
}

}  // namespace

bool quillon_fastboot_flash_request(HelperParts &parts, Request &request, const CommandEntry &row) {
    // Counted before the stop is looked at: a stop either waits for this request or
    // has begun before it, and then it is refused.
    quil::FlashActivity activity;
    if (parts.stop.stopping())
        return false;
    quil::FlashClaim claim = quil::FlashClaim::take(quil::FlashKind::fastboot);
    if (!claim) {
        QLOG_ERR("fastboot flash already running, refuse request!");
        return false;
    }
    // Everything is checked before the module is touched: a refused request gets its
    // reason, and the module never hears of it.
    if (std::optional<std::string> refusal = quil_fastboot_preflight(request.payload())) {
        std::string answer = std::string(FASTBOOT_REFUSED) + *refusal;
        QLOG_ERR("%s", quil_printable(answer).c_str());
        request.answer(1, answer);
        return true;
    }
    // The acceptance travels with the reboot command; a command that finds no module
    // gives the claim back with the request's default answer.
    AcceptedFlash accepted{std::move(claim), std::move(activity)};
    return quil_at_request(parts.at_port, request, row.at_command,
                           [&slot = parts.fastboot, accepted = std::move(accepted)](
                               Request request, std::string) mutable {
                               QLOG_DEBUG("payload: %s", quil_printable(request.payload()).c_str());
                               // The 3-second wait, the polls and the answer run in the main loop,
                               // so that the requests go on meanwhile.
                               FastbootSwitch::start(slot, std::move(request), std::move(accepted));
                           });
}
