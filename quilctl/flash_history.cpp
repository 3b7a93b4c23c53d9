// SPDX-License-Identifier: GPL-2.0-or-later
#include "flash_history.h"

#include <cstdio>

#include "output.h"

namespace quilctl {

namespace {

// Microseconds per second: the record's times and g_get_real_time() are both in microseconds.
constexpr int64_t kSecond = 1000 * 1000;
constexpr const char *kUnknown = "unknown";

// A member that is missing, or of another type, gives an empty string.
std::string string_member(GVariant *record, const char *name) {
    g_autoptr(GVariant) value = g_variant_lookup_value(record, name, G_VARIANT_TYPE_STRING);
    return value ? g_variant_get_string(value, nullptr) : "";
}

// A member that is missing, or of another type, gives 0.
int64_t int64_member(GVariant *record, const char *name) {
    g_autoptr(GVariant) value = g_variant_lookup_value(record, name, G_VARIANT_TYPE_INT64);
    return value ? g_variant_get_int64(value) : 0;
}

// Local time, "2026-12-10 16:00:05"; "?" for a time GLib cannot show.
std::string local_time(int64_t us) {
    // The integer division drops the sub-second part, so the time is shown to the second.
    g_autoptr(GDateTime) time = g_date_time_new_from_unix_local(us / kSecond);
    if (!time)
        return "?";
    g_autofree gchar *text = g_date_time_format(time, "%Y-%m-%d %H:%M:%S");
    return text != nullptr ? text : "?";
}

// ISO 8601 with milliseconds and the zone, as quilctl's other time stamps.
std::string iso_time(int64_t us) {
    g_autoptr(GDateTime) seconds = g_date_time_new_from_unix_local(us / kSecond);
    if (!seconds)
        return "";
    // The remainder is added back in microseconds. For example, us = 1700000000123456 gives
    // 1700000000 seconds plus 123456 µs.
    g_autoptr(GDateTime) time = g_date_time_add(seconds, us % kSecond);
    g_autofree gchar *base = g_date_time_format(time, "%Y-%m-%dT%H:%M:%S");
    g_autofree gchar *zone = g_date_time_format(time, "%:z");
    g_autofree gchar *text =
        g_strdup_printf("%s.%03d%s", base, g_date_time_get_microsecond(time) / 1000, zone);
    return text;
}

// How long it took, or has been running.
int64_t elapsed_us(const HistoryRecord &record, int64_t now_us) {
    // A record still running (ended 0) is measured up to now. An end that is not after the start
    // gives 0 rather than a negative span.
    int64_t end = record.ended_us != 0 ? record.ended_us : now_us;
    return end > record.started_us ? end - record.started_us : 0;
}

std::string what_of(const HistoryRecord &record) {
    // The road is followed by each group as "group:version" in the record's order, for example
    // "fastboot ap:A1 md:M1".
    std::string text = record.road;
    for (const auto &[group, version] : record.groups)
        text += " " + group + ":" + version;
    return text;
}

std::string firmware_text(const std::string &version) {
    // An empty version, meaning the helper did not tell one, prints as "unknown".
    return version.empty() ? kUnknown : version;
}

std::string firmware_change(const HistoryRecord &record) {
    return firmware_text(record.firmware_before) + " → " + firmware_text(record.firmware_after);
}

// "ok after 12 s", "failed after 7 s: qdl wrote 2 of 3 images", "refused: ...",
// "running for 5 s".
std::string outcome_text(const HistoryRecord &record, int64_t now_us) {
    std::string duration = history_duration(elapsed_us(record, now_us));
    std::string text;
    // A refused flash shows no duration; "running" and any other outcome do.
    if (record.outcome == "running")
        text = "running for " + duration;
    else if (record.outcome == "refused")
        text = "refused";
    else
        text = record.outcome + " after " + duration;
    // The reason is appended for any outcome that has one, including a running flash.
    if (!record.reason.empty())
        text += ": " + record.reason;
    return text;
}

}  // namespace

std::vector<HistoryRecord> history_records(GVariant *records) {
    std::vector<HistoryRecord> out;
    // A null value, or one that is not "aa{sv}", gives an empty list rather than a partial one.
    if (records == nullptr || !g_variant_is_of_type(records, G_VARIANT_TYPE("aa{sv}")))
        return out;
    GVariantIter iter;
    g_variant_iter_init(&iter, records);
    // Each child is a new reference, released after its record is stored.
    while (GVariant *child = g_variant_iter_next_value(&iter)) {
        HistoryRecord record;
        record.id = int64_member(child, "id");
        record.road = string_member(child, "road");
        record.package = string_member(child, "package");
        // The uid is read only as uint32; any other type leaves 0.
        g_autoptr(GVariant) uid = g_variant_lookup_value(child, "uid", G_VARIANT_TYPE_UINT32);
        record.uid = uid ? g_variant_get_uint32(uid) : 0;
        record.started_us = int64_member(child, "started");
        record.ended_us = int64_member(child, "ended");
        record.outcome = string_member(child, "outcome");
        record.reason = string_member(child, "reason");
        record.firmware_before = string_member(child, "firmwareBefore");
        record.firmware_after = string_member(child, "firmwareAfter");
        g_autoptr(GVariant) groups =
            g_variant_lookup_value(child, "groups", G_VARIANT_TYPE("a{ss}"));
        if (groups) {
            GVariantIter pairs;
            g_variant_iter_init(&pairs, groups);
            const gchar *group = nullptr;
            const gchar *version = nullptr;
            // "&s" borrows the strings from `groups`, and emplace_back copies them into
            // std::string before `groups` is released.
            while (g_variant_iter_next(&pairs, "{&s&s}", &group, &version))
                record.groups.emplace_back(group, version);
        }
        out.push_back(std::move(record));
        g_variant_unref(child);
    }
    return out;
}

std::string history_duration(int64_t microseconds) {
    // This rounds to the nearest second: 1.5 s gives "2 s", and 59.6 s gives 60, which prints as
    // "1 min 0 s". The hour form drops the seconds, so 3725 s prints as "1 h 2 min".
    int64_t seconds = (microseconds + kSecond / 2) / kSecond;
    if (seconds < 60)
        return std::to_string(seconds) + " s";
    if (seconds < 3600)
        return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s";
    return std::to_string(seconds / 3600) + " h " + std::to_string(seconds % 3600 / 60) + " min";
}

std::string history_block(const HistoryRecord &record, int64_t now_us) {
    return "#" + std::to_string(record.id) + " " + local_time(record.started_us) + " " +
           what_of(record) + " (uid " + std::to_string(record.uid) + ")\n" +
           "  package:  " + record.package + "\n" + "  firmware: " + firmware_change(record) +
           "\n" + "  outcome:  " + outcome_text(record, now_us) + "\n";
}

std::string history_line(const HistoryRecord &record, int64_t now_us) {
    return "#" + std::to_string(record.id) + " " + what_of(record) + " on " +
           local_time(record.started_us) + ": " + outcome_text(record, now_us) + " (" +
           firmware_change(record) + ")";
}

void add_history_json(JsonBuilder *builder, const HistoryRecord &record, int64_t now_us) {
    // Each string member goes through here. With null_when_empty set, an empty value becomes JSON
    // null instead of "".
    auto text = [builder](const char *name, const std::string &value, bool null_when_empty) {
        json_builder_set_member_name(builder, name);
        if (null_when_empty && value.empty())
            json_builder_add_null_value(builder);
        else
            json_builder_add_string_value(builder, value.c_str());
    };
    json_builder_begin_object(builder);
    json_builder_set_member_name(builder, "id");
    json_builder_add_int_value(builder, record.id);
    text("road", record.road, false);
    json_builder_set_member_name(builder, "groups");
    json_builder_begin_object(builder);
    for (const auto &[group, version] : record.groups) {
        json_builder_set_member_name(builder, group.c_str());
        json_builder_add_string_value(builder, version.c_str());
    }
    json_builder_end_object(builder);
    text("package", record.package, false);
    json_builder_set_member_name(builder, "uid");
    json_builder_add_int_value(builder, record.uid);
    text("started", iso_time(record.started_us), false);
    // An ended of 0 passes an empty string, which the lambda turns into null.
    text("ended", record.ended_us != 0 ? iso_time(record.ended_us) : std::string(), true);
    json_builder_set_member_name(builder, "durationSeconds");
    // The elapsed time is cut to whole milliseconds before it becomes seconds: 12345678 µs gives
    // 12345 ms and then 12.345.
    json_builder_add_double_value(builder,
                                  static_cast<double>(elapsed_us(record, now_us) / 1000) / 1000.0);
    text("outcome", record.outcome, false);
    text("reason", record.reason, false);
    text("firmwareBefore", record.firmware_before, true);
    text("firmwareAfter", record.firmware_after, true);
    json_builder_end_object(builder);
}

Exit run_history(const HelperClient &client, const CallOptions &options, uint32_t limit) {
    g_autoptr(GVariant) records = nullptr;
    CallFailure failure;
    if (client.flash_history(limit, options.timeout_ms, &records, &failure) != Exit::ok)
        return fail_call(options.mode, "history", failure);
    // The time is taken once, so every running record in one listing is measured against the same
    // instant. It is wall-clock time, like the records' unix microseconds.
    int64_t now = g_get_real_time();
    std::vector<HistoryRecord> list = history_records(records);
    // With JSON, each record is its own object, and an empty history prints nothing at all.
    if (options.mode.json) {
        for (const HistoryRecord &record : list) {
            g_autoptr(JsonBuilder) builder = json_builder_new();
            add_history_json(builder, record, now);
            print_json_object(builder);
        }
        return Exit::ok;
    }
    if (list.empty()) {
        std::printf("no flash in the history\n");
    } else {
        // A blank line separates consecutive blocks; none comes before the first block.
        for (std::size_t i = 0; i < list.size(); ++i)
            std::printf("%s%s", i == 0 ? "" : "\n", history_block(list[i], now).c_str());
    }
    std::fflush(stdout);
    return Exit::ok;
}

}  // namespace quilctl
