// SPDX-License-Identifier: GPL-2.0-or-later
#include "edl_flash.h"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "edl_segments.h"
#include "edl_work_space.h"
#include "log.h"
#include "main_thread.h"
#include "run_command.h"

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
// A tool that has ended its output gets this long to exit before it is stopped (SIGTERM,
// SIGKILL as long again later).
constexpr auto kExitGrace = std::chrono::seconds(10);

// The output of the tool is handled in pieces of at most 127 characters.
constexpr std::size_t kLineSize = 128;

// The vendor's qdl when it is installed, else the distribution's when that is; the
// vendor's path otherwise, so that the failure names what is missing.
const char *qdl_tool() {
    if (access(kQdlTool, X_OK) == 0 || access(kDistributionQdl, X_OK) != 0)
        return kQdlTool;
    return kDistributionQdl;
}

}  // namespace

EdlFlash::EdlFlash(std::string payload, QdlPayload fields, quil::FlashClaim claim,
                   EdlFlashHooks hooks)
    : payload_(std::move(payload)),
      fields_(std::move(fields)),
      claim_(std::move(claim)),
      hooks_(std::move(hooks)),
      pieces_(kLineSize) {}

EdlFlash::~EdlFlash() = default;

void EdlFlash::start(quil::Once<void()> over) {
    over_ = std::move(over);
    pause_.start(std::chrono::milliseconds(0), [this] { edl_flashing_command(); });
}

// Where the flash starts: its guard and its first status; then the work space, made in
// a worker (the images are copied) with its count of images.
void EdlFlash::edl_flashing_command() {
    guard_.emplace(quil::FlashKind::edl);
    hooks_.status("flashing...");
    QLOG_CRIT("[%s]: ", __func__);
    struct Made {
        bool made = false;
        int segments = 0;
    };
    auto made = std::make_shared<Made>();
    QdlPayload fields = fields_;
    quil::run_in_worker(
        [made, fields] {
            if (quillon_creat_qdl_work_space(QDL_PACKAGE_DIR, fields) != 0)
                return;
            made->made = true;
            // A file that cannot be parsed leaves the work space for the next flash to
            // remove.
            std::string partition_program = std::string(QDL_WORK_SPACE) + kPartitionProgram;
            if (qdl_find_segments(partition_program.c_str(), &made->segments) != 0)
                made->segments = -1;
        },
        [this, made] { work_space_made(made->made, made->segments); });
}

void EdlFlash::work_space_made(bool made, int segments) {
    const std::string work_space = QDL_WORK_SPACE;
    if (!made) {
        failure_.reason = "the work space " + work_space + " was not made";
        edl_flash_ends();
        return;
    }
    if (segments < 0) {
        failure_.reason = std::string(kPartitionProgram) + " not read";
        edl_flash_ends();
        return;
    }
    segments_ = segments;
    step_ = segments > 0 ? 99 / segments : 0;
    tool_argv_ = {qdl_tool(),
                  "--storage",
                  "nand",
                  "--include",
                  work_space,
                  work_space + kProgrammer,
                  work_space + kPartitionProgram,
                  work_space + kPatchFile};
    // Who sees the dialog is asked from the loop.
    quil_progress_dialog_user_async([this](std::optional<DialogUser> user) {
        QLOG_DEBUG("%s", quil::command_text(tool_argv_).c_str());
        pause_.start(kBeforeDialog,
                     [this, user = std::move(user)]() mutable { open_dialog(std::move(user)); });
    });
}

// The dialog of this flash; none when it cannot be shown.
void EdlFlash::open_dialog(std::optional<DialogUser> user) {
    if (user) {
        dialog_ = quil_progress_dialog_open(*user, 0);
        if (!dialog_)
            QLOG_DEBUG("[%s]: execute command failed!", __func__);
    }
    quillon_qdl_flash_command();
}

// Runs qdl, watched from the loop.
void EdlFlash::quillon_qdl_flash_command() {
    quil::ChildSpec spec;
    spec.argv = tool_argv_;
    spec.output_pipe = true;
    spec.stall_limit = quil::flash_stall_limit();
    spec.stop_grace = quil::kFlashStopGrace;
    std::string error;
    tool_ = quil::LoopChild::start(
        spec, &error, [this](std::string_view chunk) { output(chunk); },
        [this](int status) { tool_ended(status); });
    if (!tool_) {
        const std::string work_space = QDL_WORK_SPACE;
        QLOG_ERR("can't run %s: %s", tool_argv_[0].c_str(), error.c_str());
        failure_.reason = "can't run " + tool_argv_[0] + ": " + error;
        QLOG_CRIT("%s", work_space.c_str());
        qdl_rmdir(work_space.c_str());
        QLOG_DEBUG("[%s]: execute command failed!", __func__);
        // The dialog is not left behind: it goes with this flash.
        close_dialog();
        return;
    }
    tool_->on_output_end([this] { output_ended(); });
    stage_ = Stage::following;
    guard_->tool_started(tool_->pid());
    QLOG_CRIT("qdl_flash_cmd run success");
}

void EdlFlash::output(std::string_view chunk) {
    pieces_.add(chunk);
    follow_tool_output();
}

void EdlFlash::output_ended() {
    pieces_.end();
    follow_tool_output();
}

void EdlFlash::tool_ended(int) {
    tool_exited_ = true;
    switch (stage_) {
        case Stage::following:
            // A tool stopped at its stall limit: what it wrote is looked at now that it
            // has gone.
            follow_tool_output();
            return;
        case Stage::stopping:
            no_device_stopped();
            return;
        case Stage::exit_wait:
            grace_.cancel();
            close_dialog();
            return;
        default:
            return;  // looked at where the flash gets there
    }
}

// Follows the tool's output piece by piece, moving the dialog on for every image written
// (and pausing after it).
void EdlFlash::follow_tool_output() {
    if (stage_ != Stage::following || pause_.running())
        return;
    if (tool_->stalled() && !tool_exited_)
        return;  // being stopped: tool_ended goes on
    while (std::optional<std::string> piece = pieces_.next()) {
        std::string_view text(*piece);
        // A NUL in the output ends the piece, as it would end a C string.
        text = text.substr(0, text.find('\0'));
        std::string shown(text);
        QLOG_CRIT("read from qdl_fp == %s", shown.c_str());
        if (text.find(kWaitingForDevice) != std::string_view::npos) {
            stage_ = Stage::no_device;
            quil_progress_dialog_set_text(dialog_, kNoDeviceLabel);
            quil_progress_dialog_flush(dialog_);
            pause_.start(kAfterNoDevice, [this] { no_device_shown(); });
            return;
        }
        if (text.find(kImageWritten) != std::string_view::npos) {
            ++images_;
            percentage_ += step_;
            quil_progress_dialog_set_percentage(dialog_, percentage_);
            hooks_.progress(percentage_);
            QLOG_DEBUG("buf =====  %s    progress_percentage === %d", shown.c_str(), percentage_);
            quil_progress_dialog_flush(dialog_);
            pause_.start(kAfterImage, [this] { follow_tool_output(); });
            return;
        }
    }
    if (pieces_.done())
        tool_output_ended();
}

// Every piece of the output has been looked at: the result.
void EdlFlash::tool_output_ended() {
    stage_ = Stage::result;
    const bool stalled = tool_->stalled();
    const long long stall_seconds = quil::flash_stall_limit().count() / 1000;
    if (stalled)
        QLOG_ERR("qdl wrote nothing for %lld s, stopped!", stall_seconds);
    std::string_view label;
    if (images_ == segments_ && !stalled) {
        QLOG_CRIT("qdl flash success");
        ok_ = true;
        label = PROGRESS_LABEL_SUCCESS;
    } else {
        QLOG_CRIT("qdl flash fail");
        label = PROGRESS_LABEL_FAILED;
        if (stalled) {
            failure_.outcome = quil::FlashOutcome::stalled;
            failure_.reason = "qdl wrote nothing for " + std::to_string(stall_seconds) + " s";
        } else {
            failure_.reason = "qdl wrote " + std::to_string(images_) + " of " +
                              std::to_string(segments_) + " images";
        }
    }
    quil_progress_dialog_set_text(dialog_, label);
    quil_progress_dialog_flush(dialog_);
    pause_.start(kAfterResult, [this] { result_shown(); });
}

// The result has been shown: the work space goes, and qdl gets its grace to exit.
void EdlFlash::result_shown() {
    const std::string work_space = QDL_WORK_SPACE;
    QLOG_CRIT("%s", work_space.c_str());
    if (qdl_rmdir(work_space.c_str()) == 0)
        QLOG_CRIT("close qdl work space sueecss");
    else
        QLOG_CRIT("close qdl work space fail");
    if (tool_exited_) {
        close_dialog();
        return;
    }
    stage_ = Stage::exit_wait;
    grace_.start(kExitGrace, [this] { tool_->stop(kExitGrace); });
}

// qdl waits for a device that is not there, and would for ever: it is stopped.
void EdlFlash::no_device_shown() {
    failure_.reason = "qdl waited for an EDL device, stopped";
    if (tool_exited_) {
        no_device_stopped();
        return;
    }
    stage_ = Stage::stopping;
    tool_->stop(kStopGrace);
    tool_->drop_output();  // last: the flash may end from there
}

void EdlFlash::no_device_stopped() {
    stage_ = Stage::closing;
    const std::string work_space = QDL_WORK_SPACE;
    QLOG_CRIT("%s", work_space.c_str());
    qdl_rmdir(work_space.c_str());
    close_dialog();
}

// The dialog's input ends and the flash waits for it from the loop: its grace, SIGTERM,
// the grace again, SIGKILL.
void EdlFlash::close_dialog() {
    stage_ = Stage::closing;
    if (!dialog_) {
        edl_flash_ends();
        return;
    }
    quil::ChildProcess dialog = dialog_.end_input();
    dialog_child_ = quil::LoopChild::adopt(std::move(dialog), std::chrono::milliseconds(0),
                                           kProgressDialogCloseGrace, nullptr,
                                           [this](int) { dialog_closed(); });
    grace_.start(kProgressDialogCloseGrace,
                 [this] { dialog_child_->stop(kProgressDialogCloseGrace); });
}

void EdlFlash::dialog_closed() {
    grace_.cancel();
    edl_flash_ends();
}

// Where the flash ends, the module done with: its guard goes, the next flash may begin
// (a client told that this one has ended may start it at once), and the final status
// goes out. The flash, and with it its activity, goes last.
void EdlFlash::edl_flash_ends() {
    stage_ = Stage::over;
    // Gone before the final status: a client told that the flash has ended finds no
    // record of it left.
    guard_.reset();
    claim_.give_back();
    hooks_.status(ok_ ? "flash ok" : "flash fail");
    hooks_.ended(ok_, std::move(failure_));
    QLOG_ERR("[%s]:%s", "edl_flashing_command", quil_printable(payload_).c_str());
    std::exchange(over_, {})();  // last: the owner drops the flash from there
}

EdlFlashStart EdlFlashSlot::start(std::string_view payload, const QdlPayload &fields) {
    QUIL_ASSERT_MAIN_LOOP();
    quil::FlashClaim claim = quil::FlashClaim::take(quil::FlashKind::edl);
    if (!claim) {
        QLOG_ERR("an EDL flash is under way, refuse request!");
        return EdlFlashStart::busy;
    }
    running_ = std::make_unique<EdlFlash>(std::string(payload), fields, std::move(claim), hooks_);
    running_->start([this] { running_.reset(); });
    return EdlFlashStart::started;
}
