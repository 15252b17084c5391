// The event database: every recorded event as one row of the SQLite table "events_v2" in
// "conf\event.db" under the install folder, described by the event catalogue.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lumraserver/core/event_catalogue.h"

struct sqlite3;

namespace lumra {

struct EventRecord {
    uint64_t id = 0;
    uint64_t epoch = 0;
    uint32_t severity = 0;
    uint32_t message_version = 0;
    int32_t event_type = 0;
    std::map<std::string, std::string> keys;
};

using EventKeys = std::map<std::string, std::string>;

class LumraEventDB {
  public:
    // The process-wide database, opened (and created or migrated) on first use; empty when
    // the database or the catalogue cannot be used. A failed creation is tried again by the
    // next call.
    static std::shared_ptr<LumraEventDB> instance();

    ~LumraEventDB();
    LumraEventDB(const LumraEventDB&) = delete;
    LumraEventDB& operator=(const LumraEventDB&) = delete;

    // Logs the event's text and stores it: 0, -2 for a code the catalogue lacks, -5 for keys
    // that cannot be stored as JSON text, or the negated SQLite result code.
    int32_t insert_event(uint64_t code, const EventKeys& keys);
    // Several events in one transaction (one write to disk for the batch). Each is logged; an
    // unknown code is skipped as by insert_event. Returns the first failure or 0; on a
    // database failure none of the batch is stored.
    int32_t insert_events(const std::vector<std::pair<uint64_t, EventKeys>>& events);

    // The rows with severity >= min_severity and start <= epoch <= end, in ascending id.
    // 0, -5 for a row whose keys are not a JSON object, or the negated SQLite result code; the
    // records read before a failure stay in out.
    int32_t list_events(uint64_t start, uint64_t end, int32_t min_severity,
                        std::vector<EventRecord>& out);
    // The number of rows, or the negated SQLite result code.
    int32_t count_events();
    // Deletes the rows older than epoch (when epoch > 0), then all rows (entries 0) or all
    // but the newest entries rows (1000 when entries < 0). 0 or the negated SQLite code.
    int32_t purge_events(int64_t epoch, int32_t entries);
    // How long a call waits for another connection's lock before it fails as busy (5 s from
    // the open).
    void set_lock_wait_ms(int ms);

    // The loaded catalogue (read-only after creation).
    const std::map<std::string, EventJsonEntity>& entities() const { return catalogue_.entities; }
    const std::map<uint64_t, EventType>& types() const { return catalogue_.types; }

  private:
    LumraEventDB(sqlite3* db, EventCatalogue catalogue);

    static sqlite3* open_database();
    // Expands, logs and stores one event; mutex_ held by the caller.
    int32_t store_event(uint64_t code, const EventKeys& keys, int64_t now);

    // Calls may come from several threads (handlers, worker, drive bring-up tasks); they are
    // serialised here, innermost in the service's lock order.
    std::mutex mutex_;
    sqlite3* db_;  // guarded by mutex_
    const EventCatalogue catalogue_;
};

// Creates "events_v2" and moves the rows of a legacy "events" table into it, all in one
// transaction, so a failure leaves the file as it was and the next start tries again.
// 0 or the negated SQLite result code.
int create_event_schema(sqlite3* db);

}  // namespace lumra
