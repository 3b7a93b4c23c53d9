// SPDX-License-Identifier: GPL-2.0-or-later
// The limit of the log lines a caller can cause: one a minute, the rest counted.
#include <gtest/gtest.h>

#include <chrono>

#include "rate_limit.h"

namespace {

using std::chrono::seconds;

struct Step {
    seconds at;          // since the first line
    bool due;            // written
    unsigned held_back;  // the count told with it
};

TEST(RateLimit, OneLineAMinuteWithTheCountOfThoseHeldBack) {
    const Step steps[] = {
        {seconds(0), true, 0},    // the first line is written
        {seconds(1), false, 0},   // held back
        {seconds(59), false, 0},  // held back
        {seconds(60), true, 2},   // a minute after the last one: both counted
        {seconds(61), false, 0},  // the minute runs from the last line written
        {seconds(300), true, 1},  // after a quiet spell: the one held back
        {seconds(400), true, 0},  // nothing held back since
    };
    quil::RateLimit limit;
    auto start = quil::RateLimit::Clock::time_point{} + std::chrono::hours(1);
    for (const Step &step : steps) {
        unsigned held_back = 99;
        bool due = limit.due(&held_back, start + step.at);
        EXPECT_EQ(due, step.due) << "at " << step.at.count() << " s";
        if (step.due)
            EXPECT_EQ(held_back, step.held_back) << "at " << step.at.count() << " s";
        else
            EXPECT_EQ(held_back, 99u) << "untouched when held back";
    }
}

}  // namespace
