// SPDX-License-Identifier: GPL-2.0-or-later
// Command line handling shared by both daemons.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "flash_run.h"
#include "log.h"

namespace {

struct OptionCase {
    const char *name;
    std::vector<std::string> args;
    int expected_level;
    bool prints_usage;
};

class OptionTable : public ::testing::TestWithParam<OptionCase> {};

// Calls log_set the way a daemon's main would, with the program name first and argv ending in
// null. storage owns the strings argv points into, so it must outlive the call. The level is reset
// to 6 first, so each case starts from the default.
int run_log_set(const std::vector<std::string> &args) {
    std::vector<std::string> storage = {"quil-helper-test"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &arg : storage)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    quil_set_log_level(6);
    log_set(static_cast<int>(storage.size()), argv.data());
    return quil_log_level();
}

// Usage counts as printed when anything at all reached stderr during the call.
TEST_P(OptionTable, SetsTheLevelAndNeverStops) {
    const OptionCase &c = GetParam();
    ::testing::internal::CaptureStderr();
    int level = run_log_set(c.args);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(level, c.expected_level);
    EXPECT_EQ(!err.empty(), c.prints_usage) << err;
}

// Out-of-range values keep the level: 9 and -1 leave 6, while "abc" gives 0. The last of -l and -d
// wins: "-l 3 -d" ends at 7 and "-d -l 3" at 3. -d takes no operand from the next word. --loglevel
// alone keeps 6 silently, while --debug alone prints usage. An unknown option prints usage, yet
// later options still apply: "-x -l 1" gives 1.
INSTANTIATE_TEST_SUITE_P(
    Options, OptionTable,
    ::testing::Values(
        OptionCase{"none", {}, 6, false}, OptionCase{"level_9", {"-l", "9"}, 6, false},
        OptionCase{"level_0", {"-l", "0"}, 0, false}, OptionCase{"level_2", {"-l", "2"}, 2, false},
        OptionCase{"level_7_attached", {"-l7"}, 7, false},
        OptionCase{"level_not_a_number", {"-l", "abc"}, 0, false},
        OptionCase{"level_negative", {"-l", "-1"}, 6, false},
        OptionCase{"version", {"-v"}, 6, false}, OptionCase{"unknown", {"-x"}, 6, true},
        OptionCase{"level_missing_argument", {"-l"}, 6, true},
        OptionCase{"debug_ignores_operand", {"-d", "5"}, 7, false},
        OptionCase{"level_then_debug", {"-l", "3", "-d"}, 7, false},
        OptionCase{"debug_then_level", {"-d", "-l", "3"}, 3, false},
        OptionCase{"long_loglevel_value", {"--loglevel=4"}, 4, false},
        OptionCase{"long_loglevel_without_value", {"--loglevel"}, 6, false},
        OptionCase{"long_debug", {"--debug=x"}, 7, false},
        OptionCase{"long_debug_missing_argument", {"--debug"}, 6, true},
        OptionCase{"long_version", {"--version"}, 6, false},
        OptionCase{"unknown_then_level", {"-x", "-l", "1"}, 1, true}),
    [](const ::testing::TestParamInfo<OptionCase> &info) { return std::string(info.param.name); });

// As the cases show, 3 and 3600 are taken, while 0, 3601, a unit suffix, an empty value and -5
// keep the 120 s default.
TEST(FlashStallTimeout, SetWithinItsBoundsOtherwiseKept) {
    struct Case {
        std::vector<std::string> args;
        long long seconds;
    };
    const Case cases[] = {
        {{}, 120},
        {{"--flash-stall-timeout=3"}, 3},
        {{"--flash-stall-timeout", "3600", "-l", "4"}, 3600},
        {{"--flash-stall-timeout=0"}, 120},
        {{"--flash-stall-timeout=3601"}, 120},
        {{"--flash-stall-timeout=5s"}, 120},
        {{"--flash-stall-timeout="}, 120},
        {{"--flash-stall-timeout=-5"}, 120},
    };
    for (const Case &c : cases) {
        // The limit persists across calls, so each case starts from the default, and the final
        // line restores it for later tests.
        quil::set_flash_stall_limit(quil::kDefaultFlashStallLimit);
        run_log_set(c.args);
        EXPECT_EQ(quil::flash_stall_limit(), std::chrono::seconds(c.seconds))
            << (c.args.empty() ? "" : c.args[0]);
    }
    // The level options still work beside it.
    EXPECT_EQ(run_log_set({"--flash-stall-timeout=9", "-l", "2"}), 2);
    quil::set_flash_stall_limit(quil::kDefaultFlashStallLimit);
}

TEST(Usage, ExactText) {
    ::testing::internal::CaptureStderr();
    run_log_set({"-x"});
    std::string err = ::testing::internal::GetCapturedStderr();
    const std::string usage =
        " -v                     --force                      print  version\n"
        " -d <debug level:xx>    --debug <debug:num>          LOG Debug\n"
        " -l <id:file path>      --Level <Level:string>       Level for bin\n"
        "\n"
        "Example: \n"
        "./quil_flash -v -d -l 7\n";
    // Pins the usage at 233 bytes, both as written here and as quil_usage_text, so any change to
    // either text shows.
    ASSERT_EQ(usage.size(), 233u);
    EXPECT_EQ(std::strlen(quil_usage_text), 233u);
    // program_invocation_short_name is glibc's name of the running test binary, not the
    // "quil-helper-test" passed in argv.
    const std::string first_line =
        std::string(program_invocation_short_name) + " -v -d -l <Level> ...\n";
    // getopt's own complaint comes first; ours follows it.
    EXPECT_NE(err.find(first_line + usage), std::string::npos) << err;
    // The usage must also be the very end of stderr.
    EXPECT_EQ(err.substr(err.size() - usage.size()), usage);
}

// Control bytes, NUL and DEL among them, become \x with two lowercase hex digits, so a newline
// becomes \x0a. Printable text passes unchanged, shell characters included.
TEST(LogText, OutsideTextStaysOneLine) {
    EXPECT_EQ(quil_printable("md:M1"), "md:M1");
    EXPECT_EQ(quil_printable(std::string_view("a\nb\r\x7f\0c", 7)), "a\\x0ab\\x0d\\x7f\\x00c");
    EXPECT_EQ(quil_printable("$(id);`x`"), "$(id);`x`");
}

}  // namespace
