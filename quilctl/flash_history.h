// SPDX-License-Identifier: GPL-2.0-or-later
// quilctl history: the helper's flash history (GetFlashHistory), newest first, as a
// firmware updater lists it: when, which road and images, who asked, the firmware
// before and after, how long it took and how it ended; and the last flash as the one
// line of quilctl status.
#pragma once

#include <glib.h>
#include <json-glib/json-glib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "follow.h"
#include "helper_client.h"

namespace quilctl {

// One record as the helper told it; a member it did not tell (or told with another
// type) keeps its default.
struct HistoryRecord {
    int64_t id = 0;
    std::string road;
    std::vector<std::pair<std::string, std::string>> groups;
    std::string package;
    uint32_t uid = 0;
    int64_t started_us = 0;
    int64_t ended_us = 0;  // 0 while it runs
    std::string outcome;
    std::string reason;
    std::string firmware_before;
    std::string firmware_after;
};

// The records of a GetFlashHistory answer ("aa{sv}"); anything else gives none.
std::vector<HistoryRecord> history_records(GVariant *records);

// "12 s", "2 min 5 s", "1 h 3 min".
std::string history_duration(int64_t microseconds);

// The listing of one record, four lines, `now_us` for one that still runs:
//   #12 2026-12-10 16:00:05 fastboot ap:A1 md:M1 op:P1 (uid 1000)
//     package:  /opt/quillon/quil_fw_pkg/FwPackage/
//     firmware: KT300.1.2.3.3_20260101 → KT300.1.2.3.4_20261201
//     outcome:  ok after 12 s
std::string history_block(const HistoryRecord &record, int64_t now_us);

// The same in one line, for quilctl status:
//   #12 fastboot ap:A1 md:M1 op:P1 on 2026-12-10 16:00:05: ok after 12 s
//   (KT300.1.2.3.3_20260101 → KT300.1.2.3.4_20261201)
std::string history_line(const HistoryRecord &record, int64_t now_us);

// The record as a JSON object (its members: id, road, groups, package, uid, started,
// ended (null while it runs), durationSeconds, outcome, reason, firmwareBefore and
// firmwareAfter (null when unknown)), added to the builder as a value.
void add_history_json(JsonBuilder *builder, const HistoryRecord &record, int64_t now_us);

// GetFlashHistory(limit) and its listing (plain text, or one JSON object per record
// with --json).
Exit run_history(const HelperClient &client, const CallOptions &options, uint32_t limit);

}  // namespace quilctl
