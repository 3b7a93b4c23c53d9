// SPDX-License-Identifier: GPL-2.0-or-later
// quilctl history: the records of a GetFlashHistory answer and how they are listed.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "flash_history.h"

namespace {

using quilctl::HistoryRecord;

// Microseconds: the seconds value times 1000 * 1000.
constexpr int64_t kStart = 1796918405LL * 1000 * 1000;  // 2026-12-10 16:00:05 UTC

// Builds one a{sv} record shaped like a GetFlashHistory entry: id 12, road edl, groups ap and md,
// uid 1000, started kStart. The end time, outcome, reason and later firmware come from the
// arguments. The result is a floating reference, which the list builder takes over.
GVariant *record_variant(const char *outcome, int64_t ended, const char *reason,
                         const char *after) {
    GVariantBuilder groups;
    g_variant_builder_init(&groups, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&groups, "{ss}", "ap", "A1");
    g_variant_builder_add(&groups, "{ss}", "md", "M1");
    GVariantBuilder record;
    g_variant_builder_init(&record, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&record, "{sv}", "id", g_variant_new_int64(12));
    g_variant_builder_add(&record, "{sv}", "road", g_variant_new_string("edl"));
    g_variant_builder_add(&record, "{sv}", "groups", g_variant_builder_end(&groups));
    g_variant_builder_add(&record, "{sv}", "package",
                          g_variant_new_string("/opt/quillon/quil_fw_pkg/FwPackage/"));
    g_variant_builder_add(&record, "{sv}", "uid", g_variant_new_uint32(1000));
    g_variant_builder_add(&record, "{sv}", "started", g_variant_new_int64(kStart));
    g_variant_builder_add(&record, "{sv}", "ended", g_variant_new_int64(ended));
    g_variant_builder_add(&record, "{sv}", "outcome", g_variant_new_string(outcome));
    g_variant_builder_add(&record, "{sv}", "reason", g_variant_new_string(reason));
    g_variant_builder_add(&record, "{sv}", "firmwareBefore", g_variant_new_string("KT300.1"));
    g_variant_builder_add(&record, "{sv}", "firmwareAfter", g_variant_new_string(after));
    // A member of an unexpected type is left at its default.
    g_variant_builder_add(&record, "{sv}", "unknown", g_variant_new_boolean(TRUE));
    return g_variant_builder_end(&record);
}

class HistoryListing : public ::testing::Test {
  protected:
    void SetUp() override {
        // Setting TZ to UTC and calling tzset fixes the local-time formatting, so the expected
        // date strings hold on any host.
        g_setenv("TZ", "UTC", TRUE);
        tzset();
    }
};

TEST_F(HistoryListing, RecordsOfTheAnswer) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("aa{sv}"));
    g_variant_builder_add_value(&list, record_variant("ok", kStart + 38'400'000, "", "KT300.2"));
    // ref_sink turns the floating reference into an owned one, which g_autoptr releases at scope
    // end.
    g_autoptr(GVariant) answer = g_variant_ref_sink(g_variant_builder_end(&list));
    std::vector<HistoryRecord> records = quilctl::history_records(answer);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].id, 12);
    EXPECT_EQ(records[0].uid, 1000u);
    EXPECT_EQ(records[0].groups.size(), 2u);
    // Not a list of records: none.
    g_autoptr(GVariant) other = g_variant_ref_sink(g_variant_new_string("x"));
    // A value that is not aa{sv}, or a null pointer, yields an empty list rather than an error.
    EXPECT_TRUE(quilctl::history_records(other).empty());
    EXPECT_TRUE(quilctl::history_records(nullptr).empty());
}

TEST_F(HistoryListing, BlocksAndLines) {
    struct Case {
        const char *outcome;
        int64_t ended;
        const char *reason;
        const char *after;
        const char *block_outcome;
        const char *firmware;
    };
    // Durations are end minus start, in microseconds. 38,400,000 gives "38 s" with the fraction
    // dropped, and 125,000,000 gives "2 min 5 s". The refused record shows no duration. A running
    // record is measured to now, and 3,660 s gives "1 h 1 min".
    const Case cases[] = {
        {"ok", kStart + 38'400'000, "", "KT300.2", "ok after 38 s", "KT300.1 → KT300.2"},
        {"failed", kStart + 125'000'000, "qdl wrote 2 of 3 images", "",
         "failed after 2 min 5 s: qdl wrote 2 of 3 images", "KT300.1 → unknown"},
        {"refused", kStart, "edl flash refused: payload names no md field", "",
         "refused: edl flash refused: payload names no md field", "KT300.1 → unknown"},
        {"running", 0, "", "", "running for 1 h 1 min", "KT300.1 → unknown"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.outcome);
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("aa{sv}"));
        g_variant_builder_add_value(&list, record_variant(c.outcome, c.ended, c.reason, c.after));
        g_autoptr(GVariant) answer = g_variant_ref_sink(g_variant_builder_end(&list));
        // at(0) throws, failing the case, if no record was parsed.
        HistoryRecord record = quilctl::history_records(answer).at(0);
        int64_t now = kStart + 3'660'000'000LL;
        // The block form is a header with id, start time, road, groups and uid, then lines for
        // package, firmware before → after ("unknown" when after is empty) and outcome.
        EXPECT_EQ(quilctl::history_block(record, now),
                  std::string("#12 2026-12-10 16:00:05 edl ap:A1 md:M1 (uid 1000)\n"
                              "  package:  /opt/quillon/quil_fw_pkg/FwPackage/\n"
                              "  firmware: ") +
                      c.firmware + "\n  outcome:  " + c.block_outcome + "\n");
        // The single-line form carries the same outcome and firmware text, with the start time
        // after the groups.
        EXPECT_EQ(quilctl::history_line(record, now),
                  std::string("#12 edl ap:A1 md:M1 on 2026-12-10 16:00:05: ") + c.block_outcome +
                      " (" + c.firmware + ")");
    }
}

TEST(HistoryDuration, Units) {
    EXPECT_EQ(quilctl::history_duration(0), "0 s");
    // 59.4 s is cut down to 59 s.
    EXPECT_EQ(quilctl::history_duration(59'400'000), "59 s");
    // From one minute on, seconds are still shown.
    EXPECT_EQ(quilctl::history_duration(60'000'000), "1 min 0 s");
    // At an hour or more, seconds are dropped: 3725 s is 1 h 2 min 5 s, shown as "1 h 2 min".
    EXPECT_EQ(quilctl::history_duration(3'725'000'000LL), "1 h 2 min");
}

}  // namespace
