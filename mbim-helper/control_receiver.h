// SPDX-License-Identifier: GPL-2.0-or-later
// Control messages on queue 0: the thread "control_recv" takes them off the queue and
// hands each to the main loop, where it is acted on.
#pragma once

#include "helper_queue.h"

// Starts the queues and the thread "control_recv". Returns 0 on success.
int quil_helperm_control_receiver_init();

// Main loop: acts on one received control message.
void quil_helper_control_dispatch(const HelperMessage &msg);

// Any thread: the daemon stops (a stop signal, control message 0x0003). A fastboot flash
// under way runs to its end first and sends its final status; until the daemon ends,
// every request gets the default answer. Nothing happens before the main loop exists.
void quil_helperm_stop();
// True once the stop has begun.
bool quil_helperm_stopping();
