// A prepared SQLite statement that is finalised with its owner, and a transaction that rolls
// back unless committed. Values always reach SQLite as bound parameters.
#pragma once

#include <cstdint>
#include <string>

#include <sqlite3.h>

namespace lumra {

class SqliteStatement {
  public:
    SqliteStatement(sqlite3* db, const char* sql) : db_(db) {
        result_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
    }
    ~SqliteStatement() { sqlite3_finalize(stmt_); }
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    // SQLITE_OK once prepared and bound, else the first failing result code.
    int result() const { return result_; }
    const char* error_text() const { return sqlite3_errmsg(db_); }

    SqliteStatement& bind(int index, int64_t value) {
        if (result_ == SQLITE_OK) result_ = sqlite3_bind_int64(stmt_, index, value);
        return *this;
    }
    SqliteStatement& bind(int index, const std::string& value) {
        if (result_ == SQLITE_OK)
            result_ = sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                                        SQLITE_TRANSIENT);
        return *this;
    }

    // SQLITE_ROW, SQLITE_DONE, or a failure (also a preparation or binding failure).
    int step() {
        if (result_ != SQLITE_OK) return result_;
        const int rc = sqlite3_step(stmt_);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) result_ = rc;
        return rc;
    }
    // Runs a statement that returns no rows: SQLITE_OK or the failure.
    int run() {
        const int rc = step();
        return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
    }

    // Makes a stepped statement ready to be bound and run again.
    void reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        if (stmt_) result_ = SQLITE_OK;
    }

    int64_t column_int(int column) const { return sqlite3_column_int64(stmt_, column); }
    bool column_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
    // A NULL column reads as the empty text.
    std::string column_text(int column) const {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)))
                    : std::string();
    }

  private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    int result_;
};

class SqliteTransaction {
  public:
    explicit SqliteTransaction(sqlite3* db) : db_(db) {
        result_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    }
    ~SqliteTransaction() {
        if (result_ == SQLITE_OK && !committed_)
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    SqliteTransaction(const SqliteTransaction&) = delete;
    SqliteTransaction& operator=(const SqliteTransaction&) = delete;

    // SQLITE_OK when the transaction began.
    int result() const { return result_; }
    int commit() {
        const int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        committed_ = rc == SQLITE_OK;
        return rc;
    }

  private:
    sqlite3* db_;
    int result_;
    bool committed_ = false;
};

// The number of tables of that name: SQLITE_OK or the failure (sqlite3_errmsg tells why).
inline int count_tables(sqlite3* db, const char* name, int& count) {
    SqliteStatement query(db,
                          "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?");
    query.bind(1, std::string(name));
    if (query.step() != SQLITE_ROW) return query.result();
    count = static_cast<int>(query.column_int(0));
    return SQLITE_OK;
}

}  // namespace lumra
