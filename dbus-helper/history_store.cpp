// SPDX-License-Identifier: GPL-2.0-or-later
#include "history_store.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

namespace quil {

namespace {

// "QHIS": tells this history from any other SQLite file.
constexpr int kApplicationId = 0x51484953;
// Stored as the file's user_version by make_schema; check calls any history whose user_version
// differs unusable rather than reading it.
constexpr int kSchemaVersion = 1;

// Looked up by name in sqlite_schema by check, so it must stay the same name as the table in
// kCreateTable.
constexpr std::string_view kTable = "flashes";
// Compared with what the file says its table is: the text must stay as it is.
constexpr std::string_view kCreateTable =
    "CREATE TABLE flashes ("
    "id INTEGER PRIMARY KEY, "
    "road TEXT NOT NULL, "
    "groups TEXT NOT NULL, "
    "package TEXT NOT NULL, "
    "uid INTEGER NOT NULL, "
    "started_us INTEGER NOT NULL, "
    "ended_us INTEGER NOT NULL, "
    "outcome TEXT NOT NULL, "
    "reason TEXT NOT NULL, "
    "firmware_before TEXT NOT NULL, "
    "firmware_after TEXT NOT NULL"
    ") STRICT";

// read takes the columns by position (0 is id, 10 is firmware_after), so every SELECT built from
// this list must keep this order.
constexpr std::string_view kColumns =
    "id, road, groups, package, uid, started_us, ended_us, outcome, reason, firmware_before, "
    "firmware_after";

// The longest value SQLite hands back: a hostile file's huge text is refused, not read.
constexpr int kValueLimit = 64 * 1024;
// The page cache of a history of 500 short records.
constexpr const char *kCacheSize = "PRAGMA cache_size = -128";
// Write-ahead log, synced at every commit: one fsync per write, and a record written
// when a flash begins survives a power cut during the flash. The log is cut back to
// this size after each checkpoint.
constexpr const char *kJournal =
    "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA journal_size_limit = 1048576";

// flash_outcome_text indexes this array by the FlashOutcome value and flash_outcome_from searches
// it, so its order must follow the enum's; "running" is also the literal the running() query
// matches.
constexpr std::array<std::string_view, 6> kOutcomes = {"running", "ok",      "failed",
                                                       "refused", "stalled", "interrupted"};

// The text made valid UTF-8 and cut to kHistoryTextMax bytes at a character's boundary.
std::string bounded_text(std::string_view text) {
    // The text is copied as is when already valid; otherwise g_utf8_make_valid replaces each
    // invalid sequence, so a stored or read value is always valid UTF-8.
    std::string valid;
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        valid.assign(text);
    } else {
        g_autofree gchar *made = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
        valid = made;
    }
    // A NUL would end the text for every reader.
    valid = valid.substr(0, valid.find('\0'));
    // valid[kHistoryTextMax] is only read below, where the size is larger than that, so the index
    // stays in range.
    if (valid.size() <= kHistoryTextMax)
        return valid;
    std::size_t end = kHistoryTextMax;
    // Steps back over continuation bytes (10xxxxxx) so the cut never splits a character: if a
    // 3-byte character starts at kHistoryTextMax - 1, valid[end] is its second byte, end moves
    // back one to the lead byte, and the whole character is dropped.
    while (end > 0 && (static_cast<unsigned char>(valid[end]) & 0xc0) == 0x80)
        --end;
    valid.resize(end);
    return valid;
}

// A value read from the file gets the same bounding as one written, so text from any file is valid
// UTF-8 and short; NULL or an empty value gives an empty string.
std::string column_text(sqlite3_stmt *statement, int column) {
    const unsigned char *text = sqlite3_column_text(statement, column);
    // Asked after sqlite3_column_text so the count is of the UTF-8 form just produced.
    int bytes = sqlite3_column_bytes(statement, column);
    if (text == nullptr || bytes <= 0)
        return {};
    return bounded_text(
        std::string_view(reinterpret_cast<const char *>(text), static_cast<std::size_t>(bytes)));
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed because `bounded` is gone when
// this returns.
bool bind_text(sqlite3_stmt *statement, int index, std::string_view text) {
    std::string bounded = bounded_text(text);
    return sqlite3_bind_text(statement, index, bounded.data(), static_cast<int>(bounded.size()),
                             SQLITE_TRANSIENT) == SQLITE_OK;
}

// With extended result codes the primary code is the low byte, so masking makes every extended
// corruption code count as corruption too.
bool is_corruption(int rc) {
    int primary = rc & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// The single-value answer of a pragma or query; empty when there is none.
std::optional<std::string> single_text(sqlite3 *db, std::string_view sql, int *rc) {
    // The statement did not compile; the connection's extended code tells the caller whether the
    // file is corrupt or something else failed.
    SqliteStatement statement = sqlite_prepare(db, sql);
    if (!statement) {
        *rc = sqlite3_extended_errcode(db);
        return std::nullopt;
    }
    *rc = sqlite3_step(statement.get());
    // SQLITE_DONE (no row) or an error: no value, and *rc says which.
    if (*rc != SQLITE_ROW)
        return std::nullopt;
    // Copied before the next step, because the column's pointer is not valid after it.
    std::string value = column_text(statement.get(), 0);
    *rc = sqlite3_step(statement.get());
    // More than one row is not the single answer asked for.
    if (*rc != SQLITE_DONE)
        return std::nullopt;
    *rc = SQLITE_OK;
    return value;
}

// Unlike single_text this takes the first row and does not check for a second; a NULL column reads
// as 0.
std::optional<std::int64_t> single_integer(sqlite3 *db, std::string_view sql, int *rc) {
    SqliteStatement statement = sqlite_prepare(db, sql);
    if (!statement) {
        *rc = sqlite3_extended_errcode(db);
        return std::nullopt;
    }
    *rc = sqlite3_step(statement.get());
    if (*rc != SQLITE_ROW)
        return std::nullopt;
    std::int64_t value = sqlite3_column_int64(statement.get(), 0);
    *rc = SQLITE_OK;
    return value;
}

// Why an existing file at `path` cannot be a history of ours before SQLite reads it;
// empty when it may be one (or is not there).
std::optional<std::string> unusable_file(const std::string &path) {
    struct stat st {};
    // lstat rather than stat so a symbolic link at the path is seen as a link instead of followed;
    // a path that is not there, or that lstat fails on, is left for SQLite to open or create.
    if (lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    if (S_ISLNK(st.st_mode))
        return "it is a symbolic link";
    if (!S_ISREG(st.st_mode))
        return "it is not a regular file";
    // A file of another user is refused before SQLite reads a byte of it.
    if (st.st_uid != geteuid())
        return "it belongs to uid " + std::to_string(st.st_uid);
    if (st.st_size > kHistoryFileMax)
        return "it is larger than " + std::to_string(kHistoryFileMax) + " bytes";
    struct stat log {};
    // The write-ahead log is checked too, because SQLite reads it when it opens the database.
    if (lstat((path + "-wal").c_str(), &log) == 0 &&
        (!S_ISREG(log.st_mode) || log.st_uid != geteuid() || log.st_size > kHistoryFileMax))
        return "its write-ahead log is not a regular file of ours of a sane size";
    return std::nullopt;
}

bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// The file and its logs moved to PATH.corrupt (an older one replaced), the shared
// memory index removed: nothing of it is taken for the new history's.
bool move_aside(const std::string &path, std::string *error) {
    // An older PATH.corrupt is replaced by the rename, so only the latest bad file is kept.
    std::string aside = path + ".corrupt";
    // ENOENT is tolerated, so a path with no file at all still goes on to clear its logs.
    if (rename(path.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
        *error = "can't move " + path + " to " + aside + ": " + std::strerror(errno);
        return false;
    }
    for (const char *side : {"-wal", "-journal"}) {
        std::string log = path + side;
        std::string log_aside = aside + side;
        // A log that can't be renamed is deleted instead, so it is not read back into the new file
        // at this path.
        if (rename(log.c_str(), log_aside.c_str()) != 0 && errno != ENOENT)
            unlink(log.c_str());
    }
    // The shared-memory index of both names is removed; SQLite makes a new one, and a stale index
    // must not be used with different files.
    unlink((path + "-shm").c_str());
    unlink((aside + "-shm").c_str());
    return true;
}

// usable: this history; fresh: an empty database to be given the schema; unusable: a file to be
// moved aside; failed: a read error that does not show the file is bad.
enum class Verdict { usable, fresh, unusable, failed };

struct Check {
    Verdict verdict;
    std::string why;
};

// Applied before check reads anything, so the limits and switches below already hold while a
// foreign file is examined.
void configure(sqlite3 *db) {
    sqlite3_extended_result_codes(db, 1);
    // A few writes per flash: the lookaside memory of a busy connection is not worth its
    // hundred kilobytes.
    sqlite3_db_config(db, SQLITE_DBCONFIG_LOOKASIDE, nullptr, 0, 0);
    // Defensive mode, and no triggers, views, untrusted schema functions or extensions, so the
    // file's own schema can't make the connection run code of the file's choosing.
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    // No string or blob over kValueLimit bytes is handed back or stored.
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kValueLimit);
    sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
    // The result is ignored: the cache size is only tuning.
    sqlite3_exec(db, kCacheSize, nullptr, nullptr, nullptr);
}

// Whether the open database is this history, a new empty file, or something else.
Check check(sqlite3 *db) {
    int rc = SQLITE_OK;
    // A file that is no database at all fails here already.
    std::optional<std::string> integrity = single_text(db, "PRAGMA quick_check", &rc);
    // rc tells a file SQLite calls corrupt (moved aside) from a failure such as I/O or a busy lock
    // (the open is given up).
    if (!integrity) {
        if (is_corruption(rc))
            return {Verdict::unusable, std::string("SQLite says: ") + sqlite3_errstr(rc)};
        return {Verdict::failed, std::string("quick check: ") + sqlite3_errstr(rc)};
    }
    if (*integrity != "ok")
        return {Verdict::unusable, "it fails SQLite's quick check"};
    std::optional<std::int64_t> objects =
        single_integer(db, "SELECT count(*) FROM sqlite_schema", &rc);
    std::optional<std::int64_t> application = single_integer(db, "PRAGMA application_id", &rc);
    std::optional<std::int64_t> version = single_integer(db, "PRAGMA user_version", &rc);
    if (!objects || !application || !version)
        return {is_corruption(rc) ? Verdict::unusable : Verdict::failed,
                std::string("schema: ") + sqlite3_errstr(rc)};
    // All zero: a database SQLite has just created, or one never written, which gets the schema.
    if (*objects == 0 && *application == 0 && *version == 0)
        return {Verdict::fresh, {}};
    if (*application != kApplicationId)
        return {Verdict::unusable,
                "it is no flash history (application id " + std::to_string(*application) + ")"};
    if (*version != kSchemaVersion)
        return {Verdict::unusable,
                "it is a history of another version (" + std::to_string(*version) + ")"};
    // The table's INTEGER PRIMARY KEY is its rowid, so the table is the one schema object; an
    // extra index, trigger or view makes the file foreign.
    if (*objects != 1)
        return {Verdict::unusable,
                "its schema holds " + std::to_string(*objects) + " objects, not one table"};
    std::string table(kTable);
    SqliteStatement statement =
        sqlite_prepare(db, "SELECT sql FROM sqlite_schema WHERE type = 'table' AND name = ?");
    if (!statement ||
        sqlite3_bind_text(statement.get(), 1, table.c_str(), -1, SQLITE_STATIC) != SQLITE_OK)
        return {Verdict::failed, std::string("schema: ") + sqlite3_errmsg(db)};
    // The CREATE text stored in sqlite_schema is compared byte for byte with kCreateTable, which
    // is why that text must not change.
    if (sqlite3_step(statement.get()) != SQLITE_ROW ||
        column_text(statement.get(), 0) != kCreateTable)
        return {Verdict::unusable, "its table is not the history's"};
    return {Verdict::usable, {}};
}

bool make_schema(sqlite3 *db, std::string *error) {
    SqliteTransaction transaction(db);
    std::string create(kCreateTable);
    std::string pragmas = "PRAGMA application_id = " + std::to_string(kApplicationId) +
                          "; PRAGMA user_version = " + std::to_string(kSchemaVersion);
    if (!transaction || sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK ||
        transaction.commit() != SQLITE_OK) {
        *error = std::string("can't make the history's table: ") + sqlite3_errmsg(db);
        return false;
    }
    return true;
}

// NOFOLLOW refuses a symbolic link at the path, NOMUTEX leaves locking off for a connection used
// from one thread, and EXRESCODE gives extended codes from the open itself.
SqliteDb open_connection(const std::string &path, int *rc) {
    sqlite3 *raw = nullptr;
    *rc = sqlite3_open_v2(path.c_str(), &raw,
                          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW |
                              SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                          nullptr);
    SqliteDb db(raw);
    // On failure the connection is dropped, so callers test only whether the returned db is empty.
    if (*rc != SQLITE_OK)
        db.reset();
    return db;
}

}  // namespace

// Indexes kOutcomes by the enum value: the outcome must be one of the six the array holds.
std::string_view flash_outcome_text(FlashOutcome outcome) {
    return kOutcomes[static_cast<std::size_t>(outcome)];
}

// nullopt for a text no outcome has; read skips a row with such an outcome.
std::optional<FlashOutcome> flash_outcome_from(std::string_view text) {
    for (std::size_t i = 0; i < kOutcomes.size(); ++i)
        if (kOutcomes[i] == text)
            return static_cast<FlashOutcome>(i);
    return std::nullopt;
}

std::optional<FlashKind> flash_kind_from(std::string_view text) {
    for (FlashKind kind : {FlashKind::fastboot, FlashKind::edl})
        if (text == flash_kind_name(kind))
            return kind;
    return std::nullopt;
}

// Pairs joined as group:version with ';' between them: {("modem","1.2"),("dsp","3")} gives
// "modem:1.2;dsp:3", and an empty list gives "".
std::string history_groups_text(const std::vector<std::pair<std::string, std::string>> &groups) {
    std::string text;
    for (const auto &[group, version] : groups) {
        if (!text.empty())
            text += ';';
        text += group + ':' + version;
    }
    return text;
}

// Splits at ';' and then at the first ':' of each field, so "a:b:c" gives ("a","b:c"); a field
// with no ':' or an empty group is dropped: "modem:1.2;;:x;dsp" gives only ("modem","1.2").
std::vector<std::pair<std::string, std::string>> history_groups_from(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> groups;
    while (!text.empty()) {
        std::size_t end = text.find(';');
        std::string_view field = text.substr(0, end);
        // With no ';' left the last field takes the rest of the text, ending the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        std::size_t colon = field.find(':');
        if (colon == 0 || colon == std::string_view::npos)
            continue;
        groups.emplace_back(field.substr(0, colon), field.substr(colon + 1));
    }
    return groups;
}

// The first pass opens the file at the path; if it is unusable it is moved aside and the second
// pass opens a new empty file there, which must be usable or the open fails.
std::optional<HistoryStore> HistoryStore::open(const std::string &path, Opened *opened,
                                               std::string *error) {
    *opened = Opened{};
    // Twice at most: the file found, then a new one in its place.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // These file checks run before SQLite opens anything, so a link, a foreign file or an
        // oversized file is moved aside unread.
        std::optional<std::string> unusable = unusable_file(path);
        int rc = SQLITE_OK;
        SqliteDb db;
        if (!unusable) {
            db = open_connection(path, &rc);
            if (!db) {
                // Nothing at the path means SQLite could not create the file, which moving aside
                // can't help; a file that is there but won't open is treated as unusable.
                if (!exists(path)) {
                    *error = "can't make " + path + ": " + sqlite3_errstr(rc);
                    return std::nullopt;
                }
                unusable = std::string("SQLite can't open it: ") + sqlite3_errstr(rc);
            }
        }
        if (db) {
            configure(db.get());
            Check checked = check(db.get());
            switch (checked.verdict) {
                case Verdict::usable:
                case Verdict::fresh:
                    // WAL and its sync settings are set only after the check, so a file found
                    // unusable is never changed by this connection.
                    if (sqlite3_exec(db.get(), kJournal, nullptr, nullptr, nullptr) != SQLITE_OK) {
                        *error = path + ": " + sqlite3_errmsg(db.get());
                        return std::nullopt;
                    }
                    // A fresh file gets its table only after the journal mode is set, so the
                    // schema is written through the log.
                    if (checked.verdict == Verdict::fresh && !make_schema(db.get(), error))
                        return std::nullopt;
                    return HistoryStore(path, std::move(db));
                case Verdict::failed:
                    *error = path + ": " + checked.why;
                    return std::nullopt;
                case Verdict::unusable:
                    unusable = checked.why;
                    break;
            }
            // The connection is closed before the files are renamed, so no open handle still
            // points at the file that is moved aside.
            db.reset();
        }
        // The file made anew failed as well; giving up here keeps the open from looping.
        if (attempt == 1) {
            *error = path + " still unusable after it was made anew: " + *unusable;
            return std::nullopt;
        }
        if (!move_aside(path, error))
            return std::nullopt;
        // Tells the caller an old file was moved aside and why, even when the second pass then
        // succeeds.
        opened->moved_aside = true;
        opened->why = *unusable;
    }
    return std::nullopt;
}

// Records the connection's last error and whether it is corruption; it always returns false so
// callers can write `return failed(...)`.
bool HistoryStore::failed(std::string_view what) {
    int rc = sqlite3_extended_errcode(db_.get());
    corrupt_ = is_corruption(rc);
    error_ = std::string(what) + ": " + sqlite3_errmsg(db_.get());
    return false;
}

// Done or OK clears the stored error and the corruption flag; any other code is recorded, and
// corruption is judged from that code, not the connection's.
bool HistoryStore::finished(int rc, std::string_view what) {
    if (rc == SQLITE_DONE || rc == SQLITE_OK) {
        corrupt_ = false;
        error_.clear();
        return true;
    }
    corrupt_ = is_corruption(rc);
    error_ = std::string(what) + ": " + sqlite3_errstr(rc);
    return false;
}

// The insert and the prune run in one transaction, so the file never holds more than
// kHistoryMaxRecords records after a commit.
std::optional<std::int64_t> HistoryStore::add(const FlashHistoryEntry &entry) {
    sqlite3 *db = db_.get();
    SqliteTransaction transaction(db);
    if (!transaction) {
        failed("begin");
        return std::nullopt;
    }
    SqliteStatement insert = sqlite_prepare(
        db,
        "INSERT INTO flashes (road, groups, package, uid, started_us, ended_us, outcome, "
        "reason, firmware_before, firmware_after) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!insert) {
        failed("insert");
        return std::nullopt;
    }
    sqlite3_stmt *s = insert.get();
    bool bound =
        bind_text(s, 1, flash_kind_name(entry.road)) &&
        bind_text(s, 2, history_groups_text(entry.groups)) && bind_text(s, 3, entry.package) &&
        sqlite3_bind_int64(s, 4, entry.uid) == SQLITE_OK &&
        sqlite3_bind_int64(s, 5, entry.started_us) == SQLITE_OK &&
        sqlite3_bind_int64(s, 6, entry.ended_us) == SQLITE_OK &&
        bind_text(s, 7, flash_outcome_text(entry.outcome)) && bind_text(s, 8, entry.reason) &&
        bind_text(s, 9, entry.firmware_before) && bind_text(s, 10, entry.firmware_after);
    if (!bound) {
        failed("insert");
        return std::nullopt;
    }
    int rc = sqlite3_step(s);
    if (rc != SQLITE_DONE) {
        finished(rc, "insert");
        return std::nullopt;
    }
    // The new row's id, taken before the prune, which keeps it since it is the newest.
    std::int64_t id = sqlite3_last_insert_rowid(db);
    // Everything older than the newest kHistoryMaxRecords goes.
    SqliteStatement prune =
        sqlite_prepare(db,
                       "DELETE FROM flashes WHERE id <= "
                       "(SELECT id FROM flashes ORDER BY id DESC LIMIT 1 OFFSET ?)");
    // OFFSET N picks the id of the (N+1)th newest row: with N = 3 and ids 1 to 5 it yields 2, and
    // ids 1 and 2 go; with N or fewer rows the subquery is NULL and `id <= NULL` deletes nothing.
    if (!prune || sqlite3_bind_int64(prune.get(), 1,
                                     static_cast<std::int64_t>(kHistoryMaxRecords)) != SQLITE_OK) {
        failed("prune");
        return std::nullopt;
    }
    rc = sqlite3_step(prune.get());
    if (rc != SQLITE_DONE) {
        finished(rc, "prune");
        return std::nullopt;
    }
    if (!finished(transaction.commit(), "commit"))
        return std::nullopt;
    return id;
}

// A nullopt firmware_after binds NULL, and coalesce then keeps the value already stored.
bool HistoryStore::finish(std::int64_t id, FlashOutcome outcome, std::string_view reason,
                          std::int64_t ended_us, std::optional<std::string_view> firmware_after) {
    sqlite3 *db = db_.get();
    SqliteTransaction transaction(db);
    if (!transaction)
        return failed("begin");
    SqliteStatement update =
        sqlite_prepare(db,
                       "UPDATE flashes SET outcome = ?, reason = ?, ended_us = ?, "
                       "firmware_after = coalesce(?, firmware_after) WHERE id = ?");
    if (!update)
        return failed("update");
    sqlite3_stmt *s = update.get();
    bool bound = bind_text(s, 1, flash_outcome_text(outcome)) && bind_text(s, 2, reason) &&
                 sqlite3_bind_int64(s, 3, ended_us) == SQLITE_OK &&
                 (firmware_after ? bind_text(s, 4, *firmware_after)
                                 : sqlite3_bind_null(s, 4) == SQLITE_OK) &&
                 sqlite3_bind_int64(s, 5, id) == SQLITE_OK;
    if (!bound)
        return failed("update");
    // An id with no row still succeeds, since an UPDATE of no rows ends in SQLITE_DONE.
    if (!finished(sqlite3_step(s), "update"))
        return false;
    return finished(transaction.commit(), "commit");
}

bool HistoryStore::set_firmware_after(std::int64_t id, std::string_view firmware_after) {
    sqlite3 *db = db_.get();
    SqliteTransaction transaction(db);
    if (!transaction)
        return failed("begin");
    SqliteStatement update =
        sqlite_prepare(db, "UPDATE flashes SET firmware_after = ? WHERE id = ?");
    if (!update)
        return failed("update");
    if (!bind_text(update.get(), 1, firmware_after) ||
        sqlite3_bind_int64(update.get(), 2, id) != SQLITE_OK)
        return failed("update");
    if (!finished(sqlite3_step(update.get()), "update"))
        return false;
    return finished(transaction.commit(), "commit");
}

// A row with an unknown road or outcome, or a uid outside 32 bits, is skipped rather than failing
// the whole read.
std::vector<FlashHistoryEntry> HistoryStore::read(sqlite3_stmt *statement, bool *ok) {
    std::vector<FlashHistoryEntry> entries;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        std::optional<FlashKind> road = flash_kind_from(column_text(statement, 1));
        std::optional<FlashOutcome> outcome = flash_outcome_from(column_text(statement, 7));
        std::int64_t uid = sqlite3_column_int64(statement, 4);
        if (!road || !outcome || uid < 0 || uid > std::numeric_limits<std::uint32_t>::max())
            continue;
        FlashHistoryEntry entry;
        entry.id = sqlite3_column_int64(statement, 0);
        entry.road = *road;
        entry.groups = history_groups_from(column_text(statement, 2));
        entry.package = column_text(statement, 3);
        entry.uid = static_cast<std::uint32_t>(uid);
        entry.started_us = sqlite3_column_int64(statement, 5);
        entry.ended_us = sqlite3_column_int64(statement, 6);
        entry.outcome = *outcome;
        entry.reason = column_text(statement, 8);
        entry.firmware_before = column_text(statement, 9);
        entry.firmware_after = column_text(statement, 10);
        entries.push_back(std::move(entry));
    }
    // The loop ends on SQLITE_DONE or on an error; after an error the rows read so far are still
    // returned, and *ok is false.
    bool read_all = finished(rc, "read");
    if (ok != nullptr)
        *ok = read_all;
    return entries;
}

// Newest first, at most `limit` records; records skipped by read are counted in the limit, so
// fewer may come back.
std::vector<FlashHistoryEntry> HistoryStore::newest(std::size_t limit, bool *ok) {
    std::string sql = "SELECT " + std::string(kColumns) + " FROM flashes ORDER BY id DESC LIMIT ?";
    SqliteStatement select = sqlite_prepare(db_.get(), sql);
    if (!select ||
        sqlite3_bind_int64(select.get(), 1, static_cast<std::int64_t>(limit)) != SQLITE_OK) {
        failed("select");
        if (ok != nullptr)
            *ok = false;
        return {};
    }
    return read(select.get(), ok);
}

// Every record still marked running, oldest first.
std::vector<FlashHistoryEntry> HistoryStore::running(bool *ok) {
    std::string sql =
        "SELECT " + std::string(kColumns) + " FROM flashes WHERE outcome = 'running' ORDER BY id";
    SqliteStatement select = sqlite_prepare(db_.get(), sql);
    if (!select) {
        failed("select");
        if (ok != nullptr)
            *ok = false;
        return {};
    }
    return read(select.get(), ok);
}

// Exposes the file-moving step to callers outside this file, with the same renames and deletions
// as open uses.
bool history_move_aside(const std::string &path, std::string *error) {
    return move_aside(path, error);
}

}  // namespace quil
