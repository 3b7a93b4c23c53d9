// SPDX-License-Identifier: GPL-2.0-or-later
#include "presence_monitor.h"

#include <glib-unix.h>

#include <array>
#include <string_view>
#include <utility>

#include "dbus_service.h"
#include "helper_queue.h"
#include "log.h"
#include "main_thread.h"
#include "module_catalogue.h"

namespace {

// Published as the module row's source when the catalogue row names none.
constexpr std::string_view kBuiltIn = "built in";

// The subsystems whose events start a search. The kernel names the PCI bus "pci";
// "pcie" is kept for senders that use that name.
constexpr std::array<const char *, 3> kWatchedSubsystems = {"pcie", "pci", "usb"};

// Lets each device taken in the receive loop of on_udev_input be released at the end of its
// iteration.
struct DeviceUnref {
    void operator()(struct udev_device *device) const noexcept { udev_device_unref(device); }
};
using DeviceRef = std::unique_ptr<struct udev_device, DeviceUnref>;

// Before the service has a skeleton, the cellularState signal is logged as an error and dropped
// rather than sent.
void emit_cellular_state(QuillonGdbusHelper *skeleton, const char *text) {
    if (skeleton == nullptr) {
        QLOG_ERR("variable is NULL, don't send cellular info signal!");
        return;
    }
    quillon_gdbus_helper_emit_cellular_state(skeleton, text);
}

}  // namespace

PresenceMonitor::PresenceMonitor(HelperService &service) : service_(service) {}

// stop() asserts the main loop, so the monitor must also be destroyed on the main loop.
PresenceMonitor::~PresenceMonitor() {
    stop();
}

void PresenceMonitor::start() {
    QUIL_ASSERT_MAIN_LOOP();
    events_.start();
}

// The fd source is removed before the monitor is reset, so on_udev_input never runs against a
// reset monitor. std::exchange zeroes source_, so a second call, such as the destructor's after an
// explicit stop(), removes nothing twice.
void PresenceMonitor::stop() {
    QUIL_ASSERT_MAIN_LOOP();
    retry_.cancel();
    arrival_.cancel();
    if (source_ != 0)
        g_source_remove(std::exchange(source_, 0u));
    monitor_.reset();
    udev_.reset();
}

// Listeners are called by state_changed, in the order they were added here.
void PresenceMonitor::on_change(std::function<void(ModuleState)> listener) {
    QUIL_ASSERT_MAIN_LOOP();
    listeners_.push_back(std::move(listener));
}

void PresenceMonitor::check(std::function<void(ModuleState)> done) {
    events_.check(std::move(done));
}

void PresenceMonitor::announce_again() {
    events_.announce_again();
}

// --- the port ------------------------------------------------------------------------

std::optional<std::size_t> PresenceMonitor::search() {
    return quil_search_module();
}

// The mode of catalogue row `row` as the module's state.
ModuleState PresenceMonitor::state_of_row(std::size_t row) {
    const Catalogue &rows = quil_catalogue();
    // A row outside the catalogue counts as normal mode, so it maps to ModuleState::normal.
    ModuleMode mode = row < rows.size() ? rows[row].mode : ModuleMode::normal;
    switch (mode) {
        case ModuleMode::bootloader:
            return ModuleState::bootloader;
        case ModuleMode::download:
            return ModuleState::download;
        case ModuleMode::normal:
            break;
    }
    return ModuleState::normal;
}

std::string PresenceMonitor::row_name(std::optional<std::size_t> row) {
    const Catalogue &rows = quil_catalogue();
    // Gives "ERROR" both before any row was found and for a row past the catalogue's end.
    return row && *row < rows.size() ? rows[*row].name : "ERROR";
}

void PresenceMonitor::start_timer(PresenceTimer timer, std::chrono::milliseconds after) {
    // The callback carries which timer it was, so that events_ can tell a retry from an arrival.
    quil::LoopTimer &which = timer == PresenceTimer::retry ? retry_ : arrival_;
    which.start(after, [this, timer] { events_.timer_fired(timer); });
}

void PresenceMonitor::cancel_timer(PresenceTimer timer) {
    (timer == PresenceTimer::retry ? retry_ : arrival_).cancel();
}

// The row the module was found by, published as moduleRow.
void PresenceMonitor::row_found(std::size_t row) {
    const Catalogue &rows = quil_catalogue();
    // A row outside the catalogue publishes nothing, and moduleRow keeps its last value.
    if (row >= rows.size())
        return;
    const ModuleRow &found = rows[row];
    service_.set_module_row({found.key(), found.name,
                             std::string(quil_module_mode_text(found.mode)),
                             found.source.empty() ? std::string(kBuiltIn) : found.source});
}

void PresenceMonitor::state_changed(ModuleState state) {
    service_.set_module_state(module_state_text(state));
    // A listener may add one: the list is walked as it was.
    auto listeners = listeners_;
    for (const auto &listener : listeners)
        listener(state);
}

void PresenceMonitor::open_mbim_port(std::size_t row) {
    quil_adapter_control_mbim_init(row);
}

void PresenceMonitor::send_control(int cid) {
    quil_adapter_helperd_send_control_message_to_helperm(cid);
}

bool PresenceMonitor::on_bus() {
    return service_.skeleton() != nullptr;
}

void PresenceMonitor::cellular_state(const char *text) {
    emit_cellular_state(service_.skeleton(), text);
}

// --- the udev monitor ----------------------------------------------------------------

// Sets up the udev context and monitor (subsystems "pcie", "pci" and "usb"). The bus
// type must lie in 0..3. 0 on success, -1 on failure.
int PresenceMonitor::quil_adapter_udev_init(int32_t bus_type) {
    // A second initialisation is refused and leaves the existing monitor and source in place.
    if (monitor_) {
        QLOG_DEBUG("udev already initialized!");
        return -1;
    }
    // The unsigned cast folds negative values into the check: -1 becomes 4294967295, which is
    // greater than 3 and is refused like 4.
    if (static_cast<uint32_t>(bus_type) > 3) {
        QLOG_ERR("Invalid param, refuse to init!");
        return -1;
    }
    // On any early return the owning pointers free the context and monitor; they become members
    // only once every step has succeeded.
    std::unique_ptr<struct udev, UdevUnref> udev(udev_new());
    if (!udev) {
        QLOG_ERR("Failed to initialize libudev.");
        return -1;
    }
    std::unique_ptr<struct udev_monitor, MonitorUnref> monitor(
        udev_monitor_new_from_netlink(udev.get(), "udev"));
    if (!monitor) {
        QLOG_ERR("Failed to create udev monitor.");
        return -1;
    }
    // The first filter that cannot be added aborts the whole setup.
    for (const char *subsystem : kWatchedSubsystems) {
        if (udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), subsystem, nullptr) <
            0) {
            QLOG_ERR("Monitor filter %s failed!", subsystem);
            return -1;
        }
    }
    if (udev_monitor_enable_receiving(monitor.get()) < 0) {
        QLOG_ERR("Failed to enable udev monitor receiving.");
        return -1;
    }
    int fd = udev_monitor_get_fd(monitor.get());
    QLOG_DEBUG("fd:%d", fd);
    // The callback only runs from the loop after this returns, by which time monitor_ holds the
    // monitor. The source id is kept so that stop() can remove it.
    source_ = g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP),
                            on_udev_input, this);
    udev_ = std::move(udev);
    monitor_ = std::move(monitor);
    QLOG_DEBUG("finished!");
    return 0;
}

void PresenceMonitor::start_monitor(std::optional<std::size_t> row) {
    QLOG_DEBUG("enter func.");
    const Catalogue &rows = quil_catalogue();
    // Takes the bus type from the found row, or 0 when no row is known or it lies outside the
    // catalogue.
    int32_t bus = row && *row < rows.size() ? rows[*row].bus : 0;
    // Failure is only logged. With no monitor, no udev events ever reach events_.
    if (quil_adapter_udev_init(bus) != 0)
        QLOG_ERR("Fatal error! exit main thread!");
}

gboolean PresenceMonitor::on_udev_input(gint, GIOCondition condition, gpointer data) {
    auto *self = static_cast<PresenceMonitor *>(data);
    // After a hang-up the source removes itself, so source_ is cleared to keep stop() from
    // removing it again.
    if ((condition & G_IO_HUP) != 0) {
        QLOG_ERR("get udev event failed!");
        self->source_ = 0;
        return G_SOURCE_REMOVE;
    }
    // An error (events lost to a full socket buffer) is cleared by the next read.
    if ((condition & G_IO_ERR) != 0)
        QLOG_ERR("get udev event failed!");
    // The monitor's socket does not block: every event waiting is taken.
    while (DeviceRef device{udev_monitor_receive_device(self->monitor_.get())}) {
        // Devices that carry no action are skipped.
        if (const char *action = udev_device_get_action(device.get()))
            self->events_.queue_event(action);
    }
    // Pumping once after the whole batch is queued lets events_ handle the events in the order
    // they arrived.
    self->events_.pump();
    return G_SOURCE_CONTINUE;
}
