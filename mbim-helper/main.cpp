// SPDX-License-Identifier: GPL-2.0-or-later
// quil-helper-mbim: executes the D-Bus helper's requests on the module's AT and MBIM
// ports and reports the module's events back.
#include <glib-unix.h>
#include <signal.h>

#include <array>

#include "at_port.h"
#include "command_table.h"
#include "control_receiver.h"
#include "flash_run.h"
#include "hardware_files.h"
#include "helper_settings.h"
#include "helper_stop.h"
#include "log.h"
#include "main_thread.h"
#include "mbim_connection.h"
#include "mbim_indications.h"

namespace {

constexpr std::array<int, 3> kStopSignals = {SIGINT, SIGHUP, SIGTERM};

// GLib turns the signal into a call from the main loop; the handler it installs only
// writes to a pipe.
gboolean on_stop_signal(gpointer data) {
    static_cast<HelperStop *>(data)->stop();
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char **argv) {
    quil_main_thread_mark();
    quil_log_open("helper_mbim_analyzer");
    // The files first: an option given on the command line wins over the settings.
    quil_load_settings();
    quil_load_hardware_files();
    log_set(argc, argv);

    // The daemon's objects. The outbox goes last: whatever holds a request answers
    // through it.
    Outbox outbox;
    HelperStop stop;
    FastbootFlashSlot fastboot;
    AtPort at_port;
    MbimLink link;
    SimTracker sim(link);
    // The port's indications and its comings and goings reach the SIM state tracking.
    link.set_listeners({
        [&sim](MbimDevice *device, MbimMessage *message) {
            sim.quil_port_notification_cb(device, message);
        },
        [&sim] { sim.ask_sim_state(); },
        [&sim] { sim.clear_inserted(); },
    });
    RequestDispatch requests(HelperParts{at_port, link, stop, fastboot}, outbox);
    ControlReceiver control(at_port, link, sim, stop);

    for (int signo : kStopSignals)
        g_unix_signal_add(signo, on_stop_signal, &stop);

    if (control.quil_helperm_control_receiver_init() != 0) {
        QLOG_CRIT("quil_helper_control_receiver_init failed! exit mainloop!");
        return -1;
    }
    if (requests.quil_main_receiver_init() != 0) {
        QLOG_CRIT("quil_main_receiver_init failed! exit mainloop!");
        return -1;
    }

    // The fastboot of a flash that an earlier process left running holds the module.
    quil::adopt_left_over_flash(quil::FlashKind::fastboot);
    stop.run_main_loop();

    link.deinit();
    // Requests still held by the objects as they go are not answered any more.
    outbox.close();
    QLOG_CRIT("exiting 'quil-helper-mbim'...");
    closelog();
    return 0;
}
