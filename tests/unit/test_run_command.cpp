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

// What a run watched from the loop reported.
struct Got {
    int status = 0;
    std::string out = "unset";
};

Got run(quil::ChildSpec spec, std::chrono::milliseconds limit) {
    std::optional<Got> got;
    quil::run_argv_async(std::move(spec), limit, [&got](int status, std::string out) {
        got = Got{status, std::move(out)};
    });
    while (!got)
        g_main_context_iteration(nullptr, TRUE);
    return *got;
}

Got run(std::vector<std::string> argv, std::chrono::milliseconds limit) {
    quil::ChildSpec spec;
    spec.argv = std::move(argv);
    return run(std::move(spec), limit);
}

// The runs watched from the main loop report back to it, in full: the status and the
// standard output (never standard error), or -1 and nothing for a tool that is missing.
TEST(RunArgv, OutputAndStatusOfAToolThatEnds) {
    struct Case {
        std::vector<std::string> argv;
        int exit_status;  // -1: not run
        const char *out;
    };
    const Case cases[] = {
        {{"printf", "a b\\nc\\n"}, 0, "a b\nc\n"},
        {{"sh", "-c", "echo out; echo err >&2; exit 3"}, 3, "out\n"},
        {{"sh", "-c", "echo Rebooting; exit 1"}, 1, "Rebooting\n"},
        {{"quil-no-such-tool"}, -1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argv[0] + " " + (c.argv.size() > 1 ? c.argv.back() : ""));
        Got got = run(c.argv, 2s);
        if (c.exit_status == -1)
            EXPECT_EQ(got.status, -1);
        else
            EXPECT_TRUE(WIFEXITED(got.status) && WEXITSTATUS(got.status) == c.exit_status);
        EXPECT_EQ(got.out, c.out);
    }
}

// A tool that hangs, or leaves a child behind that keeps its output open, is stopped
// at the limit with everything it started, and counts as having printed nothing.
TEST(RunArgv, HangingToolStoppedAtItsLimit) {
    for (const char *script : {"echo partial; sleep 30", "(sleep 30; echo late) & echo early"}) {
        SCOPED_TRACE(script);
        auto started = std::chrono::steady_clock::now();
        Got got = run({"sh", "-c", script}, 300ms);
        auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(got.status, -1);
        EXPECT_EQ(got.out, "");
        EXPECT_GE(took, 290ms);
        EXPECT_LT(took, 2s);
    }
}

// A run of a spec keeps its environment and nothing of the daemon's when asked.
TEST(RunArgv, ASpecRunsWithItsOwnEnvironment) {
    setenv("QUIL_TEST_INHERITED", "yes", 1);
    quil::ChildSpec spec;
    spec.argv = {"/usr/bin/env"};
    spec.env = {"ONLY=this", "PATH=/usr/bin:/bin"};
    spec.inherit_environment = false;
    Got got = run(std::move(spec), 2s);
    EXPECT_TRUE(quil::exited_ok(got.status));
    EXPECT_EQ(got.out, "ONLY=this\nPATH=/usr/bin:/bin\n");
    unsetenv("QUIL_TEST_INHERITED");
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
