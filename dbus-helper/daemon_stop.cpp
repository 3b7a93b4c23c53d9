// SPDX-License-Identifier: GPL-2.0-or-later
#include "daemon_stop.h"

#include <sys/msg.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "dbus_service.h"
#include "flash_run.h"
#include "helper_queue.h"
#include "log.h"
#include "loop_timer.h"
#include "main_thread.h"
#include "request_transmitter.h"

namespace {

void remove_queue(int id) {
    if (id == -1)
        return;
    if (::msgctl(id, IPC_RMID, nullptr) != 0)
        QLOG_DEBUG("removing queue %d failed: %s", id, std::strerror(errno));
}

}  // namespace

void DaemonStop::stop() {
    // Queued to the main loop, which owns the calls, ahead of other work; a stop before
    // the loop runs is carried out at its first dispatch.
    quil::run_in_main_loop([this] { stop_in_loop(); }, G_PRIORITY_HIGH);
}

// Main loop. A flash under way (an EDL flash of this daemon's, or a fastboot flash that
// the MBIM helper reports on queue 1) is not cut short: the daemon keeps its name and
// its queues, so that the flash's last signals reach its clients, answers every call
// meanwhile with the failure reply, and leaves once the final status has gone out (the
// flash's tools are bounded by their stall limits).
void DaemonStop::stop_in_loop() {
    QUIL_ASSERT_MAIN_LOOP();
    if (std::exchange(stopping_, true))
        return;
    QLOG_ERR("Caught signal, stopping main loop...");
    if (quil::flashes_running()) {
        QLOG_ERR("a flash is under way: quil-helper-dbus stops once it has ended");
        requests_.quil_requests_stop();
    }
    quil::run_after_flashes([this] { leave_the_bus(); });
}

// Main loop: the name is given up, so that no new call comes, and every call waiting
// or in flight is answered before the daemon leaves the bus.
void DaemonStop::leave_the_bus() {
    service_.release_name();
    requests_.quil_requests_stop();
    service_.flush([this] { finish_stop(); });
}

// The last step of the stop, once the answers have left: the queues go, the loop ends.
void DaemonStop::finish_stop() {
    // Calls dispatched while the answers were flushed got theirs at once; those go out
    // too before the connection closes.
    requests_.quil_requests_stop();
    service_.flush({});
    int id0 = quil_adapter_get_helper_seq_id(HELPER_QUEUE_TO_HELPERM);
    int id1 = quil_adapter_get_helper_seq_id(HELPER_QUEUE_TO_HELPERD);
    remove_queue(id0);
    remove_queue(id1);
    g_main_loop_quit(loop_);
}
