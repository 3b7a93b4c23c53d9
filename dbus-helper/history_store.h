// SPDX-License-Identifier: GPL-2.0-or-later
// The flash history on disk: one SQLite file, one record per flash request that passed
// authorization, the newest kHistoryMaxRecords kept. Every write is one transaction.
//
// The file is taken for hostile: it is opened without following a symbolic link, and
// used only when it is a regular file of a sane size that holds exactly this schema
// (its application id and version, one table, no trigger, view or index of anyone
// else's) and passes SQLite's quick check. Anything else is moved aside (PATH.corrupt,
// its journal beside it) and a new history made. Triggers, views and untrusted schema
// functions are off; every text read back is made valid UTF-8 and cut to its bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "flash_outcome.h"
#include "flash_run.h"
#include "sqlite_handle.h"

namespace quil {

// "fastboot" or "edl" back to its kind.
std::optional<FlashKind> flash_kind_from(std::string_view text);

// The records kept: the oldest go beyond this many.
inline constexpr std::size_t kHistoryMaxRecords = 500;
// The longest text of a field, in bytes (cut at a character's boundary).
inline constexpr std::size_t kHistoryTextMax = 512;
// A history file larger than this is no history of ours.
inline constexpr std::int64_t kHistoryFileMax = 8 * 1024 * 1024;

// One flash request as the history keeps it. Times are microseconds since the epoch.
struct FlashHistoryEntry {
    std::int64_t id = 0;
    FlashKind road = FlashKind::fastboot;
    // The image groups the payload named with their versions, in its order ("ap", "A1").
    std::vector<std::pair<std::string, std::string>> groups;
    std::string package;  // the package directory
    std::uint32_t uid = 0;
    std::int64_t started_us = 0;
    std::int64_t ended_us = 0;  // 0 while it runs
    FlashOutcome outcome = FlashOutcome::running;
    std::string reason;  // the refusal, the failing step, what stalled; empty when ok
    std::string firmware_before;
    std::string firmware_after;
};

// The groups as one text, "ap:A1;md:M1", and back.
std::string history_groups_text(const std::vector<std::pair<std::string, std::string>> &groups);
std::vector<std::pair<std::string, std::string>> history_groups_from(std::string_view text);

// Moves the file at `path` aside (PATH.corrupt, its journal beside it), e.g. after
// SQLite said it is corrupt while it was in use. False, *error set, when it cannot.
bool history_move_aside(const std::string &path, std::string *error);

class HistoryStore {
  public:
    // What open() did besides opening.
    struct Opened {
        bool moved_aside = false;  // the file found was no history: moved to PATH.corrupt
        std::string why;           // what was wrong with it
    };

    // Opens the history at `path`, making it when it is not there; a file that is no
    // usable history is moved aside first (*opened says so). Empty when no history can
    // be had at all, *error says why.
    static std::optional<HistoryStore> open(const std::string &path, Opened *opened,
                                            std::string *error);

    HistoryStore(HistoryStore &&) = default;
    HistoryStore &operator=(HistoryStore &&) = default;

    // A new record (its id is made here); the oldest beyond kHistoryMaxRecords go in the
    // same transaction. The new id, or empty on failure.
    std::optional<std::int64_t> add(const FlashHistoryEntry &entry);
    // The end of a running record: outcome, reason, end time and, when given, the
    // firmware after it. False on failure (a record that is not there is no failure).
    bool finish(std::int64_t id, FlashOutcome outcome, std::string_view reason,
                std::int64_t ended_us, std::optional<std::string_view> firmware_after);
    // The firmware after an ended record, told later.
    bool set_firmware_after(std::int64_t id, std::string_view firmware_after);

    // At most `limit` records, the newest first; those that cannot be read back (an
    // unknown road or outcome) are left out.
    std::vector<FlashHistoryEntry> newest(std::size_t limit, bool *ok = nullptr);
    // Every record still marked running, the oldest first.
    std::vector<FlashHistoryEntry> running(bool *ok = nullptr);

    // Why the last call failed, and whether SQLite said the file is no database or
    // corrupt (the caller may move it aside with reopen()).
    const std::string &error() const { return error_; }
    bool corrupt() const { return corrupt_; }

    const std::string &path() const { return path_; }

  private:
    HistoryStore(std::string path, SqliteDb db) : path_(std::move(path)), db_(std::move(db)) {}
    bool failed(std::string_view what);
    bool finished(int rc, std::string_view what);
    std::vector<FlashHistoryEntry> read(sqlite3_stmt *statement, bool *ok);

    std::string path_;
    SqliteDb db_;
    std::string error_;
    bool corrupt_ = false;
};

}  // namespace quil
