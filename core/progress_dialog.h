// SPDX-License-Identifier: GPL-2.0-or-later
// The desktop progress dialog shown while the module is flashed: zenity in progress
// mode on the X display of the person at the laptop, fed percentage and label lines
// through a pipe.
//
// The dialog is for the person at the laptop, whatever the desktop: logind names the
// active session on seat0, its user, type (x11 or wayland; a session of another type
// has no display, and gets no dialog), X display and desktop; the session's own
// environment (its leader's, or the user's systemd manager's, where a Wayland desktop
// puts Xwayland's) tells DISPLAY, XAUTHORITY and XDG_CURRENT_DESKTOP; an X authority
// file named there is used only when it is a regular file of that user's, and without
// one the user's files under /run/user/<uid> are looked for. Without logind: display :0
// and the one user who owns every X authority file under /run/user. The file name is
// never handed to a shell, the dialog runs as that user (never as root) with an
// environment made for it, nothing the user does in the dialog reaches the flash, and a
// dialog that has gone away never disturbs it.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"
#include "once.h"

inline constexpr const char *PROGRESS_DIALOG_TOOL = "/usr/bin/zenity";
// How long a closed dialog may take to end, and then to end after SIGTERM.
inline constexpr std::chrono::seconds kProgressDialogCloseGrace{3};
inline constexpr const char *PROGRESS_DIALOG_TITLE = "ModemUpgrade";
// Each "\n" below is a backslash and an n, which the dialog turns into a line break.
inline constexpr const char *PROGRESS_DIALOG_INITIAL_LABEL =
    "<span font='13'>Downloading ...\\n\\n</span><span foreground='red' font='16'>Do not "
    "shut down or restart</span>";
inline constexpr std::string_view PROGRESS_LABEL_SUCCESS = "#The Modem upgrade Success!\\n\\n\n";
inline constexpr std::string_view PROGRESS_LABEL_FAILED = "#The Modem upgrade failed!\\n\\n\n";

// The desktop user the dialog is shown to, and how: the uid, the passwd entry's group
// and home, the user's groups, the X authority file, the X display and the desktop's
// name (none: XDG_CURRENT_DESKTOP is left out).
struct DialogUser {
    quil::ChildCredentials credentials;
    std::string name;
    std::string home;
    std::string xauthority;
    std::string display = ":0";
    std::string desktop = "ubuntu:GNOME";
};

// Runs the two searches for an X authority file under `dir` (an Xwayland
// ".mutter-Xwaylandauth*", else an "Xauthority" file), each a child watched from the main
// loop, and hands `done` 0 and every path the first search that finds any prints, or -1
// and nothing. `done` runs from the main loop, never before this returns.
void quillon_get_zenity_environment_variable(
    const std::string &dir, quil::Once<void(int result, std::vector<std::string> found)> done);

// Who sits at the laptop, from logind: the user of the active session on seat0 and its
// display as above. Without logind on the bus, the search under /run/user, and a user
// only when every file it found belongs to one (not root). Empty, with one log line,
// when there is nobody, when the session has no X display, when its X authority file
// is refused, when files of several users were found, or when the user has no passwd
// entry. Main loop: the tools it asks (find, systemctl) are children watched from the
// loop; only logind's questions block it (5 s at most). `done` gets the answer from the
// main loop, never before this returns.
void quil_progress_dialog_user_async(quil::Once<void(std::optional<DialogUser> user)> done);

// The X authority file among those found, and whose it is. With `uid` (logind named
// the user): the first regular file owned by that uid. Without: every file found (as
// lstat sees it, a link too) must belong to one user other than root, and the first
// regular file is taken.
struct XauthorityChoice {
    enum class Verdict { chosen, none, several_users } verdict;
    uid_t uid = 0;
    std::string path;
};
XauthorityChoice quil_progress_dialog_choose(const std::vector<std::string> &found,
                                             std::optional<uid_t> uid);

// The dialog's whole environment, made, not inherited: DISPLAY, XDG_CURRENT_DESKTOP
// (when the user's desktop has a name), XAUTHORITY, HOME, USER, LOGNAME, PATH, and LANG
// when `lang` is not null.
std::vector<std::string> quil_progress_dialog_environment(const DialogUser &user, const char *lang);
// The dialog's argument vector for the initial percentage.
std::vector<std::string> quil_progress_dialog_argv(int percentage);
// The percentage line: decimal digits and a newline.
std::string quil_progress_dialog_percentage_line(int percentage);

// A running dialog, owned by the flash that opened it, which closes it with end_input();
// one dropped while it runs is killed.
class ProgressDialog {
  public:
    ProgressDialog() = default;
    explicit ProgressDialog(quil::ChildProcess child) : child_(std::move(child)) {}
    ProgressDialog(ProgressDialog &&) = default;
    ProgressDialog &operator=(ProgressDialog &&) = default;
    ~ProgressDialog();

    explicit operator bool() const { return static_cast<bool>(child_); }

    void write(std::string_view line);
    void flush();
    // Ends the dialog's input and hands its child over, for its flash to wait for from
    // the main loop (kProgressDialogCloseGrace, SIGTERM, the grace again, SIGKILL). The
    // dialog is empty afterwards.
    quil::ChildProcess end_input();

  private:
    quil::ChildProcess child_;
    std::string pending_;
    bool gone_ = false;  // the dialog stopped reading
};

// Starts the dialog as the user with the initial percentage. No dialog (an empty
// object, one log line) when it cannot be started.
ProgressDialog quil_progress_dialog_open(const DialogUser &user, int percentage);
void quil_progress_dialog_set_percentage(ProgressDialog &dialog, int percentage);
void quil_progress_dialog_set_text(ProgressDialog &dialog, std::string_view line);
void quil_progress_dialog_flush(ProgressDialog &dialog);
