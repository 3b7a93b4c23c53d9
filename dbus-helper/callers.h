// SPDX-License-Identifier: GPL-2.0-or-later
// Who calls: the uid behind a caller's unique bus name, and when a caller leaves the
// bus. Every local user may call the helper; the line to the MBIM helper is shared out
// by uid, and what a caller left behind when it went is dropped.
//
// Main loop only.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <functional>
#include <string_view>

#include "pending_call.h"

// Gives the call its caller's uid and hands it to `identified`, from the main loop or
// before this returns. The bus is asked once per caller (its unique name); later calls
// of the same caller get the uid it said at once. When the bus cannot tell (the caller
// has gone), the call is answered with the failure reply instead.
void quil_identify_caller(PendingCall call, void (*identified)(PendingCall));

// `left` runs from the main loop with the unique name of every caller that leaves the
// bus, from the first uid asked for on. Listeners stay for the life of the process.
void quil_callers_on_departure(std::function<void(std::string_view sender)> left);
