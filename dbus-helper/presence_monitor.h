// SPDX-License-Identifier: GPL-2.0-or-later
// Presence of the module, one object on the main loop, made in main: the start-up
// search, then the udev monitor, whose descriptor is a main-loop source. Every search
// reads the USB devices and PCI functions in sysfs, on the loop; how the events are
// merged (one search per event in the order of the events, an arrival's 2 s pause
// holding the next ones back) is PresenceEvents' (presence_events.h), this object its
// port. It owns the module's state: absent, normal (at work), bootloader (fastboot ids)
// or download (EDL ids). Every change is logged once and published as the property
// moduleState; an arrival or a removal is also told as cellularState and with control
// messages 1, 2 and 16 to the MBIM helper (only a module at work has an MBIM port to
// announce).
#pragma once

#include <libudev.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dbus_service.h"
#include "loop_timer.h"
#include "presence_events.h"

// Main loop only.
class PresenceMonitor final : private PresencePort {
  public:
    explicit PresenceMonitor(HelperService &service);
    PresenceMonitor(const PresenceMonitor &) = delete;
    PresenceMonitor &operator=(const PresenceMonitor &) = delete;
    ~PresenceMonitor() override;

    // Once: the start-up search begins (two passes of 20 attempts 3 s apart until the
    // module is found); the udev monitor follows it.
    void start();
    // At the end: the udev monitor and every timer go.
    void stop();

    // The module's state, and the catalogue row it was found by last (kept after its
    // removal; nullopt before it was ever found).
    ModuleState state() const { return events_.state(); }
    std::optional<std::size_t> row() const { return events_.row(); }

    // `listener` runs after every change of the state, in the order they were added.
    void on_change(std::function<void(ModuleState)> listener);

    // A search now, after the events already waiting (after the start-up search when
    // that still runs). `done` gets the state it leaves.
    void check(std::function<void(ModuleState)> done);

    // Announces the module to the MBIM helper again (control messages 1 and 16) when it
    // is at work; nothing otherwise. For an MBIM helper that started after the module
    // was found.
    void announce_again();

  private:
    struct UdevUnref {
        void operator()(struct udev *udev) const noexcept { udev_unref(udev); }
    };
    struct MonitorUnref {
        void operator()(struct udev_monitor *monitor) const noexcept {
            udev_monitor_unref(monitor);
        }
    };

    // PresencePort.
    std::optional<std::size_t> search() override;
    ModuleState state_of_row(std::size_t row) override;
    std::string row_name(std::optional<std::size_t> row) override;
    void start_timer(PresenceTimer timer, std::chrono::milliseconds after) override;
    void cancel_timer(PresenceTimer timer) override;
    void start_monitor(std::optional<std::size_t> row) override;
    void row_found(std::size_t row) override;
    void state_changed(ModuleState state) override;
    void open_mbim_port(std::size_t row) override;
    void send_control(int cid) override;
    bool on_bus() override;
    void cellular_state(const char *text) override;

    int quil_adapter_udev_init(int32_t bus_type);
    static gboolean on_udev_input(gint fd, GIOCondition condition, gpointer data);

    HelperService &service_;
    PresenceEvents events_{*this};
    std::vector<std::function<void(ModuleState)>> listeners_;
    quil::LoopTimer retry_;
    quil::LoopTimer arrival_;
    std::unique_ptr<struct udev, UdevUnref> udev_;
    std::unique_ptr<struct udev_monitor, MonitorUnref> monitor_;
    guint source_ = 0;
};
