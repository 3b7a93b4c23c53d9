// SPDX-License-Identifier: GPL-2.0-or-later
// What a flash asks logind (org.freedesktop.login1 on the system bus): an inhibitor
// lock against shutdown and sleep while it runs, and who sits at the laptop (the user
// of the active session on seat0, with the session's type, display, desktop and
// leader), for whom the progress dialog is shown.
//
// Each question goes over a connection of its own, made and closed with it, and is
// bounded in time: the bus going away never ends the daemon, and a bus or a logind
// that does not answer never holds a flash. Each blocks its caller for at most
// kLogindAnswerLimit: the main loop of the daemon whose flash begins (the module is in
// its download mode or its bootloader then; its requests wait meanwhile).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "heap_block.h"

namespace quil {

// How long one question to logind may take, connection included.
inline constexpr std::chrono::seconds kLogindAnswerLimit{5};

// Inhibit(what, who, why, mode): the lock's descriptor (closing it releases the lock),
// or an empty owner and *error (when not null) saying why there is none.
UniqueFd logind_inhibit(std::string_view what, std::string_view who, std::string_view why,
                        std::string_view mode, std::string *error);

// Who is at the laptop: the uid of the active session on seat0, and what logind tells
// of that session (as it tells it: the caller checks what it uses).
struct SeatUser {
    enum class Answer {
        user,       // uid is the active session's user
        nobody,     // logind answered: no active session on seat0
        no_logind,  // logind could not be asked (not on the bus, no bus, no answer)
    } answer = Answer::no_logind;
    uid_t uid = 0;
    std::string reason;   // for nobody and no_logind: what logind said, or why it was not asked
    std::string type;     // the session's Type: "x11", "wayland", "tty", ...
    std::string display;  // its Display: the X display of an X11 session, else ""
    std::string desktop;  // its Desktop (XDG_SESSION_DESKTOP), e.g. "KDE", "gnome"
    pid_t leader = 0;     // its Leader process; 0 when not told
};
SeatUser logind_seat0_user();

}  // namespace quil
