// SPDX-License-Identifier: GPL-2.0-or-later
// Process-wide handles of the D-Bus helper that several of its threads reach for.
#pragma once

#include <glib.h>

#include <atomic>

#include "quillon-helper-gdbus-generated.h"

// The exported object; null until the bus name has been acquired. Every signal is
// emitted through it, after a test for null.
extern std::atomic<QuillonGdbusHelper *> helper_skeleton;

// Main thread, before the loop runs: `loop` is the one the stop ends. Withdrawn before
// the loop is released.
void quil_publish_main_loop(GMainLoop *loop);
void quil_withdraw_main_loop();

// Any thread (not inside a signal handler): stops the daemon from its main loop. The
// bus name is given up, every call waiting or in flight gets the failure reply, the
// answers are flushed to the bus, both queues are removed and the loop ends. Called
// with the signal number (ignored) or 0 by the control receiver.
void quit_cb(int signo);
