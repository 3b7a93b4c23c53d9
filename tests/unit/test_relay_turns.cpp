// SPDX-License-Identifier: GPL-2.0-or-later
// Who goes next in the line to the MBIM helper: root first, the other uids in turn, a
// call held back while a late answer may still come for its ids.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay_turns.h"

namespace {

using namespace std::chrono_literals;

// The fields a call needs in these tests: the name checks the order of taking, the ids are matched
// against owed answers, and the sender is matched by drop_sender.
struct FakeCall {
    std::string name;  // "uid.n", what the test expects to see taken
    RequestIds ids;
    std::string sender;
};

// The RelayTurns template reads a call's request ids and sender through these traits.
struct FakeTraits {
    static RequestIds ids(const FakeCall &call) { return call.ids; }
    static std::string_view sender(const FakeCall &call) { return call.sender; }
};

using Turns = RelayTurns<FakeCall, FakeTraits>;

FakeCall call(const std::string &name, int32_t cid = 0x1002, std::string sender = ":1.1") {
    // Every call gets ids {1, cid}. With the defaults, calls share the same ids and sender unless
    // a test sets them.
    return {name, {1, cid}, std::move(sender)};
}

// Takes calls one at a time, each finished before the next is taken (as the line does),
// until none is left or `limit` were taken.
std::vector<std::string> drain(Turns &turns, const OwedAnswers &owed = {}, std::size_t limit = 99) {
    std::vector<std::string> order;
    while (order.size() < limit) {
        // take_next yields the uid and the call. Finishing that uid before the next take keeps one
        // call in flight, as the line does.
        auto next = turns.take_next(owed);
        if (!next)
            break;
        order.push_back(next->second.name);
        turns.finished(next->first);
    }
    return order;
}

TEST(RelayTurns, RootFirstThenTheOtherUidsInTurn) {
    Turns turns(512);
    for (auto name : {"5.a", "5.b", "5.c"})
        turns.admit(5, call(name), std::nullopt);
    turns.admit(6, call("6.a"), std::nullopt);
    turns.admit(7, call("7.a"), std::nullopt);
    turns.admit(0, call("0.a"), std::nullopt);  // came last, served first
    turns.admit(0, call("0.b"), std::nullopt);
    // Root's two calls come first though they were admitted last. Then uids 5, 6 and 7 get one
    // call each per round, so 5.b and 5.c come after 7.a.
    EXPECT_EQ(drain(turns),
              (std::vector<std::string>{"0.a", "0.b", "5.a", "6.a", "7.a", "5.b", "5.c"}));
    EXPECT_EQ(turns.waiting(), 0u);
}

TEST(RelayTurns, RootComingWhileOthersWaitIsNext) {
    Turns turns(512);
    // 8 uids × 30 calls gives 240 calls, under the limit of 512. Root's call, admitted while
    // another uid's call is in flight, is still the next taken once that call finishes.
    for (uid_t uid = 10; uid < 18; ++uid)
        for (int n = 0; n < 30; ++n)
            turns.admit(uid, call(std::to_string(uid)), std::nullopt);
    auto first = turns.take_next({});  // in flight
    ASSERT_TRUE(first);
    turns.admit(0, call("root"), first->first);
    turns.finished(first->first);
    EXPECT_EQ(drain(turns, {}, 1), std::vector<std::string>{"root"});
}

TEST(RelayTurns, AUidWhoseCallIsInFlightWaitsForTheOthersComingMeanwhile) {
    Turns turns(512);
    turns.admit(5, call("5.a"), std::nullopt);
    auto flight = turns.take_next({});
    ASSERT_TRUE(flight);
    // 5.b and 6.a both arrive while 5.a is in flight, so 6.a is taken first.
    turns.admit(5, call("5.b"), uid_t{5});
    turns.admit(6, call("6.a"), uid_t{5});
    turns.finished(5);
    EXPECT_EQ(drain(turns), (std::vector<std::string>{"6.a", "5.b"}));
}

TEST(RelayTurns, ALateAnswerOwedHoldsBackOnlyTheCallsWithItsIds) {
    Turns turns(512);
    OwedAnswers owed;
    auto now = OwedAnswers::Clock::now();
    owed.add({1, 0x1002}, now + 8s);
    turns.admit(0, call("0.cgmr", 0x1002), std::nullopt);
    turns.admit(5, call("5.cgmr", 0x1002), std::nullopt);
    // 5.imei has other ids, yet it waits behind 5.cgmr, since uid 5's calls go in their own order.
    turns.admit(5, call("5.imei", 0x1006), std::nullopt);
    turns.admit(6, call("6.imei", 0x1006), std::nullopt);
    // Root's first call and uid 5's wait; uid 6 goes on.
    EXPECT_EQ(drain(turns, owed), std::vector<std::string>{"6.imei"});
    EXPECT_EQ(owed.next_deadline(), now + 8s);
    // Nothing expires at 7 s. At the 8 s deadline the one owed entry expires, which frees the held
    // calls in turn order: root first, then uid 5's two.
    EXPECT_TRUE(owed.expire(now + 7s).empty());
    EXPECT_EQ(owed.expire(now + 8s).size(), 1u);
    EXPECT_EQ(drain(turns, owed), (std::vector<std::string>{"0.cgmr", "5.cgmr", "5.imei"}));
}

TEST(RelayTurns, ALateAnswerThatCameEndsTheWait) {
    OwedAnswers owed;
    owed.add({1, 0x1002}, OwedAnswers::Clock::now() + 8s);
    // take matches only the same ids, and {2, 0x1002} differs in the first id.
    EXPECT_FALSE(owed.take({2, 0x1002}));
    EXPECT_TRUE(owed.take({1, 0x1002}));
    EXPECT_FALSE(owed.owed({1, 0x1002}));
    EXPECT_FALSE(owed.next_deadline());
}

TEST(RelayTurns, AFullLineRefusesAllButRoot) {
    // The capacity is 3: three non-root admits fit and the fourth is refused. Root's call is
    // admitted beyond the limit, which makes 4 waiting.
    Turns turns(3);
    EXPECT_TRUE(turns.admit(5, call("5.a"), std::nullopt));
    EXPECT_TRUE(turns.admit(6, call("6.a"), std::nullopt));
    EXPECT_TRUE(turns.admit(7, call("7.a"), std::nullopt));
    EXPECT_FALSE(turns.admit(8, call("8.a"), std::nullopt));
    EXPECT_TRUE(turns.admit(0, call("0.a"), std::nullopt));
    EXPECT_EQ(turns.waiting(), 4u);
    EXPECT_EQ(drain(turns), (std::vector<std::string>{"0.a", "5.a", "6.a", "7.a"}));
}

TEST(RelayTurns, ACallerThatLeftHasItsCallsDropped) {
    Turns turns(512);
    turns.admit(5, call("5.a", 0x1002, ":1.7"), std::nullopt);
    turns.admit(5, call("5.b", 0x1002, ":1.8"), std::nullopt);
    turns.admit(6, call("6.a", 0x1002, ":1.7"), std::nullopt);
    turns.admit(0, call("0.a", 0x1002, ":1.7"), std::nullopt);
    // Sender :1.7 has calls under uids 5 and 6 and root, and all three go. Only 5.b, from :1.8, is
    // left.
    EXPECT_EQ(turns.drop_sender(":1.7"), 3u);
    EXPECT_EQ(turns.waiting(), 1u);
    EXPECT_EQ(drain(turns), std::vector<std::string>{"5.b"});
}

}  // namespace
