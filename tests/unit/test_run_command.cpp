// SPDX-License-Identifier: GPL-2.0-or-later
// The tools the daemons run: the time limit that stops one that hangs, and the grep and
// awk steps of the shell pipelines they once ran.
#include <gtest/gtest.h>

#include <glib.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loop_child.h"
#include "run_command.h"

namespace {

using namespace std::chrono_literals;

TEST(RunArgv, OutputAndStatusOfAToolThatEnds) {
    std::string out;
    int status = quil::run_argv({"printf", "a b\\nc\\n"}, &out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(out, "a b\nc\n");
    // Standard error is no part of the output.
    status = quil::run_argv({"sh", "-c", "echo out; echo err >&2; exit 3"}, &out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
    EXPECT_EQ(out, "out\n");
}

// A tool that hangs, or leaves a child behind that keeps its output open, is stopped
// at the limit with everything it started, and counts as having printed nothing.
TEST(RunArgv, HangingToolStoppedAtItsLimit) {
    for (const char *script : {"echo partial; sleep 30", "(sleep 30; echo late) & echo early"}) {
        SCOPED_TRACE(script);
        std::string out = "left from before";
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(quil::run_argv({"sh", "-c", script}, &out, 300ms), -1);
        auto took = std::chrono::steady_clock::now() - started;
        EXPECT_GE(took, 290ms);
        EXPECT_LT(took, 2s);
        EXPECT_EQ(out, "");
    }
}

TEST(RunArgv, MissingToolPrintsNothing) {
    std::string out = "x";
    EXPECT_EQ(quil::run_argv({"quil-no-such-tool"}, &out), -1);
    EXPECT_EQ(out, "");
}

// The runs watched from the main loop report back to it, in full: the status and the
// output, or -1 and nothing for one stopped at its own limit (a child of its own that
// keeps the pipe open does not hold it up).
TEST(RunArgv, WatchedFromTheLoopWithALimitOfItsOwn) {
    struct Got {
        int status = 0;
        std::string out = "unset";
    };
    auto run = [](std::vector<std::string> argv, std::chrono::milliseconds limit) {
        std::optional<Got> got;
        quil::run_argv_async(std::move(argv), limit, [&got](int status, std::string out) {
            got = Got{status, std::move(out)};
        });
        while (!got)
            g_main_context_iteration(nullptr, TRUE);
        return *got;
    };
    Got ended = run({"sh", "-c", "echo Rebooting; exit 1"}, 2s);
    EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 1);
    EXPECT_EQ(ended.out, "Rebooting\n");
    Got stopped = run({"sh", "-c", "echo waiting; sleep 30"}, 200ms);
    EXPECT_EQ(stopped.status, -1);
    EXPECT_EQ(stopped.out, "");
    Got missing = run({"quil-no-such-tool"}, 2s);
    EXPECT_EQ(missing.status, -1);
    EXPECT_EQ(missing.out, "");
}

// A child that writes nothing for its stall limit is stopped (SIGTERM to its group, and
// SIGKILL once the grace has passed for one that ignores it); one that writes goes on.
TEST(LoopChild, StallLimitStopsOnlyASilentChild) {
    struct Ended {
        int status = 0;
        bool stalled = false;
        std::string out;
    };
    auto run = [](std::string script) {
        quil::ChildSpec spec;
        spec.argv = {"sh", "-c", std::move(script)};
        spec.output_pipe = true;
        spec.stall_limit = 300ms;
        spec.stop_grace = 200ms;
        std::optional<int> status;
        std::string out;
        std::unique_ptr<quil::LoopChild> child = quil::LoopChild::start(
            spec, nullptr, [&out](std::string_view chunk) { out.append(chunk); },
            [&status](int ended) { status = ended; });
        EXPECT_TRUE(child);
        while (!status)
            g_main_context_iteration(nullptr, TRUE);
        return Ended{*status, child->stalled(), out};
    };
    Ended talking = run("for i in 1 2 3 4 5; do echo $i; sleep 0.1; done");
    EXPECT_FALSE(talking.stalled);
    EXPECT_TRUE(WIFEXITED(talking.status) && WEXITSTATUS(talking.status) == 0);
    EXPECT_EQ(talking.out, "1\n2\n3\n4\n5\n");
    Ended silent = run("echo start; exec sleep 30");
    EXPECT_TRUE(silent.stalled);
    EXPECT_TRUE(WIFSIGNALED(silent.status) && WTERMSIG(silent.status) == SIGTERM);
    Ended stubborn = run("trap '' TERM; echo start; while :; do sleep 0.05; done");
    EXPECT_TRUE(stubborn.stalled);
    EXPECT_TRUE(WIFSIGNALED(stubborn.status) && WTERMSIG(stubborn.status) == SIGKILL);
}

constexpr std::string_view kListing =
    "Bus 001 Device 002: ID 3f1e:0a12 Quillon KT300-WW-00\n"
    "Bus 001 Device 003: ID 05c6:9008 Qualcomm QDL mode\n"
    "short line\n"
    "Bus 002 Device 001: ID 1d6b:0003 Linux Foundation 3.0 root hub";

TEST(PipelineSteps, GrepAwkAndLastLine) {
    EXPECT_EQ(quil::lines_with(kListing, "Quillon"),
              "Bus 001 Device 002: ID 3f1e:0a12 Quillon KT300-WW-00\n");
    // The last line has no line end; grep gives it one.
    EXPECT_EQ(quil::lines_with(kListing, "root hub"),
              "Bus 002 Device 001: ID 1d6b:0003 Linux Foundation 3.0 root hub\n");
    EXPECT_EQ(quil::lines_with(kListing, "nothing like it"), "");
    EXPECT_EQ(quil::field_of_lines(kListing, 6), "3f1e:0a12\n05c6:9008\n\n1d6b:0003\n");
    EXPECT_EQ(quil::field_of_lines("  a\t b  c\n", 2), "b\n");
    EXPECT_EQ(quil::field_of_lines("", 1), "");
    EXPECT_EQ(quil::last_line("/dev/ttyUSB1\n/dev/ttyUSB10\n"), "/dev/ttyUSB10");
    EXPECT_EQ(quil::last_line("one"), "one");
    EXPECT_EQ(quil::last_line(""), "");
}

}  // namespace
