// SPDX-License-Identifier: GPL-2.0-or-later
#include "presence_monitor.h"

#include <glib-unix.h>
#include <libudev.h>

#include <array>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "daemon_state.h"
#include "dbus_service.h"
#include "helper_queue.h"
#include "log.h"
#include "loop_timer.h"
#include "module_catalogue.h"

namespace {

constexpr int kPassCount = 2;
constexpr int kAttemptsPerPass = 20;
constexpr std::chrono::milliseconds kRetryPause{3000};
// The module's ports need a moment to settle before clients act on its arrival.
constexpr std::chrono::milliseconds kArrivalSignalDelay{2000};
// Events waiting for their search; a module's arrival brings a handful. A burst beyond
// this is dropped: the searches of the events kept see the module as it is after it.
constexpr std::size_t kMaxWaitingEvents = 64;

constexpr std::string_view kBuiltIn = "built in";
constexpr const char *kCellularExisted = "[ModemState]cellular existed!";
constexpr const char *kCellularMissing = "[ModemState]cellular missing!";

// The subsystems whose events start a search. The kernel names the PCI bus "pci";
// "pcie" is kept for senders that use that name.
constexpr std::array<const char *, 3> kWatchedSubsystems = {"pcie", "pci", "usb"};

struct UdevUnref {
    void operator()(struct udev *udev) const noexcept { udev_unref(udev); }
};
struct MonitorUnref {
    void operator()(struct udev_monitor *monitor) const noexcept { udev_monitor_unref(monitor); }
};
struct DeviceUnref {
    void operator()(struct udev_device *device) const noexcept { udev_device_unref(device); }
};
using UdevRef = std::unique_ptr<struct udev, UdevUnref>;
using MonitorRef = std::unique_ptr<struct udev_monitor, MonitorUnref>;
using DeviceRef = std::unique_ptr<struct udev_device, DeviceUnref>;

// The mode of catalogue row `row` as the module's state.
ModuleState state_of_row(std::size_t row) {
    const Catalogue &rows = quil_catalogue();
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

void emit_cellular_state(const char *text) {
    QuillonGdbusHelper *skeleton = helper_skeleton.load();
    if (skeleton == nullptr) {
        QLOG_ERR("variable is NULL, don't send cellular info signal!");
        return;
    }
    quillon_gdbus_helper_emit_cellular_state(skeleton, text);
}

// What a search is made for: a udev action, or a check asked for by the daemon.
enum class Action { add, remove, check, other };

struct Event {
    Action action;
    std::string name;                                    // the udev action
    std::vector<std::function<void(ModuleState)>> done;  // a check's askers
};

Action action_of(std::string_view name) {
    if (name == "add")
        return Action::add;
    if (name == "remove")
        return Action::remove;
    return Action::other;
}

class Presence {
  public:
    void start() { attempt(); }

    void stop() {
        retry_.cancel();
        arrival_.cancel();
        if (source_ != 0)
            g_source_remove(std::exchange(source_, 0u));
        monitor_.reset();
        udev_.reset();
    }

    ModuleState state() const { return state_; }
    std::optional<std::size_t> row() const { return row_; }

    void on_change(std::function<void(ModuleState)> listener) {
        listeners_.push_back(std::move(listener));
    }

    void check(std::function<void(ModuleState)> done) {
        // A check still waiting answers every asker: its search runs after all asked.
        if (events_.empty() || events_.back().action != Action::check)
            events_.push_back(Event{Action::check, "check", {}});
        events_.back().done.push_back(std::move(done));
        pump();
    }

    void announce_again() {
        if (state_ == ModuleState::absent) {
            QLOG_DEBUG("module not present, nothing to announce!");
            return;
        }
        if (state_ != ModuleState::normal || !row_) {
            QLOG_DEBUG("module in %s mode has no MBIM port to announce!",
                       std::string(module_state_text(state_)).c_str());
            return;
        }
        quil_adapter_control_mbim_init(*row_);
        quil_adapter_helperd_send_control_message_to_helperm(CONTROL_SUBSCRIBER_READY_QUERY);
    }

  private:
    // The row the module was found by, published as moduleRow.
    void set_row(std::optional<std::size_t> row) {
        row_ = row;
        const Catalogue &rows = quil_catalogue();
        if (!row || *row >= rows.size())
            return;
        const ModuleRow &found = rows[*row];
        quil_helper_service_set_module_row(
            {found.key(), found.name, std::string(quil_module_mode_text(found.mode)),
             found.source.empty() ? std::string(kBuiltIn) : found.source});
    }

    void set_state(ModuleState next) {
        if (next == state_)
            return;
        QLOG_INFO("module state changed from %s to %s",
                  std::string(module_state_text(state_)).c_str(),
                  std::string(module_state_text(next)).c_str());
        state_ = next;
        quil_helper_service_set_module_state(module_state_text(next));
        // A listener may add one: the list is walked as it was.
        auto listeners = listeners_;
        for (const auto &listener : listeners)
            listener(next);
    }

    // --- the start-up search ---------------------------------------------------------

    void attempt() {
        std::optional<std::size_t> row = quil_search_module();
        if (!row) {
            QLOG_ERR("don't find valid cellular, will retry!");
            retry_.start(kRetryPause, on_retry, this);
            return;
        }
        arrive_at_start(*row);
        start_monitor();
    }

    static gboolean on_retry(gpointer data) {
        auto *self = static_cast<Presence *>(data);
        self->retry_.fired();
        if (++self->attempt_ == kAttemptsPerPass) {
            self->attempt_ = 0;
            if (++self->pass_ == kPassCount) {
                QLOG_ERR("reach max retry! drop all remained init process!");
                self->start_monitor();
                return G_SOURCE_REMOVE;
            }
            // A second pass without touching the reset line: nothing answered on any
            // bus, which on most machines means no module is fitted or it is switched
            // off, and the line is pulsed only when a client asks for it.
            QLOG_ERR("don't find valid cellular twice, will trigger HW reboot!");
        }
        self->attempt();
        return G_SOURCE_REMOVE;
    }

    void arrive_at_start(std::size_t row) {
        set_row(row);
        set_state(state_of_row(row));
        if (state_ == ModuleState::normal) {
            quil_adapter_control_mbim_init(row);
            if (attempt_ == 0)
                quil_adapter_helperd_send_control_message_to_helperm(
                    CONTROL_SUBSCRIBER_READY_QUERY);
        }
        emit_cellular_state(kCellularExisted);
    }

    // --- the udev monitor ------------------------------------------------------------

    // Sets up the udev context and monitor (subsystems "pcie", "pci" and "usb"). The
    // bus type must lie in 0..3. 0 on success, -1 on failure.
    int quil_adapter_udev_init(int32_t bus_type) {
        if (monitor_) {
            QLOG_DEBUG("udev already initialized!");
            return -1;
        }
        if (static_cast<uint32_t>(bus_type) > 3) {
            QLOG_ERR("Invalid param, refuse to init!");
            return -1;
        }
        UdevRef udev(udev_new());
        if (!udev) {
            QLOG_ERR("Failed to initialize libudev.");
            return -1;
        }
        MonitorRef monitor(udev_monitor_new_from_netlink(udev.get(), "udev"));
        if (!monitor) {
            QLOG_ERR("Failed to create udev monitor.");
            return -1;
        }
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
        source_ = g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP),
                                on_udev_input, this);
        udev_ = std::move(udev);
        monitor_ = std::move(monitor);
        QLOG_DEBUG("finished!");
        return 0;
    }

    void start_monitor() {
        QLOG_DEBUG("enter func.");
        const Catalogue &rows = quil_catalogue();
        int32_t bus = row_ && *row_ < rows.size() ? rows[*row_].bus : 0;
        if (quil_adapter_udev_init(bus) != 0)
            QLOG_ERR("Fatal error! exit main thread!");
        // Searches asked for meanwhile run now, with or without the monitor.
        ready_ = true;
        pump();
    }

    static gboolean on_udev_input(gint, GIOCondition condition, gpointer data) {
        auto *self = static_cast<Presence *>(data);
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
            if (const char *action = udev_device_get_action(device.get()))
                self->queue_event(action);
        }
        self->pump();
        return G_SOURCE_CONTINUE;
    }

    void queue_event(std::string_view name) {
        Action action = action_of(name);
        // An event like the last one waiting adds nothing: that one's search runs after
        // both happened.
        if (!events_.empty() && events_.back().action == action && action != Action::check &&
            events_.back().name == name)
            return;
        if (events_.size() >= kMaxWaitingEvents) {
            QLOG_DEBUG("%zu udev events wait for their search, %s dropped", events_.size(),
                       std::string(name).c_str());
            return;
        }
        events_.push_back(Event{action, std::string(name), {}});
    }

    // --- the events, one search at a time --------------------------------------------

    // The search reads sysfs, at once: the events are handled here one after the other,
    // until an arrival's pause holds the rest back.
    void pump() {
        if (pumping_)
            return;  // a check asked for by a listener: the loop below takes it
        pumping_ = true;
        while (ready_ && !busy_ && !events_.empty()) {
            Event event = std::move(events_.front());
            events_.pop_front();
            if (event.action == Action::other) {
                QLOG_DEBUG("don't know what accured on module: action: %s", event.name.c_str());
                continue;
            }
            handle(std::move(event), quil_search_module());
        }
        pumping_ = false;
    }

    void handle(Event event, std::optional<std::size_t> row) {
        bool arrived = false;
        if (event.action == Action::add || (event.action == Action::check && row))
            arrived = found_on_add(row);
        else if (event.action == Action::remove || state_ != ModuleState::absent)
            missing_on_remove(row);
        if (arrived) {
            // The next event waits as well: its signals come after this one.
            busy_ = true;
            arrival_.start(kArrivalSignalDelay, on_arrival_settled, this);
        }
        for (const auto &done : event.done)
            done(state_);
    }

    static gboolean on_arrival_settled(gpointer data) {
        auto *self = static_cast<Presence *>(data);
        self->arrival_.fired();
        emit_cellular_state(kCellularExisted);
        self->busy_ = false;
        self->pump();
        return G_SOURCE_REMOVE;
    }

    // A search that found the module in another mode than before, while it was present.
    void mode_found(std::size_t row) {
        set_row(row);
        ModuleState next = state_of_row(row);
        if (next == state_)
            return;
        set_state(next);
        // Back at work without having left the bus: its MBIM port is there again.
        if (next == ModuleState::normal)
            quil_adapter_control_mbim_init(row);
    }

    // An "add" event's search; true when an arrival was reported, whose signal follows
    // after a pause.
    bool found_on_add(std::optional<std::size_t> row) {
        if (!row) {
            QLOG_ERR("Helper can't recognize cellular!");
            return false;
        }
        if (state_ != ModuleState::absent) {
            QLOG_DEBUG("device already existed!");
            mode_found(*row);
            return false;
        }
        set_row(row);
        set_state(state_of_row(*row));
        if (state_ == ModuleState::normal)
            quil_adapter_control_mbim_init(*row);
        if (helper_skeleton.load() == nullptr) {
            QLOG_ERR("variable is NULL, don't send cellular info signal!");
            return false;
        }
        return true;
    }

    // A "remove" event's search (and a check's that found nothing where a module was).
    void missing_on_remove(std::optional<std::size_t> row) {
        if (row) {
            QLOG_DEBUG("cellular seems not removed!");
            if (state_ != ModuleState::absent)
                mode_found(*row);
            return;
        }
        const Catalogue &rows = quil_catalogue();
        QLOG_ERR("Found cellular %s removed!",
                 row_ && *row_ < rows.size() ? rows[*row_].name.c_str() : "ERROR");
        if (state_ == ModuleState::absent) {
            QLOG_DEBUG("device already removed or not inserted at all!");
            return;
        }
        set_state(ModuleState::absent);
        emit_cellular_state(kCellularMissing);
        quil_adapter_helperd_send_control_message_to_helperm(CONTROL_MBIM_PORT_REMOVED);
    }

    ModuleState state_ = ModuleState::absent;
    std::optional<std::size_t> row_;
    std::vector<std::function<void(ModuleState)>> listeners_;

    // The start-up search.
    int pass_ = 0;
    int attempt_ = 0;
    quil::LoopTimer retry_;

    // The monitor, and the events waiting for their search.
    UdevRef udev_;
    MonitorRef monitor_;
    guint source_ = 0;
    std::deque<Event> events_;
    bool ready_ = false;  // the start-up search is over
    bool busy_ = false;   // the pause after an arrival is under way
    bool pumping_ = false;
    quil::LoopTimer arrival_;
};

// Main loop only.
Presence &presence() {
    static Presence monitor;
    return monitor;
}

}  // namespace

std::string_view module_state_text(ModuleState state) {
    switch (state) {
        case ModuleState::absent:
            return "absent";
        case ModuleState::normal:
            return "normal";
        case ModuleState::bootloader:
            return "bootloader";
        case ModuleState::download:
            return "download";
    }
    return "absent";
}

void quil_presence_start() {
    presence().start();
}

void quil_presence_stop() {
    presence().stop();
}

ModuleState quil_presence_state() {
    return presence().state();
}

std::optional<std::size_t> quil_presence_row() {
    return presence().row();
}

void quil_presence_on_change(std::function<void(ModuleState)> listener) {
    presence().on_change(std::move(listener));
}

void quil_presence_check(std::function<void(ModuleState)> done) {
    presence().check(std::move(done));
}

void quil_helper_announce_module_again() {
    presence().announce_again();
}
