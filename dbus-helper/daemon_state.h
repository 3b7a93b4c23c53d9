// SPDX-License-Identifier: GPL-2.0-or-later
// Process-wide handles of the D-Bus helper that several of its threads reach for.
#pragma once

#include <glib.h>

// Main thread, before the loop runs: `loop` is the one the stop ends. Withdrawn before
// the loop is released.
void quil_publish_main_loop(GMainLoop *loop);
void quil_withdraw_main_loop();

// Any thread (not inside a signal handler): stops the daemon from its main loop. An EDL
// flash under way runs to its end first (every call meanwhile gets the failure reply).
// Then the bus name is given up, every call waiting or in flight gets the failure
// reply, the answers are flushed to the bus, both queues are removed and the loop
// ends. Called with the signal number (ignored) or 0 by the control receiver.
void quit_cb(int signo);
