// SPDX-License-Identifier: GPL-2.0-or-later
#include "presence_events.h"

#include <utility>

#include "helper_queue.h"
#include "log.h"
#include "main_thread.h"

namespace {

constexpr const char *kCellularExisted = "[ModemState]cellular existed!";
constexpr const char *kCellularMissing = "[ModemState]cellular missing!";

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

PresenceEvents::Action PresenceEvents::action_of(std::string_view name) {
    if (name == "add")
        return Action::add;
    if (name == "remove")
        return Action::remove;
    return Action::other;
}

void PresenceEvents::check(std::function<void(ModuleState)> done) {
    QUIL_ASSERT_MAIN_LOOP();
    // A check still waiting answers every asker: its search runs after all asked.
    if (events_.empty() || events_.back().action != Action::check)
        events_.push_back(Event{Action::check, "check", {}});
    events_.back().done.push_back(std::move(done));
    pump();
}

void PresenceEvents::announce_again() {
    QUIL_ASSERT_MAIN_LOOP();
    if (state_ == ModuleState::absent) {
        QLOG_DEBUG("module not present, nothing to announce!");
        return;
    }
    if (state_ != ModuleState::normal || !row_) {
        QLOG_DEBUG("module in %s mode has no MBIM port to announce!",
                   std::string(module_state_text(state_)).c_str());
        return;
    }
    port_.open_mbim_port(*row_);
    port_.send_control(CONTROL_SUBSCRIBER_READY_QUERY);
}

void PresenceEvents::set_row(std::size_t row) {
    row_ = row;
    port_.row_found(row);
}

void PresenceEvents::set_state(ModuleState next) {
    if (next == state_)
        return;
    QLOG_INFO("module state changed from %s to %s", std::string(module_state_text(state_)).c_str(),
              std::string(module_state_text(next)).c_str());
    state_ = next;
    port_.state_changed(next);
}

// --- the start-up search -------------------------------------------------------------

void PresenceEvents::attempt() {
    std::optional<std::size_t> row = port_.search();
    if (!row) {
        QLOG_ERR("don't find valid cellular, will retry!");
        port_.start_timer(PresenceTimer::retry, kPresenceRetryPause);
        return;
    }
    arrive_at_start(*row);
    start_monitor();
}

void PresenceEvents::timer_fired(PresenceTimer timer) {
    QUIL_ASSERT_MAIN_LOOP();
    if (timer == PresenceTimer::retry)
        on_retry();
    else
        on_arrival_settled();
}

void PresenceEvents::on_retry() {
    if (++attempt_ == kPresenceAttemptsPerPass) {
        attempt_ = 0;
        if (++pass_ == kPresencePassCount) {
            QLOG_ERR("reach max retry! drop all remained init process!");
            start_monitor();
            return;
        }
        // A second pass without touching the reset line: nothing answered on any bus,
        // which on most machines means no module is fitted or it is switched off, and
        // the line is pulsed only when a client asks for it.
        QLOG_ERR("don't find valid cellular twice, will trigger HW reboot!");
    }
    attempt();
}

void PresenceEvents::arrive_at_start(std::size_t row) {
    set_row(row);
    set_state(port_.state_of_row(row));
    if (state_ == ModuleState::normal) {
        port_.open_mbim_port(row);
        if (attempt_ == 0)
            port_.send_control(CONTROL_SUBSCRIBER_READY_QUERY);
    }
    port_.cellular_state(kCellularExisted);
}

void PresenceEvents::start_monitor() {
    port_.start_monitor(row_);
    // Searches asked for meanwhile run now, with or without the monitor.
    ready_ = true;
    pump();
}

// --- the events, one search at a time ------------------------------------------------

void PresenceEvents::queue_event(std::string_view name) {
    Action action = action_of(name);
    // An event like the last one waiting adds nothing: that one's search runs after both
    // happened.
    if (!events_.empty() && events_.back().action == action && action != Action::check &&
        events_.back().name == name)
        return;
    if (events_.size() >= kPresenceMaxWaitingEvents) {
        QLOG_DEBUG("%zu udev events wait for their search, %s dropped", events_.size(),
                   std::string(name).c_str());
        return;
    }
    events_.push_back(Event{action, std::string(name), {}});
}

// The search reads sysfs, at once: the events are handled here one after the other,
// until an arrival's pause holds the rest back.
void PresenceEvents::pump() {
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
        handle(std::move(event), port_.search());
    }
    pumping_ = false;
}

void PresenceEvents::handle(Event event, std::optional<std::size_t> row) {
    bool arrived = false;
    if (event.action == Action::add || (event.action == Action::check && row))
        arrived = found_on_add(row);
    else if (event.action == Action::remove || state_ != ModuleState::absent)
        missing_on_remove(row);
    if (arrived) {
        // The next event waits as well: its signals come after this one.
        busy_ = true;
        port_.start_timer(PresenceTimer::arrival, kPresenceArrivalDelay);
    }
    for (const auto &done : event.done)
        done(state_);
}

void PresenceEvents::on_arrival_settled() {
    port_.cellular_state(kCellularExisted);
    busy_ = false;
    pump();
}

// A search that found the module in another mode than before, while it was present.
void PresenceEvents::mode_found(std::size_t row) {
    set_row(row);
    ModuleState next = port_.state_of_row(row);
    if (next == state_)
        return;
    set_state(next);
    // Back at work without having left the bus: its MBIM port is there again.
    if (next == ModuleState::normal)
        port_.open_mbim_port(row);
}

// An "add" event's search; true when an arrival was reported, whose signal follows after
// a pause.
bool PresenceEvents::found_on_add(std::optional<std::size_t> row) {
    if (!row) {
        QLOG_ERR("Helper can't recognize cellular!");
        return false;
    }
    if (state_ != ModuleState::absent) {
        QLOG_DEBUG("device already existed!");
        mode_found(*row);
        return false;
    }
    set_row(*row);
    set_state(port_.state_of_row(*row));
    if (state_ == ModuleState::normal)
        port_.open_mbim_port(*row);
    if (!port_.on_bus()) {
        QLOG_ERR("variable is NULL, don't send cellular info signal!");
        return false;
    }
    return true;
}

// A "remove" event's search (and a check's that found nothing where a module was).
void PresenceEvents::missing_on_remove(std::optional<std::size_t> row) {
    if (row) {
        QLOG_DEBUG("cellular seems not removed!");
        if (state_ != ModuleState::absent)
            mode_found(*row);
        return;
    }
    QLOG_ERR("Found cellular %s removed!", port_.row_name(row_).c_str());
    if (state_ == ModuleState::absent) {
        QLOG_DEBUG("device already removed or not inserted at all!");
        return;
    }
    set_state(ModuleState::absent);
    port_.cellular_state(kCellularMissing);
    port_.send_control(CONTROL_MBIM_PORT_REMOVED);
}
