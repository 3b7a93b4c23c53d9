// SPDX-License-Identifier: GPL-2.0-or-later
// The AT port's line without a port: each case drives it through a script of events and
// compares what it asked of the port and what each command's caller got.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "at_line.h"

namespace {

using Clock = std::chrono::steady_clock;

// Records the line's requests, one word each, and answers them as the script says.
class FakePort final : public AtLineActions {
  public:
    // Returns the test's fixed clock, which the script never advances; every deadline in the
    // script is an offset from it. So "send" gives now + 10 s, and "send-late" gives now − 1 ms,
    // which the line sees as already expired.
    Clock::time_point now() const override { return clock; }
    // Each search is noted as "find" and uses up one scripted result. When none is queued the
    // module is found, so "nofind" makes just the next search fail, and the one after it succeeds.
    bool find_port() override {
        note("find");
        return pop(finds);
    }
    void log_turn() override {}
    bool port_open() const override { return open; }
    // The result is stored in open so that port_open() agrees with it. A queued "noopen" fails one
    // open only.
    bool open_port() override {
        note("open");
        open = pop(opens);
        return open;
    }
    // Clearing open makes the next command show whether the line only reopens ("open") or searches
    // first ("find open").
    void close_port() override {
        note("close");
        open = false;
    }
    // The expected strings end in "||||", which stands for the four line-end characters the line
    // wrote after the command text.
    void write(std::string_view text) override {
        // The line ends are the line's: shown as "|".
        std::string shown(text);
        for (char &c : shown) {
            if (c == '\r' || c == '\n')
                c = '|';
        }
        note("write:" + shown);
    }
    void start_reading() override { note("read"); }
    // std::exchange hands over the text of the last "read" event and leaves read empty. Each read
    // text is therefore delivered to one exchange only, and an exchange with no "read" before it
    // gets nullopt.
    std::optional<std::string> end_exchange() override { return std::exchange(read, {}); }
    // Only the delay is noted. Every case expects "timer:5000" before each write, which is the 5 s
    // wait for an answer.
    void start_timer(std::chrono::milliseconds after) override {
        note("timer:" + std::to_string(after.count()));
    }
    void cancel_timer() override {}
    void exchange_over() override { note("over"); }

    // Every request in call order, separated by single spaces; compared whole with Case::actions.
    std::string actions;
    // Entries of the form "CMD=ANSWER", appended by send()'s completion in the order the callers
    // were answered.
    std::string answers;
    Clock::time_point clock{};
    std::deque<bool> finds;  // results of the coming searches (then: found)
    std::deque<bool> opens;  // results of the coming opens (then: opened)
    bool open = false;
    std::optional<std::string> read;

    // The first word gets no leading space, so the string can match the expected text exactly.
    void note(const std::string &word) { actions += (actions.empty() ? "" : " ") + word; }

  private:
    // An empty queue means success, so a case only needs to list the failures it wants.
    static bool pop(std::deque<bool> &results) {
        if (results.empty())
            return true;
        bool result = results.front();
        results.pop_front();
        return result;
    }
};

// One scripted run: its events, then the exact request string and the exact answer string it must
// produce.
struct Case {
    const char *name;
    // Events: "send CMD" (wanted for 10 s), "send-late CMD" (wanted until before now),
    // "send-then CMD NEXT" (its completion sends NEXT), "nofind", "noopen" (the next
    // search or open fails), "read TEXT" (what the port read), "written", "end",
    // "fail" (the port ended or failed), "timeout", "forget".
    std::vector<std::string> script;
    const char *actions;
    const char *answers;  // CMD=ANSWER, "-" for no module
};

// The test also checks that the line is idle at the end of every case, so each script finishes
// with every command answered.
const std::vector<Case> cases = {
    {"an answer",
     {"send AT+A", "written", "read OK", "end"},
     "find open timer:5000 write:AT+A|||| read over",
     "AT+A=OK"},
    {"one at a time, first in first out, the port kept open",
     {"send AT+A", "send AT+B", "written", "read OK", "end", "written", "read ERROR", "end"},
     "find open timer:5000 write:AT+A|||| read over timer:5000 write:AT+B|||| read over",
     "AT+A=OK AT+B=ERROR"},
    {"a silent modem: what came is the answer after 5 s, the port stays open",
     {"send AT+A", "written", "timeout", "send AT+B", "written", "read OK", "end"},
     "find open timer:5000 write:AT+A|||| read over timer:5000 write:AT+B|||| read over",
     "AT+A=Read Error AT+B=OK"},
    {"a partial answer at the time-out",
     {"send AT+A", "written", "read +X: 1", "timeout"},
     "find open timer:5000 write:AT+A|||| read over",
     "AT+A=+X: 1"},
    {"a port that ended is closed and opened again by the next command, not searched",
     {"send AT+A", "written", "fail", "send AT+B", "written", "read OK", "end"},
     "find open timer:5000 write:AT+A|||| read close over open timer:5000 write:AT+B|||| read "
     "over",
     "AT+A=Read Error AT+B=OK"},
    {"a write that fails closes the port",
     {"send AT+A", "fail"},
     "find open timer:5000 write:AT+A|||| close over",
     "AT+A=Read Error"},
    {"no module: nothing is opened, the next command searches again",
     {"nofind", "send AT+A", "send AT+B", "written", "read OK", "end"},
     "find find open timer:5000 write:AT+B|||| read over",
     "AT+A=- AT+B=OK"},
    {"a port that cannot be opened: Read Error, and the module is searched again",
     {"noopen", "send AT+A", "send AT+B", "written", "read OK", "end"},
     "find open find open timer:5000 write:AT+B|||| read over",
     "AT+A=Read Error AT+B=OK"},
    {"a command nobody waits for any more is not written",
     {"send-late AT+A", "send AT+B", "written", "read OK", "end"},
     "find open timer:5000 write:AT+B|||| read over",
     "AT+A=Read Error AT+B=OK"},
    {"a reboot command is written and not waited for",
     {"send at+syscmd reboot", "written", "send AT+B", "written", "read OK", "end"},
     "find open timer:5000 write:at+syscmd reboot|||| over timer:5000 write:AT+B|||| read over",
     "at+syscmd reboot=syscmd do not return AT+B=OK"},
    {"an announcement between commands closes the port and searches again",
     {"send AT+A", "written", "read OK", "end", "forget", "send AT+B", "written", "read OK", "end"},
     "find open timer:5000 write:AT+A|||| read over close find open timer:5000 write:AT+B|||| "
     "read over",
     "AT+A=OK AT+B=OK"},
    {"an announcement during a command closes the port after it",
     {"send AT+A", "written", "forget", "read OK", "end", "send AT+B", "written", "read OK", "end"},
     "find open timer:5000 write:AT+A|||| read close over find open timer:5000 write:AT+B|||| "
     "read over",
     "AT+A=OK AT+B=OK"},
    {"a completion that sends waits behind the commands already in the line",
     {"send-then AT+A AT+C", "send AT+B", "written", "read OK", "end", "written", "read OK", "end",
      "written", "read OK", "end"},
     "find open timer:5000 write:AT+A|||| read over timer:5000 write:AT+B|||| read over "
     "timer:5000 write:AT+C|||| read over",
     "AT+A=OK AT+B=OK AT+C=OK"},
};

class AtLineTest : public ::testing::TestWithParam<Case> {};

// Sends command with the deadline until. The completion records the answer, writing "-" for
// nullopt. If then is set, the completion sends then itself, from inside the callback, with a
// fresh 10 s deadline.
void send(AtLine &line, FakePort &port, const std::string &command, Clock::time_point until,
          std::string then = {}) {
    // line and port are captured by reference, so both must outlive every pending callback. Both
    // live in the test body until all events have run.
    line.send(command, until, [&line, &port, command, then](std::optional<std::string> answer) {
        port.answers += (port.answers.empty() ? "" : " ") + command + "=" +
                        (answer ? *answer : std::string("-"));
        if (!then.empty())
            send(line, port, then, port.clock + std::chrono::seconds(10));
    });
}

TEST_P(AtLineTest, Script) {
    const Case &c = GetParam();
    FakePort port;
    // Starts one hour past the clock's epoch. "send-late" then gives a deadline 1 ms before now.
    port.clock = Clock::time_point(std::chrono::hours(1));
    AtLine line(port);
    for (const std::string &event : c.script) {
        std::istringstream words(event);
        std::string verb;
        words >> verb;
        std::string rest;
        // rest is everything after the verb and the blanks that follow it. For example, "send
        // at+syscmd reboot" keeps "at+syscmd reboot" together with its inner space.
        std::getline(words >> std::ws, rest);
        const auto wanted = port.clock + std::chrono::seconds(10);
        if (verb == "send") {
            send(line, port, rest, wanted);
        } else if (verb == "send-late") {
            send(line, port, rest, port.clock - std::chrono::milliseconds(1));
        } else if (verb == "send-then") {
            // Splits at the first space. For example, "AT+A AT+C" sends AT+A, and its completion
            // then sends AT+C.
            std::size_t space = rest.find(' ');
            send(line, port, rest.substr(0, space), wanted, rest.substr(space + 1));
        } else if (verb == "nofind") {
            port.finds.push_back(false);
        } else if (verb == "noopen") {
            port.opens.push_back(false);
        } else if (verb == "read") {
            port.read = rest;
        } else if (verb == "written") {
            line.written();
        } else if (verb == "end") {
            line.ended(false);
        } else if (verb == "fail") {
            line.ended(true);
        } else if (verb == "timeout") {
            line.timed_out();
        } else if (verb == "forget") {
            line.forget();
        } else {
            FAIL() << "unknown event " << event;
        }
    }
    EXPECT_EQ(port.actions, c.actions);
    EXPECT_EQ(port.answers, c.answers);
    // The line must be idle once the script is done: nothing is left queued or in flight.
    EXPECT_FALSE(line.busy());
}

// Names the cases case_0, case_1 and so on, because Case::name has spaces, which gtest does not
// allow in test names.
INSTANTIATE_TEST_SUITE_P(Cases, AtLineTest, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             return "case_" + std::to_string(info.index);
                         });

}  // namespace
