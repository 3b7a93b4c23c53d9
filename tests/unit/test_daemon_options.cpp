// SPDX-License-Identifier: GPL-2.0-or-later
// The D-Bus helper's own options: the timers taken out of argv, whose other words stay
// for the shared option parser in their order; a bad value keeps the default.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon_options.h"

namespace {

struct Parsed {
    DbusHelperOptions options;
    std::vector<std::string> rest;  // what log_set gets, without argv[0]
};

Parsed parse(std::vector<std::string> words) {
    words.insert(words.begin(), "quil-helper-dbus");
    std::vector<char *> argv;
    for (auto &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(words.size());
    Parsed parsed{quil_dbus_helper_options(&argc, argv.data()), {}};
    EXPECT_EQ(argv[static_cast<std::size_t>(argc)], nullptr);
    for (int i = 1; i < argc; ++i)
        parsed.rest.emplace_back(argv[static_cast<std::size_t>(i)]);
    return parsed;
}

TEST(DbusHelperOptions, DefaultsWithoutThem) {
    Parsed parsed = parse({"-d", "-l", "3"});
    EXPECT_EQ(parsed.options.recovery_grace, std::chrono::seconds(60));
    EXPECT_EQ(parsed.options.return_wait, std::chrono::seconds(120));
    EXPECT_EQ(parsed.rest, (std::vector<std::string>{"-d", "-l", "3"}));
}

TEST(DbusHelperOptions, TakenOutInEitherForm) {
    Parsed parsed = parse({"-d", "--recovery-grace=5", "-l", "3", "--return-wait", "0"});
    EXPECT_EQ(parsed.options.recovery_grace, std::chrono::seconds(5));
    EXPECT_EQ(parsed.options.return_wait, std::chrono::seconds(0));
    EXPECT_EQ(parsed.rest, (std::vector<std::string>{"-d", "-l", "3"}));
}

TEST(DbusHelperOptions, BadValuesKeepTheDefault) {
    for (const char *bad : {"--recovery-grace=", "--recovery-grace=abc", "--recovery-grace=-1",
                            "--recovery-grace=3601", "--recovery-grace=1e3", "--recovery-grace= 5",
                            "--recovery-grace"}) {
        SCOPED_TRACE(bad);
        Parsed parsed = parse({bad});
        EXPECT_EQ(parsed.options.recovery_grace, std::chrono::seconds(60));
        EXPECT_TRUE(parsed.rest.empty());
    }
    // A name that only starts like one of them is not taken.
    Parsed parsed = parse({"--recovery-graces=5"});
    EXPECT_EQ(parsed.options.recovery_grace, std::chrono::seconds(60));
    EXPECT_EQ(parsed.rest, (std::vector<std::string>{"--recovery-graces=5"}));
}

}  // namespace
