/*
 * Builds the events_v2 table and copies legacy rows into it, inside one transaction that
 * create_event_schema opens and commits. The helpers return plain SQLite codes and the outer
 * function negates them. A return before the commit drops the new table together with any rows
 * already copied. The legacy table is only read.
 */
#include <cstdio>

#include <nlohmann/json.hpp>

#include "lumraserver/core/event_db.h"
#include "lumraserver/core/sqlite_statement.h"
#include "lumraserver/platform/logger.h"

namespace lumra {

namespace {

constexpr const char* kTable = "events_v2";

// Every legacy row becomes a row of the new table with type and version 0 and its three text
// columns as keys. Returns SQLITE_OK or the failure, logged.
int migrate_legacy_rows(sqlite3* db) {
    log()->info("Migrating data from table events ...");
    SqliteStatement rows(
        db, "SELECT epoch, severity, component_type, component_id, detail FROM events");
    // Preparing the query already fails when the legacy table lacks one of the columns, before any
    // row is copied.
    if (rows.result() != SQLITE_OK) {
        log()->error("Failed to migrate data: {}", rows.error_text());
        return rows.result();
    }
    // Prepared once and reused for each row. It needs events_v2 to exist, so the table has to be
    // created before this runs.
    SqliteStatement insert(db,
                           "INSERT INTO events_v2 (epoch, severity, message_version, event_type, "
                           "event_keys) VALUES (?, ?, 0, 0, ?)");
    if (insert.result() != SQLITE_OK) {
        log()->error("Failed to migrate data: {}", insert.error_text());
        return insert.result();
    }
    int rc;
    while ((rc = rows.step()) == SQLITE_ROW) {
        // NULL columns do not stop the copy: a NULL text becomes "" and a NULL number becomes 0,
        // which also satisfies the NOT NULL columns of the new table.
        const nlohmann::json keys = {{"component_type", rows.column_text(2)},
                                     {"component_id", rows.column_text(3)},
                                     {"detail", rows.column_text(4)}};
        // SQLite refuses new bindings on a statement that has run and not been reset.
        insert.reset();
        // The replace handler swaps invalid UTF-8 for a substitute character instead of throwing,
        // so one old row with odd bytes cannot block the migration. New events with such bytes are
        // refused instead.
        insert.bind(1, rows.column_int(0))
            .bind(2, rows.column_int(1))
            .bind(3, keys.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        if (insert.run() != SQLITE_OK) {
            log()->error("Failed to migrate event: {}", insert.error_text());
            log()->error("Failed to migrate data: {}", insert.error_text());
            return insert.result();
        }
    }
    if (rc != SQLITE_DONE) {
        log()->error("Failed to migrate data: {}", rows.error_text());
        return rc;
    }
    log()->info("Migration completed");
    return SQLITE_OK;
}

int create_and_migrate(sqlite3* db) {
    log()->info("Creating new {} table ...", kTable);
    // AUTOINCREMENT keeps ids of deleted rows from being used again, so ids keep rising across
    // purges. event_keys may be NULL, which is read back as no keys.
    SqliteStatement create(db,
                           "CREATE TABLE IF NOT EXISTS events_v2 ("
                           "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                           "epoch INTEGER UNSIGNED NOT NULL, "
                           "severity INTEGER UNSIGNED NOT NULL, "
                           "message_version INTEGER UNSIGNED NOT NULL, "
                           "event_type INTEGER UNSIGNED NOT NULL, "
                           "event_keys TEXT)");
    if (create.run() != SQLITE_OK) {
        std::printf("Failed to create events_v2 table: %s\n", create.error_text());
        std::fflush(stdout);
        return create.result();
    }
    log()->info("Created new {} table", kTable);

    int legacy = 0;
    if (int rc = count_tables(db, "events", legacy); rc != SQLITE_OK) {
        log()->error("Failed to check the existence of 'events' table: {}", sqlite3_errmsg(db));
        return rc;
    }
    if (legacy == 0) {
        log()->debug("No legacy table 'events' found");
        return SQLITE_OK;
    }
    return migrate_legacy_rows(db);
}

}  // namespace

int create_event_schema(sqlite3* db) {
    // Opened before the table is created, since SQLite can roll back a CREATE TABLE too. If an
    // empty events_v2 survived a failed copy, the next open would find it and never migrate the
    // legacy rows.
    SqliteTransaction transaction(db);
    if (transaction.result() != SQLITE_OK) {
        std::printf("Failed to create events_v2 table: %s\n", sqlite3_errmsg(db));
        std::fflush(stdout);
        return -transaction.result();
    }
    if (int rc = create_and_migrate(db); rc != SQLITE_OK) return -rc;
    if (int rc = transaction.commit(); rc != SQLITE_OK) {
        log()->error("Failed to migrate data: {}", sqlite3_errmsg(db));
        return -rc;
    }
    return 0;
}

}  // namespace lumra
