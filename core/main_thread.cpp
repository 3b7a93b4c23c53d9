// SPDX-License-Identifier: GPL-2.0-or-later
#include "main_thread.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

// Written once by main before any other thread exists.
pthread_t main_thread;
// Set with release after main_thread is written, so a reader whose acquire load sees true also
// sees the thread id.
std::atomic<bool> marked{false};

}  // namespace

void quil_main_thread_mark() {
    main_thread = pthread_self();
    marked.store(true, std::memory_order_release);
}

bool quil_on_main_thread() {
    // Until a thread is marked, every thread counts as the main one.
    return !marked.load(std::memory_order_acquire) || pthread_equal(pthread_self(), main_thread);
}

void quil_main_thread_check(const char *where) {
    if (quil_on_main_thread())
        return;
    std::fprintf(stderr, "%s: main loop only, called from another thread\n", where);
    std::abort();
}
