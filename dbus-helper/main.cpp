// SPDX-License-Identifier: GPL-2.0-or-later
// quil-helper-dbus: owns com.quillon.helper on the system bus, forwards sendMesg
// calls to quil-helper-mbim over the message queues and turns its control messages
// into D-Bus signals.
#include <glib-unix.h>
#include <malloc.h>
#include <signal.h>

#include <array>

#include "authorization.h"
#include "callers.h"

#include "control_message_receiver.h"
#include "daemon_options.h"
#include "daemon_stop.h"
#include "dbus_service.h"
#include "edl_flash.h"
#include "firmware_version.h"
#include "flash_history.h"
#include "flash_run.h"
#include "flash_watch.h"
#include "gpio_reset.h"
#include "hardware_files.h"
#include "helper_queue.h"
#include "helper_settings.h"
#include "log.h"
#include "loop_timer.h"
#include "main_thread.h"
#include "modem_manager.h"
#include "module_recovery.h"
#include "presence_monitor.h"
#include "relay_line.h"
#include "request_transmitter.h"

namespace {

constexpr std::array<int, 3> kStopSignals = {SIGINT, SIGHUP, SIGTERM};

// GLib turns the signal into a call from the main loop (its handler only writes to a
// pipe); a signal that comes before the loop runs is taken at its first dispatch.
gboolean on_stop_signal(gpointer stop) {
    static_cast<DaemonStop *>(stop)->stop();
    return G_SOURCE_CONTINUE;
}

int quil_helperd_control_receiver_init(ControlMessageHooks &hooks) {
    if (quil_adapter_helper_queue_init() != 0) {
        // Without queues every request would only be answered with its failure: better
        // to end, and let the unit start the daemon again.
        QLOG_ERR("message_queue_init failed! can't init message seq!");
        return -1;
    }
    GThread *thread =
        g_thread_try_new("mbim-ctl-rcv", quil_helper_control_message_receiver, &hooks, nullptr);
    if (thread == nullptr) {
        QLOG_ERR("thread init failed!");
        return -1;
    }
    g_thread_unref(thread);
    return 0;
}

}  // namespace

namespace {

// resetLine: the SKU read, the row it found and where that came from.
void publish_reset_line(HelperService &service) {
    ResetLineProperty line;
    line.sku = quil_reset_line_sku();
    if (const SkuRow *row = quil_reset_line_row()) {
        if (!row->chip_label.empty())
            line.line = row->chip_label + ":" + std::to_string(row->line_offset);
        line.gpio = row->gpio.value_or(-1);
        line.source = row->source.empty() ? "built in" : row->source;
    }
    service.set_reset_line(std::move(line));
}

}  // namespace

int main(int argc, char **argv) {
    quil_main_thread_mark();
    // A caller may send a message of many megabytes before it is refused: such blocks
    // are mapped on their own and given back to the system when freed, whatever size
    // came before (glibc would otherwise raise this bound and keep them in its heap).
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    quil_log_open("helper");
    QLOG_INFO("quil_helper_service version:%s", QUIL_HELPER_VERSION);
    // The files first: an option given on the command line wins over the settings.
    HelperSettings settings = quil_load_settings();
    DbusHelperOptions options = quil_dbus_helper_options(
        &argc, argv,
        DbusHelperOptions{settings.recovery_grace.value_or(kDefaultRecoveryGrace),
                          settings.return_wait.value_or(kDefaultReturnWait)});
    log_set(argc, argv);
    quil_reset_line_rows(quil_load_hardware_files());

    // The daemon's objects, made in the order they need each other; they live as long
    // as the loop runs. The presence monitor's listeners are told in this order: the
    // flash watch, the firmware version, the recovery.
    HelperService service;
    Callers callers;
    Authorizer authorizer(callers);
    RelayLine relay(callers);
    FlashHistory history;
    PresenceMonitor presence(service);
    FirmwareVersion firmware(service, relay);
    FlashWatch watch(service, relay, history, presence, firmware, options.return_wait);
    ModuleRecovery recovery(presence, watch, options.recovery_grace);
    EdlFlashSlot edl_flash(EdlFlashHooks{
        [](int percentage) { emit_flash_progress_signal("edl", percentage); },
        [](std::string_view text) { emit_edl_flash_status_signal(std::string(text).c_str()); },
        [&watch](bool ok, quil::FlashFailure failure) {
            // After the flash's own last steps, as every end reaches the watch.
            quil::run_in_main_loop([&watch, ok, failure = std::move(failure)] {
                watch.ended(quil::FlashKind::edl, ok, failure);
            });
        }});
    RequestTransmitter requests(callers, authorizer, relay, history, edl_flash);
    service.serve_requests_with(requests, history);
    presence.on_change([&watch](ModuleState state) { watch.module_state(state); });
    presence.on_change([&firmware, &watch](ModuleState state) {
        // A flash waiting for its module asks on its own.
        if (state == ModuleState::normal && !watch.in_progress())
            firmware.ask();
    });
    presence.on_change([&recovery](ModuleState) { recovery.update(); });
    watch.on_change([&recovery] { recovery.update(); });
    quil_modem_manager_follow(presence);
    g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
    DaemonStop stop(loop, service, requests);
    ControlMessageHooks control_hooks{[&presence] { presence.announce_again(); },
                                      [&stop] { stop.stop(); }};

    // The module's presence is published on the object: its start-up search begins
    // once the name is settled.
    quil_register_helper_service(service, [&presence] { presence.start(); });

    for (int signo : kStopSignals)
        g_unix_signal_add(signo, on_stop_signal, &stop);

    if (quil_helperd_control_receiver_init(control_hooks) != 0) {
        QLOG_CRIT("quil_helper_control_receiver_init failed! exit mainloop!");
        return -1;
    }

    if (relay.quil_relay_receiver_start() != 0) {
        QLOG_CRIT("quil_relay_receiver_start failed! exit mainloop!");
        return -1;
    }

    // The module's presence, its flashes and its recovery live on the main loop: the
    // searches read sysfs there, the tools are children watched from it.
    history.start(firmware);
    recovery.update();

    if (quillon_hwreset_gpio_init() != 0)
        QLOG_CRIT("quillon_hwreset_gpio_init failed!");
    publish_reset_line(service);

    // The qdl of a flash that an earlier process left running holds the module; the
    // history marks that flash interrupted once it has ended. A fastboot flash runs in
    // the MBIM helper and may go on.
    quil::adopt_left_over_flash(quil::FlashKind::edl,
                                [&history] { history.settle(quil::FlashKind::edl); });
    history.settle(quil::FlashKind::fastboot);
    g_main_loop_run(loop);

    presence.stop();
    QLOG_CRIT("exiting 'quil-helper-dbus'...");
    closelog();
    return 0;
}
