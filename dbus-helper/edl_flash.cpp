// SPDX-License-Identifier: GPL-2.0-or-later
#include "edl_flash.h"

#include <glib.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "dbus_service.h"
#include "edl_payload.h"
#include "edl_segments.h"
#include "edl_work_space.h"
#include "flash_run.h"
#include "flash_watch.h"
#include "log.h"
#include "progress_dialog.h"

namespace {

constexpr const char *kQdlTool = "/opt/quillon/quil_helper_service/quil_helper_tools/qdl";
// The distribution's qdl (Debian's package qdl), for a machine without the vendor's.
constexpr const char *kDistributionQdl = "/usr/bin/qdl";
constexpr const char *kProgrammer = "prog_nand_firehose_9x55.mbn";
constexpr const char *kPartitionProgram = "rawprogram_nand_p2K_b128K.xml";
constexpr const char *kPatchFile = "patch_p2K_b128K.xml";

constexpr std::string_view kWaitingForDevice = "Waiting for EDL device";
constexpr std::string_view kImageWritten = "successfully";
constexpr std::string_view kNoDeviceLabel = "#don't match 9008 port,exit program\n";

// The pacing of the flash, so that the user can follow it in the dialog.
constexpr auto kBeforeDialog = std::chrono::seconds(1);
constexpr auto kAfterImage = std::chrono::seconds(1);
constexpr auto kAfterNoDevice = std::chrono::seconds(1);
constexpr auto kAfterResult = std::chrono::seconds(3);
// A tool waiting for a device that is not there is stopped: SIGTERM, SIGKILL this much
// later.
constexpr auto kStopGrace = std::chrono::milliseconds(1000);
// A tool that has ended its output gets this long to exit before it is stopped.
constexpr auto kExitGrace = std::chrono::seconds(10);

// The output of the tool is handled in pieces of at most 127 characters.
constexpr std::size_t kLineSize = 128;

// The argument of the thread, which owns it: the accepted payload, the module's claim
// and the flash's place in a stop's wait.
struct EdlFlashJob {
    std::string payload;
    QdlPayload fields;
    quil::FlashClaim claim;
    quil::FlashActivity activity;
};

// The dialog of this flash; an empty one when it cannot be shown.
ProgressDialog open_dialog(const std::vector<std::string> &tool_argv) {
    std::optional<DialogUser> user = quil_progress_dialog_user();
    QLOG_DEBUG("%s", quil::command_text(tool_argv).c_str());
    std::this_thread::sleep_for(kBeforeDialog);
    if (!user)
        return {};
    ProgressDialog dialog = quil_progress_dialog_open(*user, 0);
    if (!dialog)
        QLOG_DEBUG("[%s]: execute command failed!", __func__);
    return dialog;
}

// The vendor's qdl when it is installed, else the distribution's when that is; the
// vendor's path otherwise, so that the failure names what is missing.
const char *qdl_tool() {
    if (access(kQdlTool, X_OK) == 0 || access(kDistributionQdl, X_OK) != 0)
        return kQdlTool;
    return kDistributionQdl;
}

enum class ToolEnd { output_ended, no_device, stalled };

// Follows the tool's output line by line, moving the dialog on for every image written.
ToolEnd follow_tool_output(quil::ChildProcess &tool, ProgressDialog &dialog, int step,
                           int *images) {
    int percentage = 0;
    quil::OutputLines lines(kLineSize);
    while (std::optional<std::string> line = lines.next(tool)) {
        std::string_view text(*line);
        // A NUL in the output ends the piece, as it would end a C string.
        text = text.substr(0, text.find('\0'));
        std::string shown(text);
        QLOG_CRIT("read from qdl_fp == %s", shown.c_str());
        if (text.find(kWaitingForDevice) != std::string_view::npos) {
            quil_progress_dialog_set_text(dialog, kNoDeviceLabel);
            quil_progress_dialog_flush(dialog);
            std::this_thread::sleep_for(kAfterNoDevice);
            return ToolEnd::no_device;
        }
        if (text.find(kImageWritten) != std::string_view::npos) {
            ++*images;
            percentage += step;
            quil_progress_dialog_set_percentage(dialog, percentage);
            emit_flash_progress_signal("edl", percentage);
            QLOG_DEBUG("buf =====  %s    progress_percentage === %d", shown.c_str(), percentage);
            quil_progress_dialog_flush(dialog);
            std::this_thread::sleep_for(kAfterImage);
        }
    }
    if (tool.stalled()) {
        QLOG_ERR("qdl wrote nothing for %lld s, stopped!",
                 static_cast<long long>(tool.stall_limit().count() / 1000));
        return ToolEnd::stalled;
    }
    return ToolEnd::output_ended;
}

// Runs the flash of the accepted payload; *result 1 when every counted image was
// written, 0 otherwise, with *failure saying what went wrong.
void quillon_qdl_flash_command(const QdlPayload &fields, uint32_t *result, quil::FlashGuard &guard,
                               quil::FlashFailure *failure) {
    *result = 0;
    const std::string work_space = QDL_WORK_SPACE;
    if (quillon_creat_qdl_work_space(QDL_PACKAGE_DIR, fields) != 0) {
        failure->reason = "the work space " + work_space + " was not made";
        return;
    }

    const std::string partition_program = work_space + kPartitionProgram;
    const char *qdl = qdl_tool();
    const std::vector<std::string> tool_argv = {qdl,
                                                "--storage",
                                                "nand",
                                                "--include",
                                                work_space,
                                                work_space + kProgrammer,
                                                partition_program,
                                                work_space + kPatchFile};

    // A file that cannot be parsed leaves the work space for the next flash to remove.
    int segments = 0;
    if (qdl_find_segments(partition_program.c_str(), &segments) != 0) {
        failure->reason = std::string(kPartitionProgram) + " not read";
        return;
    }
    const int step = segments > 0 ? 99 / segments : 0;

    ProgressDialog dialog = open_dialog(tool_argv);

    quil::ChildSpec spec;
    spec.argv = tool_argv;
    spec.output_pipe = true;
    spec.stall_limit = quil::flash_stall_limit();
    spec.stop_grace = quil::kFlashStopGrace;
    std::string error;
    quil::ChildProcess tool = quil::ChildProcess::start(spec, &error);
    if (!tool) {
        QLOG_ERR("can't run %s: %s", tool_argv[0].c_str(), error.c_str());
        failure->reason = "can't run " + tool_argv[0] + ": " + error;
        QLOG_CRIT("%s", work_space.c_str());
        qdl_rmdir(work_space.c_str());
        QLOG_DEBUG("[%s]: execute command failed!", __func__);
        // The dialog is not left behind: it goes with this flash.
        quil_progress_dialog_close(dialog);
        return;
    }
    guard.tool_started(tool.pid());
    QLOG_CRIT("qdl_flash_cmd run success");

    int images = 0;
    if (follow_tool_output(tool, dialog, step, &images) == ToolEnd::no_device) {
        failure->reason = "qdl waited for an EDL device, stopped";
        // qdl would wait for the device for ever.
        tool.close_output();
        tool.stop(kStopGrace);
        QLOG_CRIT("%s", work_space.c_str());
        qdl_rmdir(work_space.c_str());
        quil_progress_dialog_close(dialog);
        return;
    }

    std::string_view label;
    if (images == segments && !tool.stalled()) {
        QLOG_CRIT("qdl flash success");
        *result = 1;
        label = PROGRESS_LABEL_SUCCESS;
    } else {
        QLOG_CRIT("qdl flash fail");
        label = PROGRESS_LABEL_FAILED;
        if (tool.stalled()) {
            failure->outcome = quil::FlashOutcome::stalled;
            failure->reason =
                "qdl wrote nothing for " + std::to_string(tool.stall_limit().count() / 1000) + " s";
        } else {
            failure->reason = "qdl wrote " + std::to_string(images) + " of " +
                              std::to_string(segments) + " images";
        }
    }
    quil_progress_dialog_set_text(dialog, label);
    quil_progress_dialog_flush(dialog);
    std::this_thread::sleep_for(kAfterResult);

    QLOG_CRIT("%s", work_space.c_str());
    if (qdl_rmdir(work_space.c_str()) == 0)
        QLOG_CRIT("close qdl work space sueecss");
    else
        QLOG_CRIT("close qdl work space fail");
    tool.close_output();
    tool.wait_or_stop(kExitGrace);
    quil_progress_dialog_close(dialog);
}

// Where an EDL flash starts, in its thread: its first status.
void edl_flash_begins() {
    emit_edl_flash_status_signal("flashing...");
}

// Where an EDL flash ends, in its thread, the module done with: the next flash may
// begin (a client told that this one has ended may start it at once), and the final
// status goes out.
void edl_flash_ends(quil::FlashClaim &claim, uint32_t result, quil::FlashFailure failure) {
    claim.give_back();
    emit_edl_flash_status_signal(result == 1 ? "flash ok" : "flash fail");
    // A flash that went well is finished once the module is back.
    quil_flash_watch_ended(quil::FlashKind::edl, result == 1, std::move(failure));
}

// The body of the thread "edl_flash"; owns its job.
gpointer edl_flashing_command(gpointer data) {
    std::unique_ptr<EdlFlashJob> job(static_cast<EdlFlashJob *>(data));
    {
        // Until qdl has ended: logind holds off shutdown and sleep, and the runtime
        // directory knows the qdl that runs.
        std::optional<quil::FlashGuard> guard(std::in_place, quil::FlashKind::edl);
        edl_flash_begins();
        QLOG_CRIT("[%s]: ", __func__);
        uint32_t result = 0;
        quil::FlashFailure failure;
        quillon_qdl_flash_command(job->fields, &result, *guard, &failure);
        // Gone before the final status: a client told that the flash has ended finds
        // no record of it left.
        guard.reset();
        edl_flash_ends(job->claim, result, std::move(failure));
        QLOG_ERR("[%s]:%s", __func__, quil_printable(job->payload).c_str());
    }
    // The job, and with it the flash's activity, goes last: a stop that waits for the
    // flash goes on now.
    return nullptr;
}

}  // namespace

EdlFlashStart quil_edl_flash_start(std::string_view payload, const QdlPayload &fields) {
    quil::FlashClaim claim = quil::FlashClaim::take(quil::FlashKind::edl);
    if (!claim) {
        QLOG_ERR("an EDL flash is under way, refuse request!");
        return EdlFlashStart::busy;
    }
    // The thread owns its job and is never joined; the job comes back here only when
    // the thread could not be started.
    auto job = std::make_unique<EdlFlashJob>(
        EdlFlashJob{std::string(payload), fields, std::move(claim), quil::FlashActivity()});
    EdlFlashJob *handed = job.release();
    GThread *thread = g_thread_try_new("edl_flash", edl_flashing_command, handed, nullptr);
    if (thread == nullptr) {
        job.reset(handed);
        QLOG_ERR("thread init failed!");
        return EdlFlashStart::failed;
    }
    g_thread_unref(thread);
    return EdlFlashStart::started;
}
