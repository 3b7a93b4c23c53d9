// SPDX-License-Identifier: GPL-2.0-or-later
// EDL firmware flashing: request 0x2004 while the module waits in the Qualcomm
// download mode. The flash is a main-loop object (EdlFlash) whose qdl run and progress
// dialog are children watched from the loop and whose pauses are timers; it reports
// through edlStatus, flashProgress("edl", n) and the desktop progress dialog.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"
#include "edl_payload.h"
#include "flash_outcome.h"
#include "flash_run.h"
#include "loop_child.h"
#include "loop_timer.h"
#include "once.h"
#include "progress_dialog.h"

// The reply payload of an accepted request.
inline constexpr std::string_view EDL_FLASH_REPLY = "edl flashing";

enum class EdlFlashStart {
    started,  // the flash runs with its own copy of the payload
    busy,     // an EDL flash is busy: nothing was touched
};

// What an EDL flash tells the rest of the daemon, from the main loop.
struct EdlFlashHooks {
    // The percentage after each image written (flashProgress("edl", n)).
    std::function<void(int percentage)> progress;
    // Its status texts: "flashing...", then "flash ok" or "flash fail" (edlStatus).
    std::function<void(std::string_view text)> status;
    // It has ended, right after its final status: whether it went well, else what
    // failed. A flash that went well is finished once the module is back.
    std::function<void(bool ok, quil::FlashFailure failure)> ended;
};

// One EDL flash, from its first status to its final one: an object of the main loop.
// Its work space is made in GLib's worker pool (a copy of the images), qdl runs as a
// child watched from the loop (its output followed as it comes, in the pieces fgets with
// 128 bytes gave), the dialog likewise, and its pauses are timers. Its methods are named
// as the log lines have always named them.
class EdlFlash {
  public:
    EdlFlash(std::string payload, QdlPayload fields, quil::FlashClaim claim, EdlFlashHooks hooks);
    EdlFlash(const EdlFlash &) = delete;
    EdlFlash &operator=(const EdlFlash &) = delete;
    ~EdlFlash();

    // Begins the flash from the main loop (after whatever its caller does next, such as
    // the request's reply). `over` runs last, after the `ended` hook: the owner drops the
    // flash from there, and a stop that waits for it goes on then.
    void start(quil::Once<void()> over);

  private:
    enum class Stage { idle, following, no_device, stopping, result, exit_wait, closing, over };

    void edl_flashing_command();
    void work_space_made(bool made, int segments);
    void open_dialog(std::optional<DialogUser> user);
    void quillon_qdl_flash_command();
    void output(std::string_view chunk);
    void output_ended();
    void tool_ended(int status);
    void follow_tool_output();
    void tool_output_ended();
    void no_device_shown();
    void no_device_stopped();
    void result_shown();
    void close_dialog();
    void dialog_closed();
    void edl_flash_ends();

    // First member, last to go: a stop that waits for the flash goes on then.
    quil::FlashActivity activity_;
    std::string payload_;
    QdlPayload fields_;
    quil::FlashClaim claim_;
    EdlFlashHooks hooks_;
    quil::Once<void()> over_;

    // From the first status to the final one: logind holds off shutdown and sleep, and
    // the runtime directory knows the qdl that runs.
    std::optional<quil::FlashGuard> guard_;
    Stage stage_ = Stage::idle;
    std::vector<std::string> tool_argv_;
    int segments_ = 0;
    int step_ = 0;
    int images_ = 0;
    int percentage_ = 0;
    bool ok_ = false;
    quil::FlashFailure failure_;
    ProgressDialog dialog_;

    std::unique_ptr<quil::LoopChild> tool_;
    bool tool_exited_ = false;
    quil::OutputPieces pieces_;
    std::unique_ptr<quil::LoopChild> dialog_child_;
    quil::LoopTimer pause_;
    quil::LoopTimer grace_;
};

// Where the EDL flash under way lives, made by main with what a flash tells the rest of
// the daemon. Main loop only.
class EdlFlashSlot {
  public:
    explicit EdlFlashSlot(EdlFlashHooks hooks) : hooks_(std::move(hooks)) {}
    EdlFlashSlot(const EdlFlashSlot &) = delete;
    EdlFlashSlot &operator=(const EdlFlashSlot &) = delete;

    // Starts an EDL flash of the accepted payload (checked by quil_edl_preflight, parsed
    // into `fields`) unless one is busy (one flash at a time: they would share the work
    // space, and a qdl that an earlier daemon left running holds the module). Logs a
    // refusal.
    EdlFlashStart start(std::string_view payload, const QdlPayload &fields);

  private:
    EdlFlashHooks hooks_;
    std::unique_ptr<EdlFlash> running_;
};
