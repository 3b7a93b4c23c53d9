// SPDX-License-Identifier: GPL-2.0-or-later
// The MBIM link's states without libmbim: each case drives them through a script of
// events and compares what they asked of the port and the state they end in.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include "mbim_link_states.h"

namespace {

// Records each request the states make as one word in actions, in call order, and answers their
// questions from queues the script fills. An empty queue gives a default answer, so a script only
// has to name the answers that differ from it.
class FakeLink final : public MbimLinkActions {
  public:
    // The time is in microseconds: the "wait" event adds its milliseconds times 1000 to now.
    std::int64_t now_us() const override { return now; }
    void start_timer(unsigned ms) override { note("timer:" + std::to_string(ms)); }
    void cancel_timer() override { note("cancel"); }
    // Notes the attempt and keeps the generation it was given. The result is true unless a
    // "nonode" event queued false ahead of it.
    bool make_device(const std::string &port_name, unsigned generation) override {
        note("make:" + port_name);
        last_generation = generation;
        return pop(makes, true);
    }
    // may_start true is noted as "judge" and false as "judge-again". With no verdict queued, the
    // holder is judged open, so the states go on to open the device.
    ProxyVerdict judge_proxy_holder(bool may_start) override {
        note(may_start ? "judge" : "judge-again");
        if (verdicts.empty())
            return ProxyVerdict::open;
        ProxyVerdict verdict = verdicts.front();
        verdicts.pop_front();
        return verdict;
    }
    // Each poll takes one queued answer: "unheld N" queues N trues, and once they are used up
    // every later poll answers false.
    bool proxy_unheld() override { return pop(unheld, false); }
    void drop_made_device() override { note("drop"); }
    // Only the time-out is noted. The expected actions show 30 on a first opening and 5 on a
    // reopening.
    void open_made_device(unsigned timeout_s, unsigned) override {
        note("open:" + std::to_string(timeout_s));
    }
    void link_up() override { note("up"); }
    void release() override { note("release"); }
    void settle_waiting() override { note("settle"); }
    // Always reports that the query went out. Whether it was answered comes from the separate
    // "answer", "answer-other" and "not-ready" events.
    bool query_removal() override {
        note("query");
        return true;
    }
    void reopened() override { note("reopened"); }
    void module_gone() override { note("gone"); }
    void announce_again(const std::string &port_name) override { note("again:" + port_name); }

    // Words joined by single spaces in call order, compared whole with Case::actions at the end of
    // the script.
    std::string actions;
    std::int64_t now = 0;
    unsigned last_generation = 0;
    std::deque<bool> makes;
    std::deque<bool> unheld;
    std::deque<ProxyVerdict> verdicts;

    void note(const std::string &word) { actions += (actions.empty() ? "" : " ") + word; }

  private:
    // Takes the front answer off the queue, or returns otherwise when the queue is empty.
    static bool pop(std::deque<bool> &results, bool otherwise) {
        if (results.empty())
            return otherwise;
        bool result = results.front();
        results.pop_front();
        return result;
    }
};

struct Case {
    const char *name;
    // Events: "announce NAME", "announce-invalid NAME", "removed", "answer" (the removal
    // query's, on the open device), "answer-other" (on another device), "not-ready",
    // "made" / "opened" / "failed" (of the latest attempt), "made-old" / "opened-old" /
    // "failed-old" (of the attempt before it), "opened-other" (another device),
    // "lost", "lost-other", "timer", "wait MS", "nonode" (the next node search finds
    // nothing), "nobody" (the next judge: nobody listened, root's proxy started),
    // "refused" (the next judge refuses), "unheld N" (the next N polls find nobody).
    // "start" clears the actions noted so far.
    std::vector<std::string> script;
    // The expected actions as note joins them, counted from the script's last "start" onward.
    const char *actions;
    // The state the states report once every event has been fed.
    MbimLinkState state;
};

// A port opened and ready, as many scripts begin.
const std::vector<std::string> kReady = {"announce wwan0", "made", "opened"};

// Puts kReady and a "start" before more, so the actions of reaching ready are cleared and only
// those caused by more are compared.
std::vector<std::string> ready_then(std::vector<std::string> more) {
    std::vector<std::string> script = kReady;
    script.push_back("start");
    script.insert(script.end(), more.begin(), more.end());
    return script;
}

// Used to build the 40 "timer" events of the proxy wait.
std::vector<std::string> repeat(const std::string &event, int times) {
    return std::vector<std::string>(static_cast<std::size_t>(times), event);
}

// Joins three event lists in order; used to put the 40 timers between a script's head and tail.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string> &b,
                                const std::vector<std::string> &c) {
    a.insert(a.end(), b.begin(), b.end());
    a.insert(a.end(), c.begin(), c.end());
    return a;
}

// Backoff as traced in these cases: after "lost" the first pause is 500 ms, and each "failed"
// doubles it to 1000, 2000 and 4000, where it stays. A second loss 9999 ms after reopening goes on
// at 1000, while one 10000 ms after it starts again at 500. In the proxy case a started proxy
// drops the device and polls every 50 ms. Two true polls re-arm the timer, and the third (queue
// empty, so false) makes the device again and judges it with may_start false.
const std::vector<Case> cases = {
    {"an announcement opens the port",
     {"announce wwan0", "made", "opened"},
     "make:wwan0 judge open:30 up settle",
     MbimLinkState::ready},
    {"an invalid name opens nothing", {"announce-invalid ../x"}, "", MbimLinkState::closed},
    {"an announcement of a ready port changes nothing", ready_then({"announce wwan1"}), "",
     MbimLinkState::ready},
    {"a lost link is opened again after 500 ms, with the reopening's time-out",
     ready_then({"lost", "timer", "made", "opened"}),
     "release timer:500 settle make:wwan0 judge open:5 up settle reopened", MbimLinkState::ready},
    {"the reopening's pause doubles up to 4 s",
     ready_then({"lost", "timer", "failed", "timer", "failed", "timer", "failed", "timer", "failed",
                 "timer", "made", "opened"}),
     "release timer:500 settle make:wwan0 timer:1000 settle make:wwan0 timer:2000 settle "
     "make:wwan0 timer:4000 settle make:wwan0 timer:4000 settle make:wwan0 judge open:5 up "
     "settle reopened",
     MbimLinkState::ready},
    {"a link lost again soon goes on with the backoff",
     ready_then({"lost", "timer", "made", "opened", "wait 9999", "lost"}),
     "release timer:500 settle make:wwan0 judge open:5 up settle reopened release timer:1000 "
     "settle",
     MbimLinkState::waiting},
    {"a link that stayed up 10 s starts the backoff again",
     ready_then({"lost", "timer", "made", "opened", "wait 10000", "lost"}),
     "release timer:500 settle make:wwan0 judge open:5 up settle reopened release timer:500 "
     "settle",
     MbimLinkState::waiting},
    {"no device node: the attempt fails and is tried again",
     {"nonode", "announce wwan0", "timer", "made", "opened"},
     "make:wwan0 timer:500 settle make:wwan0 judge open:5 up settle reopened",
     MbimLinkState::ready},
    {"the loss of another device is not this link's", ready_then({"lost-other"}), "",
     MbimLinkState::ready},
    {"a proxy started by the helper is waited for, then judged again",
     {"nobody", "unheld 2", "announce wwan0", "made", "timer", "timer", "timer", "made", "opened"},
     "make:wwan0 judge drop timer:50 timer:50 timer:50 make:wwan0 judge-again open:30 up settle",
     MbimLinkState::ready},
    {"the wait for the proxy ends after 40 polls",
     concat({"nobody", "unheld 40", "announce wwan0", "made"}, repeat("timer", 40),
            {"start", "refused", "made"}),
     "judge-again drop timer:500 settle", MbimLinkState::waiting},
    {"a refused holder keeps the port closed until the next attempt",
     {"refused", "announce wwan0", "made", "timer", "made", "opened"},
     "make:wwan0 judge drop timer:500 settle make:wwan0 judge open:5 up settle reopened",
     MbimLinkState::ready},
    {"a removal of a ready port asks once more and tears down on the answer",
     ready_then({"removed", "answer"}), "query gone release", MbimLinkState::closed},
    {"a removal's answer from another device is ignored", ready_then({"removed", "answer-other"}),
     "query", MbimLinkState::ready},
    {"a removal whose query never went out tears nothing down",
     ready_then({"removed", "not-ready", "answer"}), "query", MbimLinkState::ready},
    {"a loss during a removal ends it", ready_then({"removed", "lost", "timer"}),
     "query gone release", MbimLinkState::closed},
    {"an announcement during a removal opens the port again after it",
     ready_then({"removed", "announce wwan1", "answer"}), "query gone release again:wwan1",
     MbimLinkState::closed},
    {"a removal while opening stops the attempts; their late results are dropped",
     {"announce wwan0", "start", "removed", "made-old", "opened-old", "failed-old"},
     "gone release drop",
     MbimLinkState::closed},
    {"a removal while waiting to reopen stops the timer", ready_then({"lost", "removed", "timer"}),
     "release timer:500 settle cancel gone release", MbimLinkState::closed},
    {"a removal with no port open still asks", {"removed"}, "query", MbimLinkState::closed},
    {"a device replaced while opening is dropped",
     {"announce wwan0", "made", "start", "opened-other"},
     "",
     MbimLinkState::opening},
    {"a newer announcement replaces an attempt in flight",
     {"announce wwan0", "removed", "announce wwan1", "start", "made-old", "made", "opened"},
     "drop judge open:30 up settle",
     MbimLinkState::ready},
};

class MbimLinkStatesTest : public ::testing::TestWithParam<Case> {};

TEST_P(MbimLinkStatesTest, Script) {
    const Case &c = GetParam();
    FakeLink link;
    // A fresh fake and fresh states for each case, so no queued answer, timer note or generation
    // carries over.
    MbimLinkStates states(link);
    for (const std::string &event : c.script) {
        std::istringstream words(event);
        std::string verb;
        std::string arg;
        words >> verb >> arg;
        // Read before each event, so "made", "opened" and "failed" carry the newest attempt's
        // generation, and the "-old" forms carry the one before it, whose late results the cases
        // expect dropped.
        const unsigned latest = states.generation();
        if (verb == "start") {
            link.actions.clear();
        } else if (verb == "announce") {
            states.announced(arg, true);
        } else if (verb == "announce-invalid") {
            states.announced(arg, false);
        } else if (verb == "removed") {
            states.removed();
        } else if (verb == "answer") {
            states.removal_answered(true);
        } else if (verb == "answer-other") {
            states.removal_answered(false);
        } else if (verb == "not-ready") {
            states.removal_not_ready();
        } else if (verb == "made") {
            states.device_made(latest);
        } else if (verb == "made-old") {
            states.device_made(latest - 1);
        } else if (verb == "opened") {
            states.device_opened(latest, true);
        } else if (verb == "opened-old") {
            states.device_opened(latest - 1, true);
        } else if (verb == "opened-other") {
            states.device_opened(latest, false);
        } else if (verb == "failed") {
            states.attempt_failed(latest);
        } else if (verb == "failed-old") {
            states.attempt_failed(latest - 1);
        } else if (verb == "lost") {
            states.link_lost(true, "test");
        } else if (verb == "lost-other") {
            states.link_lost(false, "test");
        } else if (verb == "timer") {
            states.timer_fired();
        } else if (verb == "wait") {
            // now is in microseconds, so "wait 10000" moves it by 10 s, the uptime at which the
            // backoff above starts over.
            link.now += std::stoll(arg) * 1000;
        } else if (verb == "nonode") {
            link.makes.push_back(false);
        } else if (verb == "nobody") {
            link.verdicts.push_back(ProxyVerdict::started);
        } else if (verb == "refused") {
            link.verdicts.push_back(ProxyVerdict::refused);
        } else if (verb == "unheld") {
            // Queues N true answers for proxy_unheld, taken one per poll.
            for (int n = std::stoi(arg); n > 0; --n)
                link.unheld.push_back(true);
        } else {
            // FAIL returns from the test body, so a misspelt event ends the case as a failure
            // instead of being passed over.
            FAIL() << "unknown event " << event;
        }
    }
    // The case's prose name labels any mismatch, since the generated test names carry only an
    // index.
    EXPECT_EQ(link.actions, c.actions) << c.name;
    EXPECT_EQ(states.state(), c.state) << c.name;
}

// Named by index because gtest parameter names may hold only letters, digits and underscores,
// which the prose names do not fit.
INSTANTIATE_TEST_SUITE_P(Cases, MbimLinkStatesTest, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             return "case_" + std::to_string(info.index);
                         });

// The reopening's pauses: 500 ms doubling to 4 s.
TEST(MbimReopenDelay, Backoff) {
    // Attempt 3 reaches 4000 and attempts 4 and 5 stay there, so the cap holds rather than a
    // further doubling.
    const unsigned expected[] = {500, 1000, 2000, 4000, 4000, 4000};
    for (unsigned attempt = 0; attempt < std::size(expected); ++attempt)
        EXPECT_EQ(quil_mbim_reopen_delay_ms(attempt), expected[attempt]) << attempt;
}

}  // namespace
