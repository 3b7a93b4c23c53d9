// SPDX-License-Identifier: GPL-2.0-or-later
#include "helper_stop.h"

#include <glib.h>

#include "flash_run.h"
#include "log.h"
#include "loop_timer.h"

void HelperStop::run_main_loop() {
    running_.store(true);
    while (!(stopping_.load() && !quil::flashes_running()))
        g_main_context_iteration(nullptr, TRUE);
    running_.store(false);
}

// Main loop: a flash under way runs to its end (bounded by its tools' limits) and
// sends its final status first; requests meanwhile get the default answer.
void HelperStop::stop_in_loop() {
    if (stopping_.exchange(true))
        return;
    QLOG_ERR("Caught signal, stopping quil-helper-mbim...");
    if (quil::flashes_running())
        QLOG_ERR("a fastboot flash is under way: quil-helper-mbim stops once it has ended");
    // The loop looks at the flashes after each turn; the last one's end wakes it.
    quil::run_after_flashes([] { g_main_context_wakeup(nullptr); });
}

void HelperStop::stop() {
    if (running_.load())
        quil::run_in_main_loop([this] { stop_in_loop(); });
}
