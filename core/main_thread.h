// SPDX-License-Identifier: GPL-2.0-or-later
// The thread that runs a daemon's main loop, and the check of what only it may call.
// State that has one owner is touched from its main loop alone ("Main loop only" in
// the comments); a debug build (QUIL_CHECK_THREADS) aborts where another thread calls
// in, so that the sanitizer runs of the tests catch it.
#pragma once

// Main, before any other thread starts: this thread is the main loop's.
void quil_main_thread_mark();
// True on the marked thread, and in a process that marked none (a unit test, a fuzzer).
bool quil_on_main_thread();
// Aborts with a line naming `where` when called off the main loop's thread.
void quil_main_thread_check(const char *where);

#ifdef QUIL_CHECK_THREADS
#define QUIL_ASSERT_MAIN_LOOP() quil_main_thread_check(__func__)
#else
#define QUIL_ASSERT_MAIN_LOOP() ((void)0)
#endif
