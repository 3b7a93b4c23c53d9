// SPDX-License-Identifier: GPL-2.0-or-later
// How the presence monitor merges the start-up search, the udev events, the arrival's
// pause and the daemon's checks into the module's state and what it tells: a table of
// event sequences and the actions they must cause, in order.
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "helper_queue.h"
#include "presence_events.h"

namespace {

// Catalogue rows of the fake: 0 at work, 1 in its bootloader, 2 in download mode.
constexpr std::size_t kNormal = 0;
// Indexes into the fake's catalogue; state_of_row turns them into states, and the steps' find:
// words choose among them.
constexpr std::size_t kBoot = 1;
constexpr std::size_t kDownload = 2;

// Notes each request as one string in actions, in call order, and answers search and on_bus from
// fields the steps set between events.
class FakePort : public PresencePort {
  public:
    // nullopt makes a search find nothing; a find: step sets this before the event that searches.
    std::optional<std::size_t> found;  // what a search finds now
    bool bus = true;
    std::vector<std::string> actions;
    // The running timers with their delays. A fire: step checks that its timer is here, and
    // cancel_timer removes it.
    std::map<PresenceTimer, std::chrono::milliseconds> timers;

    std::optional<std::size_t> search() override {
        actions.push_back("search");
        return found;
    }
    // Any row other than kBoot and kDownload counts as normal.
    ModuleState state_of_row(std::size_t row) override {
        return row == kBoot       ? ModuleState::bootloader
               : row == kDownload ? ModuleState::download
                                  : ModuleState::normal;
    }
    std::string row_name(std::optional<std::size_t> row) override {
        return row ? "row" + std::to_string(*row) : "ERROR";
    }
    // PresenceTimer::arrival is noted as "pause" and the delay in milliseconds, e.g. "retry 3000"
    // or "pause 2000".
    void start_timer(PresenceTimer timer, std::chrono::milliseconds after) override {
        actions.push_back(std::string(timer == PresenceTimer::retry ? "retry " : "pause ") +
                          std::to_string(after.count()));
        timers[timer] = after;
    }
    void cancel_timer(PresenceTimer timer) override { timers.erase(timer); }
    void start_monitor(std::optional<std::size_t>) override { actions.push_back("monitor"); }
    void row_found(std::size_t row) override { actions.push_back("row " + std::to_string(row)); }
    void state_changed(ModuleState state) override {
        actions.push_back("state " + std::string(module_state_text(state)));
    }
    // Noted with the hex string the expected actions use, followed by the row.
    void open_mbim_port(std::size_t row) override {
        actions.push_back("0x0001 " + std::to_string(row));
    }
    // Any other control id is noted as "control?", so an unexpected message fails the comparison.
    void send_control(int cid) override {
        actions.push_back(cid == CONTROL_MBIM_PORT_REMOVED        ? "0x0002"
                          : cid == CONTROL_SUBSCRIBER_READY_QUERY ? "0x0010"
                                                                  : "control?");
    }
    bool on_bus() override { return bus; }
    // Off the bus it notes a placeholder in place of the text. In the off-bus case the expected
    // actions hold no cellular line at all.
    void cellular_state(const char *text) override {
        actions.push_back(std::string("cellular ") + (bus ? text : "(not on the bus)"));
    }
};

// A step: "start", "find:none|normal|boot|download", "bus:off", "udev:ACTION" (queued),
// "pump", "fire:retry|pause" (the timer must be running), "check", "announce",
// "clear" (forgets the actions so far).
struct PresenceCase {
    const char *name;
    std::vector<std::string> steps;
    std::vector<std::string> expected;
    ModuleState final_state;
};

// Runs the steps in order. The port's fields change between events, so each search sees the find:
// set last.
void run_steps(const PresenceCase &c, FakePort &port, PresenceEvents &events) {
    for (const std::string &step : c.steps) {
        if (step == "start") {
            events.start();
        } else if (step.starts_with("find:")) {
            std::string what = step.substr(5);
            port.found = what == "none"       ? std::nullopt
                         : what == "boot"     ? std::optional<std::size_t>(kBoot)
                         : what == "download" ? std::optional<std::size_t>(kDownload)
                                              : std::optional<std::size_t>(kNormal);
        } else if (step == "bus:off") {
            port.bus = false;
        } else if (step.starts_with("udev:")) {
            events.queue_event(step.substr(5));
        } else if (step == "pump") {
            events.pump();
        } else if (step.starts_with("fire:")) {
            PresenceTimer timer =
                step == "fire:retry" ? PresenceTimer::retry : PresenceTimer::arrival;
            // ASSERT returns from run_steps only; the test body then compares what was noted so
            // far and reports that mismatch as well.
            ASSERT_EQ(port.timers.count(timer), 1u) << c.name << ": " << step << " not running";
            // Erased before timer_fired, so a timer the events start again while handling it is
            // recorded as running anew.
            port.timers.erase(timer);
            events.timer_fired(timer);
        } else if (step == "check") {
            // The reply is noted as "checked STATE", which places it among the other actions. In
            // the pause case, the second check's reply comes only after fire:pause.
            events.check([&port](ModuleState state) {
                port.actions.push_back("checked " + std::string(module_state_text(state)));
            });
        } else if (step == "announce") {
            events.announce_again();
        } else if (step == "clear") {
            port.actions.clear();
        } else {
            FAIL() << "unknown step " << step;
        }
    }
}

// A failing case is named by its text.
void PrintTo(const PresenceCase &c, std::ostream *os) {
    *os << c.name;
}

class PresenceTable : public ::testing::TestWithParam<PresenceCase> {};

// A fresh port and monitor for each case, so no timer or queued event carries over.
TEST_P(PresenceTable, ActionsInOrder) {
    const PresenceCase &c = GetParam();
    FakePort port;
    PresenceEvents events(port);
    run_steps(c, port, events);
    EXPECT_EQ(port.actions, c.expected) << c.name;
    EXPECT_EQ(events.state(), c.final_state) << c.name;
}

// The start-up search of a module that never comes: 40 attempts 3 s apart.
std::vector<std::string> all_attempts_fail() {
    std::vector<std::string> steps = {"find:none", "start"};
    // start makes the first search and each fire:retry the next. The last of these fires finds the
    // attempts spent and only starts the monitor, giving 40 searches in all.
    for (int i = 0; i < kPresencePassCount * kPresenceAttemptsPerPass; ++i)
        steps.push_back("fire:retry");
    return steps;
}

// With the module found on the first search of a later pass, 0x0010 is sent again, while a find on
// the second search of a pass sends none. After an arrival, the 2000 ms pause holds later udev
// events and checks until fire:pause. Off the bus there is no pause, so the queued remove runs at
// once. Two like removals queued together give one search, and change and bind give none.
const PresenceCase kCases[] = {
    {"found at once at work: row, state, port, ready query, existed, monitor",
     {"find:normal", "start"},
     {"search", "row 0", "state normal", "0x0001 0", "0x0010",
      "cellular [ModemState]cellular existed!", "monitor"},
     ModuleState::normal},
    {"found at once in its bootloader: no MBIM messages",
     {"find:boot", "start"},
     {"search", "row 1", "state bootloader", "cellular [ModemState]cellular existed!", "monitor"},
     ModuleState::bootloader},
    {"found on the second attempt: the port is opened, no ready query",
     {"find:none", "start", "find:normal", "fire:retry"},
     {"search", "retry 3000", "search", "row 0", "state normal", "0x0001 0",
      "cellular [ModemState]cellular existed!", "monitor"},
     ModuleState::normal},
    {"found on the first attempt of the second pass: the ready query is sent again",
     [] {
         // Fires every retry of the first pass but its last, then clears. Only the actions of the
         // next fire, the first search of the second pass, are compared.
         std::vector<std::string> steps = {"find:none", "start"};
         for (int i = 1; i < kPresenceAttemptsPerPass; ++i)
             steps.push_back("fire:retry");
         steps.insert(steps.end(), {"clear", "find:normal", "fire:retry"});
         return steps;
     }(),
     {"search", "row 0", "state normal", "0x0001 0", "0x0010",
      "cellular [ModemState]cellular existed!", "monitor"},
     ModuleState::normal},
    {"never found: 40 searches, then the monitor alone", all_attempts_fail(),
     [] {
         // Each failed search is followed by a 3000 ms retry, and the monitor starts only once,
         // after the last.
         std::vector<std::string> expected;
         for (int i = 0; i < kPresencePassCount * kPresenceAttemptsPerPass; ++i)
             expected.insert(expected.end(), {"search", "retry 3000"});
         expected.push_back("monitor");
         return expected;
     }(),
     ModuleState::absent},
    {"events during the start-up search wait for its end",
     {"find:none", "start", "udev:add", "pump", "find:normal", "fire:retry"},
     {"search", "retry 3000", "search", "row 0", "state normal", "0x0001 0",
      "cellular [ModemState]cellular existed!", "monitor", "search", "row 0"},
     ModuleState::normal},
    {"arrival after start-up: state at once, the signal after the 2 s pause",
     [] {
         // Exhausts the start-up search first, so the udev add is handled as an arrival after
         // start-up.
         std::vector<std::string> steps = all_attempts_fail();
         steps.insert(steps.end(), {"clear", "find:normal", "udev:add", "pump", "fire:pause"});
         return steps;
     }(),
     {"search", "row 0", "state normal", "0x0001 0", "pause 2000",
      "cellular [ModemState]cellular existed!"},
     ModuleState::normal},
    {"the arrival's pause holds the next event back until it ends",
     [] {
         std::vector<std::string> steps = all_attempts_fail();
         // The remove is queued and pumped during the pause, but its search runs only once
         // fire:pause ends it.
         steps.insert(steps.end(), {"clear", "find:normal", "udev:add", "pump", "udev:remove",
                                    "find:none", "pump", "fire:pause"});
         return steps;
     }(),
     {"search", "row 0", "state normal", "0x0001 0", "pause 2000",
      "cellular [ModemState]cellular existed!", "search", "state absent",
      "cellular [ModemState]cellular missing!", "0x0002"},
     ModuleState::absent},
    {"a removal: state, missing, port removed",
     {"find:normal", "start", "clear", "find:none", "udev:remove", "pump"},
     {"search", "state absent", "cellular [ModemState]cellular missing!", "0x0002"},
     ModuleState::absent},
    {"a removal of nothing present tells nothing",
     [] {
         // With nothing ever found, a removal searches and finds the module still absent, so
         // nothing is told.
         std::vector<std::string> steps = all_attempts_fail();
         steps.insert(steps.end(), {"clear", "udev:remove", "pump"});
         return steps;
     }(),
     {"search"},
     ModuleState::absent},
    {"a removal whose search still finds it in another mode: the mode changes",
     {"find:normal", "start", "clear", "find:boot", "udev:remove", "pump"},
     {"search", "row 1", "state bootloader"},
     ModuleState::bootloader},
    {"an add while present in another mode: the new mode, back at work opens the port",
     {"find:boot", "start", "clear", "find:normal", "udev:add", "pump"},
     {"search", "row 0", "state normal", "0x0001 0"},
     ModuleState::normal},
    {"an add whose search finds nothing changes nothing",
     {"find:normal", "start", "clear", "find:none", "udev:add", "pump"},
     {"search"},
     ModuleState::normal},
    {"repeated like events merge; other actions are passed over without a search",
     {"find:normal", "start", "clear", "find:none", "udev:remove", "udev:remove", "udev:change",
      "udev:change", "udev:bind", "pump"},
     {"search", "state absent", "cellular [ModemState]cellular missing!", "0x0002"},
     ModuleState::absent},
    {"an arrival not on the bus: no pause, no signal, the next event goes on",
     [] {
         // Off the bus no pause is started, so the remove queued behind the add is handled in the
         // same pump.
         std::vector<std::string> steps = all_attempts_fail();
         steps.insert(steps.end(),
                      {"clear", "bus:off", "find:download", "udev:add", "udev:remove", "pump"});
         return steps;
     }(),
     {"search", "row 2", "state download", "search", "row 2"},
     ModuleState::download},
    {"a check that finds the module arrives it; one asked during the pause waits for it",
     [] {
         // The first check finds the module and starts the pause; the second is answered only
         // after fire:pause.
         std::vector<std::string> steps = all_attempts_fail();
         steps.insert(steps.end(), {"clear", "find:normal", "check", "check", "fire:pause"});
         return steps;
     }(),
     {"search", "row 0", "state normal", "0x0001 0", "pause 2000", "checked normal",
      "cellular [ModemState]cellular existed!", "search", "row 0", "checked normal"},
     ModuleState::normal},
    {"an event after a removal's search sees the module as it is when it runs",
     {"find:normal", "start", "clear", "find:none", "udev:remove", "find:normal", "udev:add",
      "pump"},
     {"search", "row 0", "search", "row 0"},
     ModuleState::normal},
    {"a check that finds nothing where a module was: removed",
     {"find:normal", "start", "clear", "find:none", "check"},
     {"search", "state absent", "cellular [ModemState]cellular missing!", "0x0002",
      "checked absent"},
     ModuleState::absent},
    {"announce again: port and ready query for a module at work only",
     {"find:boot", "start", "clear", "announce", "find:normal", "udev:add", "pump", "announce"},
     {"search", "row 0", "state normal", "0x0001 0", "0x0001 0", "0x0010"},
     ModuleState::normal},
};

// Without a name generator, gtest numbers the cases and prints each parameter through PrintTo,
// that is, by its name.
INSTANTIATE_TEST_SUITE_P(Cases, PresenceTable, ::testing::ValuesIn(kCases));

}  // namespace
