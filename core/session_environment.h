// SPDX-License-Identifier: GPL-2.0-or-later
// What the desktop session of the person at the laptop tells of its X display, for the
// progress dialog: DISPLAY, XAUTHORITY and XDG_CURRENT_DESKTOP as the session's own
// environment holds them (its leader's /proc/<pid>/environ, or the environment of the
// user's systemd manager, where a Wayland desktop puts Xwayland's). Every byte of it is
// the user's (or the display manager's) to choose: each value is taken only when it is
// well-formed, and the X authority file only when it is a regular file of that user's.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"
#include "once.h"

namespace quil {

// The variables the dialog takes from a session; empty when not told (or not
// well-formed).
struct SessionEnvironment {
    std::string display;     // ":N" or ":N.S"
    std::string xauthority;  // an absolute path
    std::string desktop;     // XDG_CURRENT_DESKTOP, e.g. "ubuntu:GNOME", "KDE"

    // Fills what is empty here from `other`.
    void complete_from(const SessionEnvironment &other);
    bool complete() const { return !display.empty() && !xauthority.empty() && !desktop.empty(); }
};

// A local X display: ":N" or ":N.S" (at most 4 and 3 digits); nothing else (no host,
// no other transport).
bool valid_display(std::string_view text);
// A desktop name list: 1 to 64 characters of letters, digits, ':', '-', '_' and '.'.
bool valid_desktop(std::string_view text);

// The session's variables of an environment: a block of NUL-separated "NAME=value"
// entries (as /proc/PID/environ holds it), or a list of such entries. A later entry of
// a name replaces an earlier one; a value that is not well-formed is left out.
SessionEnvironment session_environment_from(std::string_view block);
SessionEnvironment session_environment_from(const std::vector<std::string> &entries);

// The environment of the session's leader, /proc/<pid>/environ (at most 64 KiB), read
// only when the process belongs to root or to `uid` (a pid taken over by another user's
// process tells nothing). Empty, *why set, when it cannot be had.
std::optional<std::string> leader_environment(pid_t pid, uid_t uid, std::string *why);

// The environment of the user's systemd manager, as `systemctl --user
// show-environment` run as that user (its credentials, a made environment with
// XDG_RUNTIME_DIR=/run/user/<uid>, within the tools' time limit) prints it: one
// "NAME=value" entry per line. Asked from the main loop without blocking it: `done` gets
// the entries from there, never before this returns; empty, with why, when it printed
// nothing.
void user_manager_environment(
    const ChildCredentials &user,
    Once<void(std::optional<std::vector<std::string>> entries, std::string why)> done);

// The entries of what `systemctl --user show-environment` printed, one a line.
std::vector<std::string> manager_environment_entries(std::string_view output);

// Why `path` cannot be the X authority file of `uid`: not absolute, not there, a
// symbolic link, not a regular file, or someone else's. Empty when it may be.
std::optional<std::string> xauthority_refusal(const std::string &path, uid_t uid);

}  // namespace quil
