// SPDX-License-Identifier: GPL-2.0-or-later
// The module's AT port, owned by the MBIM helper's main loop.
//
// One object holds what is known of the module (found by one search, then kept until
// the D-Bus helper announces an arrival or a removal, or the port cannot be opened) and the
// port's descriptor while it works. Commands wait in one first-in first-out line; the
// command at its head is written, and its answer read as it arrives, until "OK" or
// "ERROR", a full buffer, the end of the port or 5 s after the write (a main-loop
// timer). A port that ends or fails is closed and opened again for the next command,
// by the same name; one that cannot be opened makes the module be searched again.
// Nothing here blocks: the search reads sysfs, the port never waits.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "once.h"

// The whole exchange may take this long, counted from the write.
inline constexpr int AT_EXCHANGE_BUDGET_MS = 5000;

// The end of one command: the modem's answer ("Read Error" when nothing came, "syscmd
// do not return" for a reboot command, which is written and not waited for), or
// nothing when there is no module with an AT port to send it to (logged).
using AtDone = quil::Once<void(std::optional<std::string> answer)>;

// Main loop only. Puts `command` (the AT text without its line end) in the line. A
// command whose turn comes after `wanted_until` (its caller has stopped waiting) is not
// written: the module never executes what nobody waits for, and `done` gets "Read
// Error".
void quil_at_port_send(std::string command, std::chrono::steady_clock::time_point wanted_until,
                       AtDone done);

// Main loop only: the D-Bus helper announced the module (control 1) or its removal
// (control 2). Either way the port is closed (after the command under way) and the
// module looked for again by the next command.
void quil_at_port_module_announced();
void quil_at_port_module_removed();
