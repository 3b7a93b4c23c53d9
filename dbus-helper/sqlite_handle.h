// SPDX-License-Identifier: GPL-2.0-or-later
// RAII owners of SQLite's handles: a database connection closed and a prepared
// statement finalized when their owner goes away, and a transaction rolled back unless
// it was committed.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string_view>

namespace quil {

struct SqliteClose {
    void operator()(sqlite3 *db) const noexcept { sqlite3_close_v2(db); }
};
struct SqliteFinalize {
    void operator()(sqlite3_stmt *statement) const noexcept { sqlite3_finalize(statement); }
};

using SqliteDb = std::unique_ptr<sqlite3, SqliteClose>;
using SqliteStatement = std::unique_ptr<sqlite3_stmt, SqliteFinalize>;

// The statement of `sql` (one statement, no trailing text); empty when it cannot be
// prepared (sqlite3_errmsg tells why).
inline SqliteStatement sqlite_prepare(sqlite3 *db, std::string_view sql) {
    sqlite3_stmt *statement = nullptr;
    const char *tail = nullptr;
    if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), 0, &statement, &tail) !=
        SQLITE_OK)
        return SqliteStatement();
    return SqliteStatement(statement);
}

// BEGIN IMMEDIATE on construction; ROLLBACK when it goes away uncommitted.
class SqliteTransaction {
  public:
    explicit SqliteTransaction(sqlite3 *db)
        : db_(db),
          open_(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK) {}
    SqliteTransaction(const SqliteTransaction &) = delete;
    SqliteTransaction &operator=(const SqliteTransaction &) = delete;
    ~SqliteTransaction() {
        if (open_)
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }

    explicit operator bool() const { return open_; }

    // The result code of COMMIT (SQLITE_OK when it is made durable); a transaction that
    // could not commit is rolled back when it goes away.
    int commit() {
        if (!open_)
            return SQLITE_MISUSE;
        int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK)
            open_ = false;
        return rc;
    }

  private:
    sqlite3 *db_;
    bool open_;
};

}  // namespace quil
