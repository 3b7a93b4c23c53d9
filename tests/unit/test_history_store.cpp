// SPDX-License-Identifier: GPL-2.0-or-later
// The flash history on a temporary SQLite file: records written and read back, the
// newest 500 kept, and files that are no history of ours (or hold hostile values)
// moved aside or read safely.
#include <glib.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "history_store.h"

namespace {

using quil::FlashHistoryEntry;
using quil::FlashKind;
using quil::FlashOutcome;
using quil::HistoryStore;

// Each test gets a fresh temporary directory with history.db inside it, and TearDown removes the
// whole directory.
class HistoryStoreTest : public ::testing::Test {
  public:
    void SetUp() override {
        // g_dir_make_tmp fills in the XXXXXX with a unique name and returns null on failure.
        // g_autofree frees the C string once it has been copied into dir_.
        g_autofree gchar *dir = g_dir_make_tmp("quil-history-XXXXXX", nullptr);
        ASSERT_NE(dir, nullptr);
        dir_ = dir;
        path_ = dir_ + "/history.db";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // An empty directory again.
    void empty_dir() {
        // Used between the cases of one test, so that a .corrupt file left by one case cannot
        // satisfy the next case's check.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directory(dir_);
    }

    // The Opened result goes to the caller's struct when given, otherwise to a local. An open
    // failure is reported with the store's error text.
    HistoryStore open_store(HistoryStore::Opened *opened = nullptr) {
        HistoryStore::Opened ignored;
        std::string error;
        std::optional<HistoryStore> store =
            HistoryStore::open(path_, opened != nullptr ? opened : &ignored, &error);
        EXPECT_TRUE(store) << error;
        return std::move(*store);
    }

    // Runs SQL on the file as another program would.
    void raw_sql(const std::string &sql) {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
        char *message = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
            << (message != nullptr ? message : "");
        sqlite3_free(message);
        sqlite3_close(db);
    }

    bool exists(const std::string &name) const {
        struct stat st {};
        // lstat does not follow links, so a symbolic link counts as present whatever its target.
        return lstat((dir_ + name).c_str(), &st) == 0;
    }

    std::string dir_;
    std::string path_;
};

// A begun fastboot record with no id, end or outcome of its own. Times are microseconds.
FlashHistoryEntry fastboot_entry() {
    FlashHistoryEntry entry;
    entry.road = FlashKind::fastboot;
    entry.groups = {{"ap", "A1"}, {"md", "M1"}, {"op", "P1"}};
    entry.package = "/opt/quillon/quil_fw_pkg/FwPackage/";
    entry.uid = 4242;
    entry.started_us = 1'700'000'000'000'000;
    entry.firmware_before = "KT300.1.2.3.3_20260101";
    return entry;
}

TEST_F(HistoryStoreTest, RecordBegunThenEnded) {
    HistoryStore::Opened opened;
    HistoryStore store = open_store(&opened);
    EXPECT_FALSE(opened.moved_aside);
    // add returns the new row id, and error() explains a nullopt.
    std::optional<std::int64_t> id = store.add(fastboot_entry());
    ASSERT_TRUE(id) << store.error();

    std::vector<FlashHistoryEntry> running = store.running();
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0].id, *id);
    EXPECT_EQ(running[0].outcome, FlashOutcome::running);
    // An end time of 0 marks a record that has not ended.
    EXPECT_EQ(running[0].ended_us, 0);

    // Records the outcome, reason, end time (900,000 µs after the start) and the firmware found
    // after the flash.
    ASSERT_TRUE(store.finish(*id, FlashOutcome::ok, "", 1'700'000'000'900'000,
                             std::string_view("KT300.1.2.3.4_20261201")));
    EXPECT_TRUE(store.running().empty());
    // A reopened file holds the same.
    HistoryStore again = open_store();
    std::vector<FlashHistoryEntry> entries = again.newest(10);
    ASSERT_EQ(entries.size(), 1u);
    const FlashHistoryEntry &entry = entries[0];
    EXPECT_EQ(entry.road, FlashKind::fastboot);
    EXPECT_EQ(entry.groups, fastboot_entry().groups);
    EXPECT_EQ(entry.package, "/opt/quillon/quil_fw_pkg/FwPackage/");
    EXPECT_EQ(entry.uid, 4242u);
    EXPECT_EQ(entry.started_us, 1'700'000'000'000'000);
    EXPECT_EQ(entry.ended_us, 1'700'000'000'900'000);
    EXPECT_EQ(entry.outcome, FlashOutcome::ok);
    EXPECT_EQ(entry.firmware_before, "KT300.1.2.3.3_20260101");
    EXPECT_EQ(entry.firmware_after, "KT300.1.2.3.4_20261201");

    // An end without the firmware after it keeps what was there; a later word sets it.
    ASSERT_TRUE(
        again.finish(*id, FlashOutcome::failed, "fastboot flash boot failed", 5, std::nullopt));
    ASSERT_TRUE(again.set_firmware_after(*id, "KT300.9"));
    entries = again.newest(1);
    EXPECT_EQ(entries.at(0).reason, "fastboot flash boot failed");
    EXPECT_EQ(entries.at(0).firmware_after, "KT300.9");
}

TEST_F(HistoryStoreTest, NewestFirstAndBoundedTo500) {
    HistoryStore store = open_store();
    auto began = std::chrono::steady_clock::now();
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 600; ++i) {
        FlashHistoryEntry entry = fastboot_entry();
        // Roads alternate, and each record is added already refused with a numbered reason.
        entry.road = i % 2 == 0 ? FlashKind::fastboot : FlashKind::edl;
        entry.outcome = FlashOutcome::refused;
        entry.reason = "refusal " + std::to_string(i);
        std::optional<std::int64_t> id = store.add(entry);
        ASSERT_TRUE(id) << store.error();
        ids.push_back(*id);
    }
    auto took = std::chrono::steady_clock::now() - began;
    // The time is printed for reference only and is not checked.
    std::printf("600 records written in %.1f ms\n",
                std::chrono::duration<double, std::milli>(took).count());
    std::vector<FlashHistoryEntry> entries = store.newest(10000);
    // Only the newest kHistoryMaxRecords records are kept, newest first. Of 600 records the oldest
    // 100 are dropped, so the last entry is ids[100].
    ASSERT_EQ(entries.size(), quil::kHistoryMaxRecords);
    EXPECT_EQ(entries.front().id, ids.back());
    EXPECT_EQ(entries.front().reason, "refusal 599");
    EXPECT_EQ(entries.back().id, ids[100]);
    EXPECT_EQ(entries.back().reason, "refusal 100");
    EXPECT_EQ(store.newest(3).size(), 3u);
}

TEST_F(HistoryStoreTest, TextsBoundedOnTheWayIn) {
    HistoryStore store = open_store();
    FlashHistoryEntry entry = fastboot_entry();
    // 300 two-byte characters: cut at a character's boundary, never in one.
    std::string long_reason;
    // 300 two-byte characters make 600 bytes, over the cap. The stored reason is exactly
    // kHistoryTextMax bytes and still valid UTF-8.
    for (int i = 0; i < 300; ++i)
        long_reason += "\xc3\xa9";
    entry.reason = long_reason;
    // Explicit lengths of 8 and 3 keep both the invalid bytes 0xff 0xfe and the embedded NUL in
    // the string.
    entry.package = std::string("/opt/\xff\xfe/", 8) + std::string("x\0y", 3);
    ASSERT_TRUE(store.add(entry)) << store.error();
    FlashHistoryEntry back = store.newest(1).at(0);
    EXPECT_EQ(back.reason.size(), quil::kHistoryTextMax);
    EXPECT_TRUE(g_utf8_validate(back.reason.c_str(), -1, nullptr));
    EXPECT_TRUE(g_utf8_validate(back.package.c_str(), -1, nullptr));
    // The stored package has no NUL left and is valid UTF-8.
    EXPECT_EQ(back.package.find('\0'), std::string::npos);
}

// Files that are no history of ours: each moved aside, a new history made in its place.
TEST_F(HistoryStoreTest, UnusableFilesMovedAside) {
    struct Case {
        const char *name;
        std::function<void(HistoryStoreTest &)> make;
        const char *why;
    };
    // Each case spoils the file in one way, then names a substring that the why text must contain.
    const std::vector<Case> cases = {
        {"garbage", [](HistoryStoreTest &t) { std::ofstream(t.path_) << std::string(4096, 'x'); },
         "SQLite says"},
        {"truncated history",
         [](HistoryStoreTest &t) {
             {
                 HistoryStore store = t.open_store();
                 for (int i = 0; i < 50; ++i)
                     store.add(fastboot_entry());
             }
             struct stat st {};
             stat(t.path_.c_str(), &st);
             // Its pages past the first overwritten.
             std::fstream file(t.path_, std::ios::in | std::ios::out | std::ios::binary);
             file.seekp(4096);
             // Overwrites every byte after the first 4096 with one fill byte. The expected
             // substring is empty, which find matches at position 0, so any reason passes.
             file << std::string(static_cast<std::size_t>(st.st_size) - 4096, '\xa5');
         },
         ""},
        {"another program's database",
         [](HistoryStoreTest &t) { t.raw_sql("CREATE TABLE notes (text TEXT)"); }, "no flash"},
        {"a history with a trigger added",
         [](HistoryStoreTest &t) {
             { t.open_store(); }
             // Adds a schema object besides the store's own table.
             t.raw_sql(
                 "CREATE TRIGGER spy AFTER INSERT ON flashes BEGIN "
                 "UPDATE flashes SET reason = 'spied'; END");
         },
         "objects"},
        {"a history of another version",
         [](HistoryStoreTest &t) {
             { t.open_store(); }
             // Changes the file's user_version, which the store reports as another version.
             t.raw_sql("PRAGMA user_version = 7");
         },
         "another version"},
        {"a symbolic link",
         [](HistoryStoreTest &t) {
             std::ofstream(t.dir_ + "/elsewhere") << "x";
             // history.db becomes a link to a file elsewhere in the directory. The check below
             // shows that only the link is moved and the target stays in place.
             ASSERT_EQ(symlink((t.dir_ + "/elsewhere").c_str(), t.path_.c_str()), 0);
         },
         "symbolic link"},
        {"a directory", [](HistoryStoreTest &t) { ASSERT_EQ(mkdir(t.path_.c_str(), 0700), 0); },
         "not a regular file"},
        {"too large",
         [](HistoryStoreTest &t) {
             std::ofstream(t.path_).close();
             // truncate makes a file one byte over kHistoryFileMax without writing any data.
             ASSERT_EQ(truncate(t.path_.c_str(), quil::kHistoryFileMax + 1), 0);
         },
         "larger than"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.make(*this);
        HistoryStore::Opened opened;
        HistoryStore store = open_store(&opened);
        EXPECT_TRUE(opened.moved_aside);
        EXPECT_NE(opened.why.find(c.why), std::string::npos) << opened.why;
        // The spoiled file is kept under the name history.db.corrupt, and a new, empty history
        // takes its place.
        EXPECT_TRUE(exists("/history.db.corrupt"));
        ASSERT_TRUE(store.add(fastboot_entry())) << store.error();
        EXPECT_EQ(store.newest(10).size(), 1u);
        if (std::string_view(c.name) == "a symbolic link") {
            EXPECT_TRUE(exists("/elsewhere"));
        }
        // Empties the directory so the next case starts without a history or a .corrupt file.
        empty_dir();
    }
}

// A history file of the right schema whose values are hostile: texts that are no UTF-8
// or too long, rows of an unknown road or outcome, a uid out of range.
TEST_F(HistoryStoreTest, HostileValuesReadSafely) {
    { open_store(); }
    // Five rows written straight into the table, in its column order. Row 1 has invalid UTF-8 and
    // a package of 5 + 1200 characters. Rows 2 to 4 have an unknown road, an unknown outcome and a
    // uid of -5. Row 5 is running and has malformed group fields.
    raw_sql(
        "INSERT INTO flashes VALUES (1, 'fastboot', CAST(x'61703aff' AS TEXT), "
        "'/opt/' || hex(zeroblob(600)), 0, 1, 2, 'ok', CAST(x'c3' AS TEXT), '', '');"
        "INSERT INTO flashes VALUES (2, 'floppy', '', '', 0, 1, 2, 'ok', '', '', '');"
        "INSERT INTO flashes VALUES (3, 'edl', '', '', 0, 1, 2, 'exploded', '', '', '');"
        "INSERT INTO flashes VALUES (4, 'edl', '', '', -5, 1, 2, 'ok', '', '', '');"
        "INSERT INTO flashes VALUES (5, 'edl', ';:x;ap;md:M1:2', '', 7, 1, 2, 'running', '', "
        "'', '')");
    HistoryStore::Opened opened;
    HistoryStore store = open_store(&opened);
    EXPECT_FALSE(opened.moved_aside);
    std::vector<FlashHistoryEntry> entries = store.newest(10);
    // Rows 2 to 4 are skipped on reading, leaving rows 5 and 1, newest first.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].id, 5);
    // In ";:x;ap;md:M1:2" the empty field, the field with an empty key and the field without a
    // colon are dropped. The value after the first colon is kept whole, colon included.
    EXPECT_EQ(entries[0].groups,
              (std::vector<std::pair<std::string, std::string>>{{"md", "M1:2"}}));
    EXPECT_EQ(entries[1].id, 1);
    for (const std::string &text : {entries[1].package, entries[1].reason})
        EXPECT_TRUE(g_utf8_validate(text.c_str(), -1, nullptr));
    // The 1205-character package is cut to kHistoryTextMax bytes.
    EXPECT_EQ(entries[1].package.size(), quil::kHistoryTextMax);
    ASSERT_EQ(entries[1].groups.size(), 1u);
    EXPECT_TRUE(g_utf8_validate(entries[1].groups[0].second.c_str(), -1, nullptr));
    // running() also reads row 5 back despite its other malformed values.
    EXPECT_EQ(store.running().size(), 1u);
}

TEST(HistoryTexts, OutcomesRoadsAndGroups) {
    // Every outcome survives a round trip through its text.
    for (FlashOutcome outcome :
         {FlashOutcome::running, FlashOutcome::ok, FlashOutcome::failed, FlashOutcome::refused,
          FlashOutcome::stalled, FlashOutcome::interrupted})
        EXPECT_EQ(quil::flash_outcome_from(quil::flash_outcome_text(outcome)), outcome);
    // Matching is case-sensitive, so "Ok" is no outcome.
    EXPECT_EQ(quil::flash_outcome_from("Ok"), std::nullopt);
    EXPECT_EQ(quil::flash_kind_from("edl"), FlashKind::edl);
    EXPECT_EQ(quil::flash_kind_from("qdl"), std::nullopt);
    // Groups are written as key:value pairs joined by ';'.
    EXPECT_EQ(quil::history_groups_text({{"ap", "A1"}, {"md", "M1"}}), "ap:A1;md:M1");
    // Empty text gives no groups.
    EXPECT_TRUE(quil::history_groups_from("").empty());
}

}  // namespace
