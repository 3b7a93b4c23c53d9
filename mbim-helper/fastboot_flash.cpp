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
#include <thread>
#include <utility>

#include "at_channel.h"
#include "child_process.h"
#include "control_receiver.h"
#include "fastboot_payload.h"
#include "fastboot_preflight.h"
#include "flash_run.h"
#include "handlers.h"
#include "helper_queue.h"
#include "log.h"
#include "mbim_connection.h"
#include "progress_dialog.h"
#include "run_command.h"

namespace {

// Runs the flash of one payload; *result is the count of successful steps while it runs
// and 1 (every step succeeded) or 0 when it returns. The caller sets it to 0.
void quillon_fastboot_flash_command(const std::string &payload, int32_t *result,
                                    quil::FlashGuard &guard);
// Runs "fastboot reboot" and waits for it (at most kFlashRebootLimit without a word,
// or the stall limit when that is shorter).
void quil_fastboot_reboot(quil::FlashGuard &guard);

// The fixed pipeline that prints the USB id of the module when it shows up in its
// bootloader; no outside text goes into it.
// How the module names itself in lsusb's listing in fastboot mode.
constexpr std::string_view kFastbootModeDevice = "Quillon Quillon KT300 Modem";
constexpr std::string_view kFastbootModeId = "3f1e:f00f";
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

// Starts a child while no MBIM device is being closed (see fd_guard.h).
quil::ChildProcess start_child(const quil::ChildSpec &spec, std::string *error) {
    quil::DescriptorCreation creating;
    return quil::ChildProcess::start(spec, error);
}

struct StepOutcome {
    bool finished = false;  // the output holds "Finished. Total time:"
    int status = -1;        // wait status; -1 when fastboot could not be started
};

// Starts a fastboot command with the stall limit `limit` and notes it in the record.
quil::ChildProcess start_fastboot(std::vector<std::string> argv, std::chrono::milliseconds limit,
                                  quil::FlashGuard &guard, std::string *error) {
    quil::ChildSpec spec;
    spec.argv = std::move(argv);
    spec.output_pipe = true;
    spec.stall_limit = limit;
    spec.stop_grace = quil::kFlashStopGrace;
    quil::ChildProcess child = start_child(spec, error);
    if (child)
        guard.tool_started(child.pid());
    return child;
}

// Reads the child's output to its end, looking for `marker` (which may come in two
// pieces); nothing of it is kept. A child that stalls is stopped (logged).
bool output_holds(quil::ChildProcess &child, std::string_view marker, const char *what) {
    bool found = false;
    std::string seen;  // the end of the output so far, for a marker cut in two
    std::string chunk;
    while (child.read_output(&chunk)) {
        seen.append(chunk);
        found = found || seen.find(marker) != std::string::npos;
        if (seen.size() >= marker.size())
            seen.erase(0, seen.size() - (marker.size() - 1));
    }
    if (child.stalled())
        QLOG_ERR("%s wrote nothing for %lld s, stopped!", what,
                 static_cast<long long>(child.stall_limit().count() / 1000));
    return found;
}

StepOutcome run_fastboot_flash(const FastbootStep &step, quil::FlashGuard &guard) {
    std::vector<std::string> argv = {"fastboot", "flash", step.partition, step.image_path};
    QLOG_DEBUG("command = %s %d", quil::command_text(argv).c_str(), __LINE__);
    if (!quil::tool_available("fastboot"))
        return {};
    std::string error;
    quil::ChildProcess child = start_fastboot(argv, quil::flash_stall_limit(), guard, &error);
    StepOutcome outcome;
    if (!child) {
        QLOG_DEBUG("can't start fastboot flash %s: %s", step.partition.c_str(), error.c_str());
        return outcome;
    }
    std::string what = "fastboot flash " + quil_printable(step.partition);
    // All of it, however long: a tool whose output fills the pipe must not block.
    bool finished = output_holds(child, kStepFinished, what.c_str());
    outcome.status = child.wait();
    outcome.finished = finished && !child.stalled();
    return outcome;
}

// --- the flash thread ---------------------------------------------------------------

struct FlashJob {
    std::string payload;
    AcceptedFlash accepted;
};

// Where a fastboot flash starts, in its thread: its first status.
void fastboot_flash_begins() {
    send_status(kStatusFlashing);
}

// Where a fastboot flash ends, in its thread: the module has been rebooted and the
// dialog closed, so the next flash may begin, and the final status goes out.
void fastboot_flash_ends(quil::FlashClaim &claim, int32_t result) {
    claim.give_back();
    send_status(result == 1 ? kStatusOk : kStatusFail);
}

gpointer fastboot_flashing_command(gpointer data) {
    std::unique_ptr<FlashJob> job(static_cast<FlashJob *>(data));
    std::string shown = quil_printable(job->payload);
    int32_t result = 0;
    {
        // From here to the final status: logind holds off shutdown and sleep, and the
        // runtime directory knows the tool that runs.
        quil::FlashGuard guard(quil::FlashKind::fastboot);
        QLOG_ERR("[%s]: %s", __func__, shown.c_str());
        fastboot_flash_begins();
        quillon_fastboot_flash_command(job->payload, &result, guard);
        fastboot_flash_ends(job->accepted.claim, result);
        QLOG_ERR("[%s]:%s", __func__, shown.c_str());
    }
    // The job, and with it the flash's activity, goes last: a stop that waits for the
    // flash goes on now.
    return nullptr;
}

void start_flash_thread(std::string payload, AcceptedFlash accepted) {
    auto job = std::make_unique<FlashJob>(FlashJob{std::move(payload), std::move(accepted)});
    GError *error = nullptr;
    GThread *thread =
        g_thread_try_new("fastboot_flash", fastboot_flashing_command, job.get(), &error);
    if (thread == nullptr) {
        QLOG_ERR("thread init failed! %s", error->message);
        g_error_free(error);
        return;  // the claim goes with the job
    }
    job.release();  // the thread owns it now
    g_thread_unref(thread);
}

// --- waiting for fastboot mode (main loop) -------------------------------------------

// One accepted request on its way into fastboot mode. It answers exactly once: with
// "fastboot_flashing" when the module was seen in its bootloader, and otherwise, at
// the latest when it goes away, with "fastboot_switch_port".
class FastbootSwitch {
  public:
    FastbootSwitch(Request request, AcceptedFlash accepted)
        : request_(std::move(request)),
          payload_(request_.payload()),
          accepted_(std::move(accepted)) {}
    // The moved-from session owes no answer.
    FastbootSwitch(FastbootSwitch &&other) noexcept = default;
    FastbootSwitch &operator=(FastbootSwitch &&) = delete;
    FastbootSwitch(const FastbootSwitch &) = delete;
    FastbootSwitch &operator=(const FastbootSwitch &) = delete;
    ~FastbootSwitch() {
        if (request_.owed())
            answer(false);
    }

    int polls() const { return polls_; }
    void count_poll() { ++polls_; }

    // Sends the response and, when the module is in fastboot mode, starts the flash. A
    // flash whose answer came too late for its caller (who has had the failure reply)
    // does not start.
    void answer(bool fastboot_mode) {
        std::string_view text = fastboot_mode ? kRespFlashing : kRespSwitchPort;
        AnswerSent sent = request_.answer(fastboot_mode ? 0 : 1, text);
        std::optional<AcceptedFlash> accepted = std::move(accepted_);
        accepted_.reset();
        if (!fastboot_mode || sent == AnswerSent::late || !accepted)
            return;  // the acceptance ends here
        QLOG_DEBUG("payload: %s", quil_printable(payload_).c_str());
        start_flash_thread(std::move(payload_), std::move(*accepted));
    }

  private:
    Request request_;
    std::string payload_;
    std::optional<AcceptedFlash> accepted_;
    int polls_ = 0;
};

using SwitchRef = std::unique_ptr<FastbootSwitch>;

void poll_fastboot_mode(SwitchRef session);

// The session held by a timer source; a source removed before it ran takes the session
// with it, which then answers.
void drop_session(gpointer data) {
    SwitchRef(static_cast<FastbootSwitch *>(data));
}

gboolean on_wait_over(gpointer data) {
    // The source keeps an empty shell that owes nothing.
    auto next = std::make_unique<FastbootSwitch>(std::move(*static_cast<FastbootSwitch *>(data)));
    if (next->polls() < kPollCount)
        poll_fastboot_mode(std::move(next));
    // After the last poll the session ends here, unanswered: "fastboot_switch_port".
    return G_SOURCE_REMOVE;
}

// The timer runs in the main loop whichever thread adds it.
void wait_then_poll(SwitchRef session, guint ms) {
    g_timeout_add_full(G_PRIORITY_DEFAULT, ms, on_wait_over, session.release(), drop_session);
}

void poll_done(SwitchRef session, std::string_view output) {
    char buffer[kPollBufferSize] = {};
    std::snprintf(buffer, sizeof(buffer), "init%d", session->polls());
    std::memcpy(buffer, output.data(), std::min(output.size(), sizeof(buffer) - 1));
    QLOG_DEBUG("%s", quil_printable(buffer).c_str());
    if (std::strstr(buffer, kFastbootModeId.data()) != nullptr) {
        QLOG_CRIT("match f00f");
        session->answer(true);
        return;
    }
    session->count_poll();
    wait_then_poll(std::move(session), kPollIntervalMs);
}

// Lists the USB devices without blocking the main loop (lsusb in a worker thread,
// within its time limit) and looks for the module in fastboot mode.
void poll_fastboot_mode(SwitchRef session) {
    quil::run_argv_async({"lsusb"}, [session = std::shared_ptr<FastbootSwitch>(std::move(session))](
                                        std::string listing) mutable {
        // lsusb | grep "Quillon Quillon KT300 Modem" | awk '{print $6}'
        std::string ids = quil::field_of_lines(quil::lines_with(listing, kFastbootModeDevice), 6);
        poll_done(std::make_unique<FastbootSwitch>(std::move(*session)), ids);
    });
}

}  // namespace

bool quillon_fastboot_flash_request(Request &request, const CommandEntry &row) {
    // Counted before the stop is looked at: a stop either waits for this request or
    // has begun before it, and then it is refused.
    quil::FlashActivity activity;
    if (quil_helperm_stopping())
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
    return quil_at_request(request, row.at_command,
                           [accepted = std::move(accepted)](Request request, std::string) mutable {
                               QLOG_DEBUG("payload: %s", quil_printable(request.payload()).c_str());
                               // The 3-second wait, the polls and the answer run in the main loop,
                               // so that the requests go on meanwhile.
                               wait_then_poll(std::make_unique<FastbootSwitch>(std::move(request),
                                                                               std::move(accepted)),
                                              kRebootWaitMs);
                           });
}

namespace {

void quillon_fastboot_flash_command(const std::string &payload, int32_t *result,
                                    quil::FlashGuard &guard) {
    QLOG_DEBUG("interpayload = %s %d", quil_printable(payload).c_str(), __LINE__);
    payload_analysis analysis;
    PayloadVerdict verdict = quil_program_payload_analysis(payload, analysis);
    for (const auto &field : analysis.unmatched_fields) {
        QLOG_DEBUG("[%s:]current field don't match partation and path", __func__);
        QLOG_DEBUG("field: %s", quil_printable(field).c_str());
    }
    if (verdict != PayloadVerdict::ok) {
        QLOG_ERR("[%s:]don't match partation and path", __func__);
        QLOG_ERR("payload refused: %s", quil_payload_verdict_text(verdict));
        QLOG_ERR("don't match partation and path,rebooting module");
        quil_fastboot_reboot(guard);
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

    ProgressDialog dialog;
    {
        quil::DescriptorCreation creating;
        std::optional<DialogUser> user = quil_progress_dialog_user();
        if (user)
            dialog = quil_progress_dialog_open(*user, kDialogInitialPercentage);
    }
    std::this_thread::sleep_for(kDialogSettle);

    std::vector<FastbootStep> steps = quil_fastboot_plan_steps(analysis);
    QLOG_DEBUG("steps: %zu, increment: %d", steps.size(),
               steps.empty() ? 0 : steps.front().percentage);
    for (const FastbootStep &step : steps) {
        show_percentage(dialog, step.percentage);
        if (step.flush == StepFlush::before)
            quil_progress_dialog_flush(dialog);
        StepOutcome outcome = run_fastboot_flash(step, guard);
        if (outcome.finished)
            ++*result;
        else
            QLOG_CRIT("flash error %s", step.partition.c_str());
        bool exited_ok = quil::exited_ok(outcome.status);
        if (!exited_ok)
            QLOG_DEBUG("%s command return error! %d", step.partition.c_str(), outcome.status);
        if (step.flush == StepFlush::after_success && exited_ok)
            quil_progress_dialog_flush(dialog);
        if (step.pause == StepPause::always || exited_ok)
            std::this_thread::sleep_for(kStepPause);
    }

    int32_t successes = *result;
    quil_fastboot_reboot(guard);
    bool all_ok = !steps.empty() && successes == static_cast<int32_t>(steps.size());
    *result = all_ok ? 1 : 0;
    quil_progress_dialog_set_text(dialog, all_ok ? PROGRESS_LABEL_SUCCESS : PROGRESS_LABEL_FAILED);
    show_percentage(dialog, kFinalPercentage);
    quil_progress_dialog_flush(dialog);
    std::this_thread::sleep_for(kResultShown);
    int status = quil_progress_dialog_close(dialog);
    if (status != -1 && !quil::exited_ok(status))
        QLOG_DEBUG("progress dialog ended with status %d", status);
}

void quil_fastboot_reboot(quil::FlashGuard &guard) {
    if (!quil::tool_available("fastboot"))
        return;
    std::string error;
    quil::ChildProcess child = start_fastboot(
        {"fastboot", "reboot"},
        std::min<std::chrono::milliseconds>(quil::kFlashRebootLimit, quil::flash_stall_limit()),
        guard, &error);
    if (!child) {
        QLOG_ERR("[%s:]popen reboot_fp failed!", __func__);
        return;
    }
    // Its output is not looked at, only read so that it never blocks on a full pipe.
    output_holds(child, kStepFinished, "fastboot reboot");
    if (!quil::exited_ok(child.wait())) {
        std::printf("%s pclose reboot_fp error!\n", __func__);
        std::fflush(stdout);
    }
}

}  // namespace
