// SPDX-License-Identifier: GPL-2.0-or-later
// Control messages from the MBIM helper (queue 1, type 2): the thread "mbim-ctl-rcv"
// receives them and hands each to the main loop, which turns it into D-Bus signals and
// tells the presence monitor and the flash watch.
#pragma once

#include <glib.h>

#include "helper_queue.h"

#include <functional>

// What the control messages reach beyond the bus and the flash watch; made in main and
// kept as long as the thread runs.
struct ControlMessageHooks {
    // The MBIM helper asks for the module (control messages 1 and 16 again).
    std::function<void()> announce_module;
    // A control message asks the D-Bus helper to stop.
    std::function<void()> stop;
};

// Body of the thread "mbim-ctl-rcv"; `data` is main's ControlMessageHooks.
gpointer quil_helper_control_message_receiver(gpointer data);

// Main loop: acts on one received control message; false when it asks the D-Bus helper
// to stop (the caller then stops it).
bool quil_helper_control_message_handle(const HelperMessage &msg,
                                        const ControlMessageHooks &hooks = {});
