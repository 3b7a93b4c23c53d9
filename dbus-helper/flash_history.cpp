// SPDX-License-Identifier: GPL-2.0-or-later
#include "flash_history.h"

#include <array>
#include <memory>
#include <utility>

#include "edl_work_space.h"
#include "firmware_version.h"
#include "flash_watch.h"
#include "log.h"
#include "main_thread.h"

namespace {

using quil::FlashHistoryEntry;
using quil::FlashKind;
using quil::FlashOutcome;
using quil::HistoryStore;

// The package directory of a fastboot payload without a path field.
constexpr const char *kDefaultPackage = "/opt/quillon/quil_fw_pkg/FwPackage/";
// Matched exactly against payload keys; a key not listed here, other than "path", is left out of
// the record.
constexpr std::array<std::string_view, 5> kGroupKeys = {"ap", "md", "dev", "oem", "op"};
constexpr std::string_view kPathKey = "path";

// The MBIM helper's answers to a fastboot flash request.
constexpr std::string_view kFastbootFlashing = "fastboot_flashing";
constexpr std::string_view kFastbootSwitchPort = "fastboot_switch_port";
constexpr std::string_view kFastbootRefused = "fastboot flash refused: ";
constexpr std::string_view kDefaultAnswer = "ERROR";

// The reason written into records of an earlier daemon that are found running and not adopted.
constexpr std::string_view kInterrupted = "quil-helper-dbus ended during the flash";

// Wall-clock microseconds for a record's started and ended times; how long a write takes is
// measured with the monotonic clock instead.
std::int64_t now_us() {
    return g_get_real_time();
}

}  // namespace

struct FlashHistory::Impl {
  public:
    // A failed open leaves left_ empty, so settle() later has nothing to do. A failed read warns
    // once but start() goes on with whatever running() returned.
    void start(const std::string &path, const FirmwareVersion &firmware) {
        path_ = path;
        firmware_ = &firmware;
        if (!open())
            return;
        // What an earlier daemon left running; records this one begins are not its.
        bool ok = false;
        left_ = store_->running(&ok);
        // Tags the records read with the file they came from; settle() drops them if another file
        // has been opened since.
        left_generation_ = generation_;
        if (!ok)
            failure("read");
    }

    void settle(FlashKind road) {
        std::vector<FlashHistoryEntry> left;
        // Moves the road's records out of left_, so a second settle() of the same road finds none.
        std::erase_if(left_, [&](FlashHistoryEntry &entry) {
            if (entry.road != road)
                return false;
            left.push_back(std::move(entry));
            return true;
        });
        // A file moved aside since holds other records under those ids.
        if (left.empty() || !usable() || generation_ != left_generation_)
            return;
        std::optional<std::int64_t> adopted;
        // The MBIM helper's fastboot flash may run on: its newest record stays its.
        if (road == FlashKind::fastboot && quil::flash_record_present(FlashKind::fastboot)) {
            for (auto it = left.rbegin(); it != left.rend(); ++it) {
                if (it->road == road) {
                    adopted = it->id;
                    break;
                }
            }
        }
        for (const FlashHistoryEntry &entry : left) {
            if (adopted && entry.id == *adopted) {
                // The adopted record becomes the road's current flash, so the MBIM helper's final
                // status reaching flash_ended() ends it; the watch is told the flash has started.
                current_[index(road)] = HistoryTicket{generation_, entry.id};
                QLOG_INFO("the fastboot flash of record %lld may still run in quil-helper-mbim",
                          static_cast<long long>(entry.id));
                quil_flash_watch_started(FlashKind::fastboot);
                continue;
            }
            // Every other record is finished as interrupted, with no firmware after it.
            if (write([&] {
                    return store_->finish(entry.id, FlashOutcome::interrupted, kInterrupted,
                                          now_us(), std::nullopt);
                }))
                QLOG_INFO("record %lld of a %s flash left running: interrupted",
                          static_cast<long long>(entry.id), quil::flash_kind_name(road));
        }
    }

    // Firmware before is empty when start() was not called. When the write fails the ticket is
    // empty (id 0), and end(), running() and flash_ended() then write nothing for it.
    HistoryTicket begin(FlashKind road, std::string_view payload, uid_t uid) {
        HistoryRequest request = quil_history_request(road, payload);
        FlashHistoryEntry entry;
        entry.road = road;
        entry.groups = std::move(request.groups);
        entry.package = std::move(request.package);
        entry.uid = static_cast<std::uint32_t>(uid);
        entry.started_us = now_us();
        entry.firmware_before = firmware_ != nullptr ? firmware_->version() : std::string();
        std::optional<std::int64_t> id;
        if (!write([&] {
                id = store_->add(entry);
                return id.has_value();
            }))
            return {};
        return HistoryTicket{generation_, *id};
    }

    void end(HistoryTicket ticket, FlashOutcome outcome, std::string_view reason,
             std::optional<std::string_view> firmware_after) {
        // A ticket from an earlier file would name another record in the current one.
        if (!ticket || ticket.generation != generation_)
            return;
        write([&] { return store_->finish(ticket.id, outcome, reason, now_us(), firmware_after); });
        // A flash that touched the module and went wrong learns the firmware it left
        // when the module next tells it.
        if (!firmware_after && outcome != FlashOutcome::refused)
            awaiting_after_ = ticket;
    }

    void running(FlashKind road, HistoryTicket ticket) {
        HistoryTicket &current = current_[index(road)];
        // Re-running with the same ticket is harmless; another ticket ends the old one as failed.
        // Either way no earlier record keeps waiting for its firmware.
        if (current && current.id != ticket.id)
            end(current, FlashOutcome::failed, "a new flash began before the module was back",
                std::nullopt);
        current = ticket;
        awaiting_after_ = {};
    }

    void flash_ended(FlashKind road, FlashOutcome outcome, std::string_view reason,
                     std::optional<std::string_view> firmware_after) {
        // The slot is emptied first, so a second end of the same road finds an empty ticket and
        // writes nothing.
        HistoryTicket ticket = std::exchange(current_[index(road)], HistoryTicket{});
        end(ticket, outcome, reason, firmware_after);
    }

    void firmware_told(const std::string &version) {
        // Only the first version told after a failed flash is written; later ones find the slot
        // empty.
        HistoryTicket ticket = std::exchange(awaiting_after_, HistoryTicket{});
        if (!ticket || ticket.generation != generation_)
            return;
        write([&] { return store_->set_firmware_after(ticket.id, version); });
    }

    // The caller owns one reference either way. With 50 records and limit 10, children 0 to 9 (the
    // newest ten) are copied by reference into a new array; limit 0 or 50 or more returns the
    // cached answer itself.
    GVariant *records(guint32 limit) {
        GVariant *all = every_record();
        std::size_t count = g_variant_n_children(all);
        if (limit == 0 || limit >= count)
            return g_variant_ref(all);
        // The newest `limit`: children of the serialised answer, shared, not copied.
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("aa{sv}"));
        for (std::size_t i = 0; i < limit; ++i) {
            g_autoptr(GVariant) record = g_variant_get_child_value(all, i);
            g_variant_builder_add_value(&builder, record);
        }
        // The builder's result is floating; ref_sink turns it into the full reference the caller
        // owns.
        return g_variant_ref_sink(g_variant_builder_end(&builder));
    }

    ~Impl() { drop_answer(); }

  private:
    // The enum's value indexes current_, so each FlashKind must be below kFlashKinds.
    static std::size_t index(FlashKind road) { return static_cast<std::size_t>(road); }

    // Every record, newest first, serialised: made once after each change and kept for
    // the calls until the next one. Each record is serialised as it is made, so that the
    // tree of one record at most is held besides the records done.
    GVariant *every_record() {
        if (answer_ != nullptr)
            return answer_;
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("aa{sv}"));
        if (usable()) {
            bool ok = false;
            // At most kHistoryMaxRecords are read; a failed read warns and answers with the
            // entries that were returned.
            std::vector<FlashHistoryEntry> entries = store_->newest(quil::kHistoryMaxRecords, &ok);
            if (!ok)
                failure("read");
            for (const FlashHistoryEntry &entry : entries) {
                g_autoptr(GVariant) record = g_variant_ref_sink(record_variant(entry));
                // Called only for its side effect of serialising the record; the returned pointer
                // is not used.
                g_variant_get_data(record);
                g_variant_builder_add_value(&builder, record);
            }
        }
        // Kept until drop_answer(), which each write and the destructor call.
        answer_ = g_variant_ref_sink(g_variant_builder_end(&builder));
        g_variant_get_data(answer_);
        return answer_;
    }

    void drop_answer() {
        if (answer_ != nullptr)
            g_variant_unref(std::exchange(answer_, nullptr));
    }

    // Returns a floating variant; the builders take over the floating children added to them.
    static GVariant *record_variant(const FlashHistoryEntry &entry) {
        GVariantBuilder groups;
        g_variant_builder_init(&groups, G_VARIANT_TYPE("a{ss}"));
        for (const auto &[group, version] : entry.groups)
            g_variant_builder_add_value(
                &groups, g_variant_new_dict_entry(g_variant_new_string(group.c_str()),
                                                  g_variant_new_string(version.c_str())));
        GVariantBuilder record;
        g_variant_builder_init(&record, G_VARIANT_TYPE("a{sv}"));
        // Each member is stored as a variant, which gives the record its "a{sv}" shape.
        auto member = [&record](const char *name, GVariant *value) {
            g_variant_builder_add_value(
                &record,
                g_variant_new_dict_entry(g_variant_new_string(name), g_variant_new_variant(value)));
        };
        auto text = [&member](const char *name, const std::string &value) {
            member(name, g_variant_new_string(value.c_str()));
        };
        member("id", g_variant_new_int64(entry.id));
        member("road", g_variant_new_string(quil::flash_kind_name(entry.road)));
        member("groups", g_variant_builder_end(&groups));
        text("package", entry.package);
        member("uid", g_variant_new_uint32(entry.uid));
        member("started", g_variant_new_int64(entry.started_us));
        member("ended", g_variant_new_int64(entry.ended_us));
        text("outcome", std::string(quil::flash_outcome_text(entry.outcome)));
        text("reason", entry.reason);
        text("firmwareBefore", entry.firmware_before);
        text("firmwareAfter", entry.firmware_after);
        return g_variant_builder_end(&record);
    }

    // Opens the history; a file that is no usable history is moved aside (one Warning).
    bool open() {
        // The generation is bumped even when the open fails, so tickets of the previous file are
        // dead from here on.
        HistoryStore::Opened opened;
        std::string error;
        store_ = HistoryStore::open(path_, &opened, &error);
        ++generation_;
        // moved_aside can be set while a new store was still made, so the warning and the success
        // path are not exclusive.
        if (opened.moved_aside)
            QLOG_WARN("flash history %s unusable (%s): moved aside to %s.corrupt, a new one made",
                      path_.c_str(), quil_printable(opened.why).c_str(), path_.c_str());
        if (!store_) {
            failure(error);
            return false;
        }
        return true;
    }

    // Nothing is opened before start(): code that ends a flash without the daemon (a
    // fuzzer, a unit test) writes no file.
    bool usable() { return store_.has_value() || (!path_.empty() && open()); }

    // One Warning until a write succeeds again.
    void failure(std::string_view what) {
        // Cleared by the next successful write, so a new run of failures warns again.
        if (warned_)
            return;
        warned_ = true;
        // The store's own error is preferred over `what` while a store exists.
        QLOG_WARN("flash history %s not written (%s): flashes go on without it", path_.c_str(),
                  quil_printable(store_ ? store_->error() : std::string(what)).c_str());
    }

    // Runs one write; a file that turns out corrupt is moved aside and the write tried
    // once more on a new one (a record begun in the old file is not found there).
    template <typename Write>
    bool write(Write once) {
        if (!usable())
            return false;
        gint64 began = g_get_monotonic_time();
        // The cached answer is dropped before the write runs, even if the write then fails, so the
        // next records() reads the file again.
        drop_answer();
        if (once()) {
            QLOG_DEBUG("flash history written in %lld us",
                       static_cast<long long>(g_get_monotonic_time() - began));
            warned_ = false;
            return true;
        }
        // Only a corrupt file is retried, and only once. The same lambda runs against the new
        // file, so a finish() for an id from the old file finds no record there.
        if (store_->corrupt()) {
            std::string error;
            std::string why = store_->error();
            // The store is released before its file is moved aside and a new one is opened.
            store_.reset();
            if (quil::history_move_aside(path_, &error)) {
                QLOG_WARN("flash history %s corrupt (%s): moved aside to %s.corrupt", path_.c_str(),
                          quil_printable(why).c_str(), path_.c_str());
                if (open() && once()) {
                    warned_ = false;
                    return true;
                }
            }
        }
        failure("write");
        return false;
    }

    std::string path_;  // set by start()
    std::optional<HistoryStore> store_;
    // Bumped whenever another file is opened: a ticket of the old one is not looked for
    // in the new one.
    std::uint64_t generation_ = 0;
    // Each road's running flash, by index(); empty when none.
    std::array<HistoryTicket, quil::kFlashKinds> current_{};
    // The one failed flash that still waits for the firmware version it left.
    HistoryTicket awaiting_after_;
    // Records found running at start, until their road is settled.
    std::vector<FlashHistoryEntry> left_;
    // The generation left_ was read under; settle() compares it with generation_.
    std::uint64_t left_generation_ = 0;
    bool warned_ = false;
    const FirmwareVersion *firmware_ = nullptr;  // main's, for the version before a flash
    GVariant *answer_ = nullptr;  // every record, serialised; null until asked after a change
};

FlashHistory::FlashHistory() : impl_(std::make_unique<Impl>()) {}

FlashHistory::~FlashHistory() = default;

// The listener keeps a raw pointer to Impl, so this FlashHistory must outlive every version the
// firmware tells. Each call to start() adds one more listener.
void FlashHistory::start(FirmwareVersion &firmware, const std::string &path) {
    QUIL_ASSERT_MAIN_LOOP();
    impl_->start(path, firmware);
    firmware.on_told(
        [impl = impl_.get()](const std::string &version) { impl->firmware_told(version); });
}

void FlashHistory::settle(FlashKind road) {
    QUIL_ASSERT_MAIN_LOOP();
    impl_->settle(road);
}

HistoryTicket FlashHistory::begin(FlashKind road, std::string_view payload, uid_t uid) {
    QUIL_ASSERT_MAIN_LOOP();
    return impl_->begin(road, payload, uid);
}

void FlashHistory::end(HistoryTicket ticket, FlashOutcome outcome, std::string_view reason) {
    QUIL_ASSERT_MAIN_LOOP();
    impl_->end(ticket, outcome, reason, std::nullopt);
}

void FlashHistory::running(FlashKind road, HistoryTicket ticket) {
    QUIL_ASSERT_MAIN_LOOP();
    impl_->running(road, ticket);
}

void FlashHistory::flash_ended(FlashKind road, FlashOutcome outcome, std::string_view reason,
                               std::optional<std::string_view> firmware_after) {
    QUIL_ASSERT_MAIN_LOOP();
    impl_->flash_ended(road, outcome, reason, firmware_after);
}

GVariant *FlashHistory::records(guint32 limit) {
    QUIL_ASSERT_MAIN_LOOP();
    return impl_->records(limit);
}

// The order of the checks matters. "fastboot_flashing" with a non-zero rtcode falls through to
// failed, and a refusal keeps its whole text as the reason. For example, rtcode -1 with "" is read
// as no answer in time, and rtcode 5 with "xyz" as not reaching the helper, with "(rtcode 5)".
std::optional<std::pair<FlashOutcome, std::string>> quil_history_fastboot_answer(
    std::int32_t rtcode, std::string_view text) {
    if (rtcode == 0 && text == kFastbootFlashing)
        return std::nullopt;
    if (text.starts_with(kFastbootRefused))
        return std::make_pair(FlashOutcome::refused, std::string(text));
    if (text == kFastbootSwitchPort)
        return std::make_pair(FlashOutcome::failed,
                              std::string("the module did not show up in its bootloader "
                                          "(fastboot_switch_port)"));
    if (text == kDefaultAnswer)
        return std::make_pair(FlashOutcome::refused,
                              std::string("quil-helper-mbim answered ERROR (a fastboot flash "
                                          "under way, no module at work, or stopping)"));
    if (rtcode != 0 && text.empty())
        return std::make_pair(FlashOutcome::failed,
                              std::string("no answer from quil-helper-mbim in time"));
    return std::make_pair(
        FlashOutcome::failed,
        "the request did not reach quil-helper-mbim (rtcode " + std::to_string(rtcode) + ")");
}

// Parses each field at its first colon, so "ap:a:b" gives group ap with value "a:b". Fields
// without a colon are skipped, repeated group keys are all kept, and an empty path keeps the
// default. "path" on the EDL road is dropped. For example, fastboot with "ap:1.2;path:/x/;foo:1"
// gives groups [(ap, 1.2)] and package "/x/".
HistoryRequest quil_history_request(FlashKind road, std::string_view payload) {
    HistoryRequest request;
    request.package = road == FlashKind::edl ? QDL_PACKAGE_DIR : kDefaultPackage;
    while (!payload.empty()) {
        std::size_t end = payload.find(';');
        std::string_view field = payload.substr(0, end);
        // Moves past the separator, or to the end when this was the last field, so the loop always
        // ends.
        payload.remove_prefix(end == std::string_view::npos ? payload.size() : end + 1);
        std::size_t colon = field.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view key = field.substr(0, colon);
        std::string value = quil_printable(field.substr(colon + 1));
        if (key == kPathKey && road == FlashKind::fastboot && !value.empty()) {
            request.package = std::move(value);
            continue;
        }
        for (std::string_view group : kGroupKeys) {
            if (key == group) {
                request.groups.emplace_back(std::string(key), std::move(value));
                break;
            }
        }
    }
    return request;
}
