// SPDX-License-Identifier: GPL-2.0-or-later
// The command-name table of quilctl and its agreement check with the MBIM helper's
// command table.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "command_names.h"
#include "command_table.h"

using quil::AuthClass;
using quil::CommandKind;
using quil::AtCutRule;
using quil::MbimQuery;
using quil::NamesProblem;
using quil::PayloadRule;

namespace {

// Accepts only lowercase ASCII letters, digits and single hyphens between them; "sar-enable" and
// "slot-set" pass, while "Sar", "sar--on", "-sar", "sar-" and "" fail.
bool kebab_case(std::string_view name) {
    // Refusing a trailing hyphen here also keeps name[i + 1] below in range, since a '-' can then
    // never be the last character.
    if (name.empty() || name.front() == '-' || name.back() == '-')
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        bool fits = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        // A hyphen followed by another hyphen ends the check, so words are joined by exactly one
        // hyphen.
        if (!fits || (c == '-' && name[i + 1] == '-'))
            return false;
    }
    return true;
}

}  // namespace

// Walks the whole table once; a set insert that returns false flags a second row with the same
// name or cid, and every failure message carries the row's name.
TEST(CommandNames, NamesAndCidsAreUniqueAndNamesAreKebabCase) {
    std::set<std::string_view> names;
    std::set<int32_t> cids;
    for (const auto &row : quil::command_names) {
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
        EXPECT_TRUE(cids.insert(row.cid).second) << row.name;
        EXPECT_TRUE(kebab_case(row.name)) << row.name;
        EXPECT_FALSE(row.description.empty()) << row.name;
        // The words quilctl keeps for itself are no command names.
        for (std::string_view word : {"raw", "list", "flash", "monitor", "help"})
            EXPECT_NE(row.name, word);
    }
}

// Ties each row's payload rule to its kind: query, action and local rows take none, while set and
// flash rows need one. The switch has no default, so a row of any kind not listed here passes
// unchecked.
TEST(CommandNames, PayloadRulesFollowTheKinds) {
    for (const auto &row : quil::command_names) {
        // Tags every failure inside the switch with the row's name, since the EXPECT_EQ calls
        // there carry no message of their own.
        SCOPED_TRACE(std::string(row.name));
        switch (row.kind) {
            case CommandKind::query:
            case CommandKind::action:
            case CommandKind::local:
                EXPECT_EQ(row.payload, PayloadRule::none);
                break;
            case CommandKind::set:
            case CommandKind::flash:
                EXPECT_EQ(row.payload, PayloadRule::required);
                break;
        }
    }
}

// The names a user meets first, with what they stand for.
TEST(CommandNames, WellKnownNames) {
    // One expectation: the name to look up, plus the cid and kind its row must have.
    struct Expected {
        std::string_view name;
        int32_t cid;
        CommandKind kind;
    };
    for (const Expected &e : {
             Expected{"fw-version", 0x1002, CommandKind::query},
             Expected{"imei", 0x1006, CommandKind::query},
             Expected{"sar-enable", 0x4001, CommandKind::set},
             Expected{"sar-state", 0x4002, CommandKind::query},
             Expected{"slot", 0x4027, CommandKind::query},
             Expected{"slot-set", 0x4028, CommandKind::set},
             Expected{"port-state", 0x2001, CommandKind::local},
             Expected{"reset", 0x2003, CommandKind::local},
             Expected{"home-network", 0x1007, CommandKind::query},
             Expected{"registered-network", 0x4026, CommandKind::query},
             Expected{"module-reset", 0x0100, CommandKind::action},
             Expected{"fastboot-flash", 0x100a, CommandKind::flash},
             Expected{"edl-flash", 0x2004, CommandKind::flash},
         }) {
        // ASSERT stops this test at the first missing name, because the lines after it dereference
        // row.
        const quil::CommandName *row = quil::find_command_name(e.name);
        ASSERT_NE(row, nullptr) << e.name;
        EXPECT_EQ(row->cid, e.cid) << e.name;
        EXPECT_EQ(row->kind, e.kind) << e.name;
        // Compares pointers: the lookup by cid must return the very row the lookup by name found,
        // so name and cid lead to one table entry.
        EXPECT_EQ(quil::find_command_cid(e.cid), row);
    }
    // Both lookups signal an unknown key with nullptr rather than with some default row.
    EXPECT_EQ(quil::find_command_name("no-such-command"), nullptr);
    EXPECT_EQ(quil::find_command_cid(0x5000), nullptr);
}

// The daemon's table, made from the rows: every row has its entry, and the ids no row
// names that older peers sent are answered "ERROR" (quilctl raw reaches them).
TEST(CommandNames, AgreeWithTheDaemonTable) {
    // Local rows are left out of this check; every other row's cid must have an entry that
    // quil_find_command finds.
    for (const auto &row : quil::command_names) {
        if (row.kind == CommandKind::local)
            continue;
        EXPECT_NE(quil_find_command(row.cid), nullptr) << row.name;
    }
    // These ids must also be named rows on quilctl's side.
    for (int32_t cid : {0x1002, 0x4001, 0x4028, 0x100a, 0x2004, 0x3004})
        EXPECT_NE(quil::find_command_cid(cid), nullptr) << cid;
    // No completion, or no command text: the daemon always answers "ERROR".
    for (int32_t cid : {0x0001, 0x0019, 0x1009, 0x401e, 0x4006, 0x4029}) {
        // Both sides are fixed here: the daemon's table still holds the id, while quilctl's lookup
        // returns nullptr for it.
        EXPECT_NE(quil_find_command(cid), nullptr) << cid;
        EXPECT_EQ(quil::find_command_cid(cid), nullptr) << cid;
    }
}

// A small table, then one fault at a time.
constexpr auto W = quil::kAnswerWait;
using quil::at;
using quil::fastboot;
using quil::mbim;
using quil::served_by_dbus_helper;
// A small table covering each route shape: AT with two cut rules, MBIM, fastboot and the D-Bus
// helper. Each fault case below spoils one field of a copy and expects the checker to report that
// field's problem and the cid of the row it blames. W and "d" fill the wait and the description,
// which no case varies.
constexpr std::array<quil::CommandName, 6> kNames = {{
    {0x1002, "fw-version", CommandKind::query, PayloadRule::none, AuthClass::query, W, "d",
     at("AT+CGMR", AtCutRule::after_lf)},
    {0x4001, "sar-enable", CommandKind::set, PayloadRule::required, AuthClass::radio, W, "d",
     at("AT+BODYSAREN=", AtCutRule::after_lf)},
    {0x4028, "slot-set", CommandKind::set, PayloadRule::required, AuthClass::configure, W, "d",
     mbim(MbimQuery::slot_switch)},
    {0x100a, "fastboot-flash", CommandKind::flash, PayloadRule::required, AuthClass::flash, W, "d",
     fastboot("at+syscmd=sys_reboot bootloader")},
    {0x2001, "port-state", CommandKind::local, PayloadRule::none, AuthClass::query, W, "d",
     served_by_dbus_helper()},
    {0x1008, "usb-id", CommandKind::query, PayloadRule::none, AuthClass::query, W, "d",
     at("AT", AtCutRule::module_usb_id)},
}};
QUIL_CHECK_COMMAND_ROWS(kNames);

// One fault case: a label that also becomes the test name, the cid and problem the checker must
// report, and a function that changes one field of the table copy it is given.
struct Broken {
    const char *what;
    int32_t cid;
    NamesProblem problem;
    void (*spoil)(std::array<quil::CommandName, 6> &);
};

class BrokenTable : public testing::TestWithParam<Broken> {};

// kNames is constexpr and cannot change, so each case copies it, applies its own spoil, and runs
// the checker on the copy.
TEST_P(BrokenTable, CheckerNamesTheFault) {
    auto names = kNames;
    GetParam().spoil(names);
    quil::NamesCheck check = quil::check_command_names(names);
    // On a mismatch the message prints the checker's own text for the problem it did find.
    EXPECT_EQ(check.problem, GetParam().problem) << quil::names_problem_text(check.problem);
    // The cid tells which row is blamed. For "one name twice", row 1 takes the name "fw-version",
    // and the expected cid is 0x4001, the later of the two rows, not 0x1002.
    EXPECT_EQ(check.cid, GetParam().cid);
}

// An empty AT text counts as route_missing, just like a route cleared whole. Changing a field to a
// value that contradicts the row's kind, such as a set answered by the USB id, counts as
// route_mismatch instead.
INSTANTIATE_TEST_SUITE_P(
    Faults, BrokenTable,
    testing::Values(
        Broken{"row without a route", 0x1002, NamesProblem::route_missing,
               [](auto &n) { n[0].route = {}; }},
        Broken{"AT route without a cut rule", 0x4001, NamesProblem::cut_rule_missing,
               [](auto &n) { n[1].route.cut = AtCutRule::missing; }},
        Broken{"AT route without its text", 0x1002, NamesProblem::route_missing,
               [](auto &n) { n[0].route.at_text = ""; }},
        Broken{"MBIM route without its query", 0x4028, NamesProblem::route_missing,
               [](auto &n) { n[2].route.mbim = MbimQuery::none; }},
        Broken{"set served by the bus helper", 0x4001, NamesProblem::route_mismatch,
               [](auto &n) { n[1].route = served_by_dbus_helper(); }},
        Broken{"query that reboots into fastboot", 0x1002, NamesProblem::route_mismatch,
               [](auto &n) { n[0].route = fastboot("x"); }},
        Broken{"MBIM query given a payload", 0x4028, NamesProblem::route_mismatch,
               [](auto &n) { n[2].route.mbim = MbimQuery::slot_mappings; }},
        Broken{"set answered by the USB id", 0x4001, NamesProblem::route_mismatch,
               [](auto &n) { n[1].route.cut = AtCutRule::module_usb_id; }},
        Broken{"set without a payload", 0x4001, NamesProblem::payload_rule_mismatch,
               [](auto &n) { n[1].payload = PayloadRule::optional; }},
        Broken{"query outside the query class", 0x1002, NamesProblem::class_mismatch,
               [](auto &n) { n[0].auth = AuthClass::configure; }},
        Broken{"set in the query class", 0x4028, NamesProblem::class_mismatch,
               [](auto &n) { n[2].auth = AuthClass::query; }},
        Broken{"flash not in the flash class", 0x100a, NamesProblem::class_mismatch,
               [](auto &n) { n[3].auth = AuthClass::radio; }},
        Broken{"two names for one cid", 0x1002, NamesProblem::duplicate_cid,
               [](auto &n) { n[1].cid = 0x1002; }},
        Broken{"one name twice", 0x4001, NamesProblem::duplicate_name,
               [](auto &n) { n[1].name = "fw-version"; }}),
    [](const testing::TestParamInfo<Broken> &info) {
        // gtest parameter names may hold only letters, digits and '_', so each space in the label
        // becomes '_'; "row without a route" names its case row_without_a_route.
        std::string name = info.param.what;
        for (char &c : name)
            c = (c == ' ') ? '_' : c;
        return name;
    });

// What a user reads of a row: the AT command it sends follows its description.
TEST(CommandNames, DescriptionsNameTheirAtCommand) {
    // These lookups are dereferenced at once, so each cid must be in the table. The 0x1008 row
    // gets no parenthesised suffix, and 0x4026's suffix names an MBIM query, so what follows a
    // description depends on the row's route.
    EXPECT_EQ(quil::command_description(*quil::find_command_cid(0x1002)),
              "firmware revision (AT+CGMR)");
    EXPECT_EQ(quil::command_description(*quil::find_command_cid(0x4001)),
              "switch body SAR on (1) or off (0) (AT+BODYSAREN=)");
    EXPECT_EQ(quil::command_description(*quil::find_command_cid(0x1008)),
              "USB vendor and product id of the module");
    EXPECT_EQ(quil::command_description(*quil::find_command_cid(0x4026)),
              "MCC and MNC of the network registered on (MBIM register state)");
}

// How long the D-Bus helper waits for an answer: a fastboot flash request until the
// module has switched, everything else (unknown ids too) the usual time.
TEST(CommandNames, AnswerWaits) {
    // 0x100a gets 15 seconds. 0x2004 is a flash row too, yet it gets the usual 6, as does 0x7777,
    // which no row names.
    EXPECT_EQ(quil::command_answer_wait(0x100a), std::chrono::seconds(15));
    for (int32_t cid : {0x1002, 0x4001, 0x2004, 0x7777})
        EXPECT_EQ(quil::command_answer_wait(cid), std::chrono::seconds(6)) << std::hex << cid;
}

// README's and quilctl(1)'s lists of command ids are the table's: this renders them
// from it and compares them with the text between the markers of each file (a failure
// prints the text to put there).
namespace {

// Lowercase hex, zero-padded to at least four digits: 0x0100 prints as "0x0100". Sixteen bytes
// hold even 0xffffffff, the widest form an int32_t can take after the cast.
std::string cid_text(int32_t cid) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%04x", static_cast<unsigned>(cid));
    return text;
}

// Builds a Markdown table, header and separator first, then one line per row in table order. The
// README's marked block must match it byte for byte, final newline included.
std::string readme_list() {
    std::string text =
        "| cid | name | kind | payload | class | route | what it does |\n"
        "|---|---|---|---|---|---|---|\n";
    for (const auto &row : quil::command_names) {
        text += "| " + cid_text(row.cid) + " | `" + std::string(row.name) + "` | " +
                std::string(quil::command_kind_text(row.kind)) + " | " +
                std::string(quil::payload_rule_text(row.payload)) + " | " +
                std::string(quil::auth_class_text(row.auth)) + " | " +
                quil::command_route_text(row) + " | " + std::string(row.description) + " |\n";
    }
    return text;
}

// Builds a fenced block of fixed-width columns: name padded to 26, kind to 6, class to 9. A longer
// value is not cut; it pushes the rest of the line right. snprintf cuts any line at 159
// characters.
std::string man_page_list() {
    std::string text = "```\n";
    for (const auto &row : quil::command_names) {
        char line[160];
        std::snprintf(line, sizeof(line), "%s  %-26s %-6s %-9s %s\n", cid_text(row.cid).c_str(),
                      std::string(row.name).c_str(),
                      std::string(quil::command_kind_text(row.kind)).c_str(),
                      std::string(quil::auth_class_text(row.auth)).c_str(),
                      quil::command_route_text(row).c_str());
        text += line;
    }
    // The closing fence follows the last row, so the marked text in the man page source has to be
    // wrapped in ``` lines too.
    return text + "```\n";
}

// The lines between the line holding `begin` and the one holding `end`.
std::string between(const std::string &file, std::string_view begin, std::string_view end) {
    std::ifstream in(file);
    std::string line, text;
    bool inside = false;
    // The end marker is tested before the line is added, so neither marker line lands in the text.
    // Because this test requires inside, an end marker that appears above begin is passed over.
    while (std::getline(in, line)) {
        if (line.find(end) != std::string::npos && inside)
            return text;
        if (inside)
            text += line + "\n";
        // begin is tested last, so collection starts on the line after it.
        if (line.find(begin) != std::string::npos)
            inside = true;
    }
    // A missing file or marker yields this message; it starts with "(", unlike either rendered
    // list, so the test fails and prints it.
    return "(no markers \"" + std::string(begin) + "\" ... \"" + std::string(end) + "\" in " +
           file + ")";
}

std::string source_file(const char *name) {
    // Unset, the paths are taken relative to the working directory.
    const char *root = std::getenv("QUIL_SOURCE_ROOT");
    return std::string(root != nullptr ? root : ".") + "/" + name;
}

}  // namespace

// The markers are matched as substrings, so each file's own comment syntax may surround them on
// their lines.
TEST(CommandNames, ReadmeAndManPageListEveryRow) {
    EXPECT_EQ(between(source_file("README.md"), "<!-- command ids:", "<!-- end of command ids"),
              readme_list());
    EXPECT_EQ(between(source_file("doc/quilctl.1.scd"), "; command ids:", "; end of command ids"),
              man_page_list());
}
