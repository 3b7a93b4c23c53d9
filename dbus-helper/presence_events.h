// SPDX-License-Identifier: GPL-2.0-or-later
// How the presence monitor merges what it learns into the module's state, apart from
// where it learns it: the start-up search (two passes of 20 attempts 3 s apart), then
// the udev events, one search per event in the order of the events, an arrival's 2 s
// pause holding the next ones back, and the checks the daemon asks for. The searches,
// the timers and everything said to the bus and to the MBIM helper go through
// PresencePort; presence_monitor.* is the port of the running daemon (sysfs, udev, the
// main loop's timers, the bus, queue 0).
//
// Main loop only.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class ModuleState { absent, normal, bootloader, download };

// "absent", "normal", "bootloader", "download": the values of moduleState.
std::string_view module_state_text(ModuleState state);

// The two timers of the merging.
enum class PresenceTimer {
    retry,    // the pause between two attempts of the start-up search
    arrival,  // the pause after an arrival, before its signal and the next event
};

inline constexpr int kPresencePassCount = 2;
inline constexpr int kPresenceAttemptsPerPass = 20;
inline constexpr std::chrono::milliseconds kPresenceRetryPause{3000};
// The module's ports need a moment to settle before clients act on its arrival.
inline constexpr std::chrono::milliseconds kPresenceArrivalDelay{2000};
// Events waiting for their search; a module's arrival brings a handful. A burst beyond
// this is dropped: the searches of the events kept see the module as it is after it.
inline constexpr std::size_t kPresenceMaxWaitingEvents = 64;

// What the merging needs of the world, and what it tells it.
class PresencePort {
  public:
    virtual ~PresencePort() = default;
    // A search for the module: the catalogue row it was found by, nullopt when none.
    virtual std::optional<std::size_t> search() = 0;
    // The state a module found by `row` is in (its row's mode).
    virtual ModuleState state_of_row(std::size_t row) = 0;
    // The name of `row` for the log ("ERROR" for a row not known).
    virtual std::string row_name(std::optional<std::size_t> row) = 0;
    // `timer` calls back (PresenceEvents::timer_fired) after `after`, replacing a run
    // of it under way; cancel_timer drops it.
    virtual void start_timer(PresenceTimer timer, std::chrono::milliseconds after) = 0;
    virtual void cancel_timer(PresenceTimer timer) = 0;
    // The start-up search is over: the udev events are followed from now on (`row`: the
    // row the module was found by, if it was).
    virtual void start_monitor(std::optional<std::size_t> row) = 0;
    // The module was found by `row` (the property moduleRow).
    virtual void row_found(std::size_t row) = 0;
    // The state changed (the property moduleState, then every listener).
    virtual void state_changed(ModuleState state) = 0;
    // Control message 0x0001 for `row`: open the MBIM port.
    virtual void open_mbim_port(std::size_t row) = 0;
    // Control messages without payload to the MBIM helper (0x0002, 0x0010).
    virtual void send_control(int cid) = 0;
    // Whether the object is on the bus, for the signals.
    virtual bool on_bus() = 0;
    // The signal cellularState with `text` (logged and left out when not on the bus).
    virtual void cellular_state(const char *text) = 0;
};

class PresenceEvents {
  public:
    explicit PresenceEvents(PresencePort &port) : port_(port) {}
    PresenceEvents(const PresenceEvents &) = delete;
    PresenceEvents &operator=(const PresenceEvents &) = delete;

    // The start-up search begins (its first attempt now).
    void start() { attempt(); }

    ModuleState state() const { return state_; }
    std::optional<std::size_t> row() const { return row_; }

    // A search now, after the events already waiting (after the start-up search when
    // that still runs). `done` gets the state it leaves.
    void check(std::function<void(ModuleState)> done);

    // A udev event (its action: "add", "remove", ...) waits for its search; pump()
    // runs the searches due.
    void queue_event(std::string_view name);
    void pump();

    // The timer started through the port ran out.
    void timer_fired(PresenceTimer timer);

    // Control messages 1 and 16 again for a module at work; nothing otherwise.
    void announce_again();

  private:
    enum class Action { add, remove, check, other };
    struct Event {
        Action action;
        std::string name;                                    // the udev action
        std::vector<std::function<void(ModuleState)>> done;  // a check's askers
    };
    static Action action_of(std::string_view name);

    void set_row(std::size_t row);
    void set_state(ModuleState next);
    void attempt();
    void on_retry();
    void arrive_at_start(std::size_t row);
    void start_monitor();
    void handle(Event event, std::optional<std::size_t> row);
    void on_arrival_settled();
    void mode_found(std::size_t row);
    bool found_on_add(std::optional<std::size_t> row);
    void missing_on_remove(std::optional<std::size_t> row);

    PresencePort &port_;
    ModuleState state_ = ModuleState::absent;
    std::optional<std::size_t> row_;

    // The start-up search.
    int pass_ = 0;
    int attempt_ = 0;

    // The events waiting for their search.
    std::deque<Event> events_;
    bool ready_ = false;  // the start-up search is over
    bool busy_ = false;   // the pause after an arrival is under way
    bool pumping_ = false;
};
