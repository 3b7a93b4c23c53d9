// SPDX-License-Identifier: GPL-2.0-or-later
// The flash history of the D-Bus helper, one object on the main loop over the store
// (history_store.h), fed from both flash roads as their requests and statuses pass
// through this daemon: one record per flash request that passed authorization, begun
// (running) when it is served and ended as it ends: refused before anything was
// touched, failed or stalled with the step that did, ok once the flashed module is
// back with its firmware version, interrupted when the daemon ended meanwhile.
//
// The history never stops or fails a flash: a file that cannot be opened or is corrupt
// is moved aside and a new one made (one Warning), a write that fails is logged with
// one Warning until one succeeds again.
#pragma once

#include <glib.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "flash_run.h"
#include "history_store.h"

class FirmwareVersion;

// The history's file, relative to the working directory (/var/lib/quil-helper for the
// unit).
inline constexpr const char *kHistoryFile = "history.db";

// A record begun: which file it lives in and its id there; empty when nothing was
// written (no history could be had).
struct HistoryTicket {
    std::uint64_t generation = 0;
    std::int64_t id = 0;
    explicit operator bool() const { return id != 0; }
};

// Made in main; lives as long as the loop runs. Main loop only.
class FlashHistory {
  public:
    FlashHistory();
    FlashHistory(const FlashHistory &) = delete;
    FlashHistory &operator=(const FlashHistory &) = delete;
    ~FlashHistory();

    // At start-up: opens the history at `path`; the firmware version before a flash and
    // after it are `firmware`'s, which outlives the loop. Records a killed daemon left
    // running are settled road by road (settle).
    void start(FirmwareVersion &firmware, const std::string &path = kHistoryFile);

    // At start-up: the records of `road` still marked running. A fastboot flash is the
    // MBIM helper's: when its runtime record is there, the newest such record is taken
    // for the flash under way (its final status ends it, or the flash watch's silence);
    // the others, and every EDL record, are interrupted. For EDL this is called once no
    // qdl of an earlier daemon runs any more.
    void settle(quil::FlashKind road);

    // A flash request of `road` from `uid` passed authorization: its record begins,
    // running, with the firmware known now as "before".
    HistoryTicket begin(quil::FlashKind road, std::string_view payload, uid_t uid);

    // The request of `ticket` ended before its flash ran (refused, or failed on its way
    // to the module).
    void end(HistoryTicket ticket, quil::FlashOutcome outcome, std::string_view reason);

    // The flash of `ticket` runs now; it is its road's flash from here on. A flash of the
    // road still waiting for its module is ended (failed) by it.
    void running(quil::FlashKind road, HistoryTicket ticket);

    // The flash of `road` ended: ok once its module is back (with the firmware after
    // it), failed, stalled or interrupted. A flash that did not go well gets its firmware
    // after it when the module next tells it.
    void flash_ended(quil::FlashKind road, quil::FlashOutcome outcome, std::string_view reason,
                     std::optional<std::string_view> firmware_after = std::nullopt);

    // GetFlashHistory's answer, "aa{sv}", the newest `limit` records first (0: all); a
    // full reference of the caller's. The answer with every record is made once after
    // each change, serialised, and kept until the next one.
    GVariant *records(guint32 limit);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Main loop: the fastboot request's answer (rtcode, text) as the history reads it:
// nullopt for "fastboot_flashing" (it runs), otherwise how it ended and why.
std::optional<std::pair<quil::FlashOutcome, std::string>> quil_history_fastboot_answer(
    std::int32_t rtcode, std::string_view text);

// What a flash request's payload says for the history: its image groups with their
// versions, in the payload's order, and the package directory. Fields are
// "key:value" separated by ";": the keys ap, md, dev, oem and op are groups, "path"
// the package (fastboot only); others are left out.
struct HistoryRequest {
    std::vector<std::pair<std::string, std::string>> groups;
    std::string package;
};
HistoryRequest quil_history_request(quil::FlashKind road, std::string_view payload);
