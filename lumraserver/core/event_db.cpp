/*
 * Keeps one shared SQLite connection and records, lists, counts and purges events through it.
 * instance() opens the file, ensures its schema and loads the catalogue; only when all of that
 * succeeds is the object published and its release handed to the shutdown cleaner. An event goes
 * from its code through the catalogue to a logged text and then to one inserted row, and listing
 * turns the stored JSON text back into keys. Operations on the database hold mutex_ from start to
 * end and report failure as a negative number.
 */
#include "lumraserver/core/event_db.h"

#include <chrono>
#include <limits>
#include <stdexcept>

#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "lumraserver/core/bounded_json.h"
#include "lumraserver/core/event_template.h"
#include "lumraserver/core/sqlite_statement.h"
#include "lumraserver/core/start_objects.h"
#include "lumraserver/host/native_path.h"
#include "lumraserver/host/process_globals.h"
#include "lumraserver/host/shutdown_cleaner.h"
#include "lumraserver/platform/clock.h"
#include "lumraserver/platform/install_paths.h"
#include "lumraserver/platform/logger.h"
#include "lumraserver/platform/lumra_errno.h"

namespace lumra {

namespace {

constexpr int kBusyTimeoutMs = 5000;

// The process-wide instance. Its own mutex guards only the pointer, so the shutdown cleaner
// can drop it without taking the singleton lock.
std::mutex g_instance_mutex;
std::shared_ptr<LumraEventDB>& instance_pointer() {  // guarded by g_instance_mutex
    static std::shared_ptr<LumraEventDB> instance;
    return instance;
}

// The mutex is recursive, so a thread that already holds the singleton lock can still call
// instance() without blocking itself.
std::recursive_mutex& creation_lock() {
    static std::recursive_mutex fallback;  // for callers that run before the entry made one
    std::recursive_mutex* lock = singleton_lock();
    return lock ? *lock : fallback;
}

int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(clock::system_now().time_since_epoch())
        .count();
}

// SQLite integers are signed 64-bit; larger times mean "as late as can be".
int64_t clamp_epoch(uint64_t epoch) {
    // Example: 2^64-1 becomes 9223372036854775807. A plain cast would give -1, and as the upper
    // end of a BETWEEN that would exclude every row with a normal time.
    constexpr uint64_t max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return static_cast<int64_t>(epoch > max ? max : epoch);
}

void log_event_text(int32_t severity, const std::string& text) {
    // Three severities share the error level, and a value outside the listed ones goes to debug.
    // The text is passed as an argument to "{}", so braces inside an event's text are not read as
    // format fields.
    switch (severity) {
        case luapi::EVS_INFO:
            log()->info("{}", text);
            break;
        case luapi::EVS_WARN:
            log()->warn("{}", text);
            break;
        case luapi::EVS_ERROR:
        case luapi::EVS_CRITICAL:
        case luapi::EVS_FATAL:
            log()->error("{}", text);
            break;
        default:
            log()->debug("{}", text);
            break;
    }
}

// A stored key/value object; NULL text is no keys. Throws the reader's error.
EventKeys parse_keys(const SqliteStatement& row, int column) {
    EventKeys keys;
    if (row.column_null(column)) return keys;
    const auto doc = parse_bounded_json<nlohmann::json>(row.column_text(column), "event keys");
    // An array such as [1] parses without error, so the shape needs its own check before the
    // members are walked as names and values.
    if (!doc.is_object()) throw std::invalid_argument("event keys are not a JSON object");
    // Strings are taken as they are and other values as their JSON text: {"n":12,"b":true} gives
    // "12" and "true". Calling dump() on a string would leave its quotes in the value.
    for (const auto& [name, value] : doc.items())
        keys[name] = value.is_string() ? value.get<std::string>() : value.dump();
    return keys;
}

}  // namespace

// Constructs the function-local static now. Statics are destroyed in reverse order of
// construction, so an early call makes the pointer outlive statics that are built later.
void build_event_db_pointer() { instance_pointer(); }

std::shared_ptr<LumraEventDB> LumraEventDB::instance() {
    // Held through the whole creation, so a second caller waiting on this lock finds the pointer
    // set instead of opening the file again.
    std::lock_guard<std::recursive_mutex> creating(creation_lock());
    {
        std::lock_guard<std::mutex> lock(g_instance_mutex);
        // The copy is made under the mutex, so the cleaner cannot empty the pointer between the
        // test and the copy.
        if (instance_pointer()) return instance_pointer();
    }
    sqlite3* db = open_database();
    if (!db) return nullptr;

    EventCatalogue catalogue;
    std::string error;
    // No object owns the connection yet, so a failure here has to close it by hand. The shared
    // pointer is still empty, which is what lets a later call start over.
    if (load_event_catalogue(catalogue, error) != 0) {
        log()->error("Parsing L10N json file failed: {}", error);
        sqlite3_close(db);
        return nullptr;
    }

    // The constructor is private, so std::make_shared could not reach it. From here on the
    // destructor closes db.
    std::shared_ptr<LumraEventDB> created(new LumraEventDB(db, std::move(catalogue)));
    {
        std::lock_guard<std::mutex> lock(g_instance_mutex);
        instance_pointer() = created;
    }
    if (ShutdownCleaner* cleaner = process_cleaner()) {
        cleaner->add([] {
            // Declared before the lock and therefore destroyed after it: if this is the last
            // reference, the database closes with g_instance_mutex already free. A caller that
            // still holds its own reference keeps the connection open.
            std::shared_ptr<LumraEventDB> released;
            std::lock_guard<std::mutex> lock(g_instance_mutex);
            released = std::move(instance_pointer());
        });
    }
    return created;
}

sqlite3* LumraEventDB::open_database() {
    sqlite3* db = nullptr;
    const std::string path = native_path(get_event_db_path());
    const int rc = sqlite3_open_v2(
        path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
        nullptr);
    if (rc != SQLITE_OK) {
        log()->error("Failed to open event database: {}", rc);
        // SQLite usually hands out a handle even when the open fails, and it must be closed;
        // closing a null handle does nothing.
        sqlite3_close(db);
        return nullptr;
    }
    // Another program (a backup, a viewer) may hold the file for a moment: its lock is waited
    // for instead of failing the open or an insert at once.
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // This is also the first real read of the file. SQLite opens lazily, so a file that is not a
    // database passes the open and fails here.
    int tables = 0;
    if (count_tables(db, "events_v2", tables) != SQLITE_OK) {
        log()->error("Table check failed: {}", sqlite3_errmsg(db));
        sqlite3_close(db);
        return nullptr;
    }
    // No table means a new file or one with only the legacy table; create_event_schema handles
    // both.
    if (tables == 0 && create_event_schema(db) != 0) {
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

LumraEventDB::LumraEventDB(sqlite3* db, EventCatalogue catalogue)
    : db_(db), catalogue_(std::move(catalogue)) {}

LumraEventDB::~LumraEventDB() { sqlite3_close(db_); }

void LumraEventDB::set_lock_wait_ms(int ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    sqlite3_busy_timeout(db_, ms);
}

// The text is logged before the row is written, so an event whose insert fails still appears in
// the log. The time comes from the caller so that a batch can share one.
int32_t LumraEventDB::store_event(uint64_t code, const EventKeys& keys, int64_t now) {
    auto type = catalogue_.types.find(code);
    // The catalogue supplies the row's severity and message version, so an unknown code ends here
    // with nothing stored.
    if (type == catalogue_.types.end()) {
        log()->error("Event type {} not found. Event will NOT be logged.", code);
        return -kENOENT;
    }
    log_event_text(type->second.severity, expand_event_template(type->second.message, keys));

    std::string keys_text;
    try {
        // dump() throws on strings that are not valid UTF-8. The map is ordered, so the names are
        // stored sorted whatever order the caller gave.
        keys_text = nlohmann::json(keys).dump();
    } catch (const nlohmann::json::exception& e) {
        log()->error("Failed to insert event: {}", e.what());
        return -kEIO;
    }
    // Values are bound, never pasted into the statement, so quotes or SQL words in a key stay
    // plain data.
    SqliteStatement insert(db_,
                           "INSERT INTO events_v2 (epoch, severity, message_version, event_type, "
                           "event_keys) VALUES (?, ?, ?, ?, ?)");
    insert.bind(1, now)
        .bind(2, int64_t{type->second.severity})
        .bind(3, static_cast<int64_t>(type->second.message_version))
        .bind(4, static_cast<int64_t>(code))
        .bind(5, keys_text);
    if (insert.run() != SQLITE_OK) {
        log()->error("Failed to insert event: {}", insert.error_text());
        return -insert.result();
    }
    return 0;
}

int32_t LumraEventDB::insert_event(uint64_t code, const EventKeys& keys) {
    std::lock_guard<std::mutex> lock(mutex_);
    return store_event(code, keys, now_seconds());
}

int32_t LumraEventDB::insert_events(const std::vector<std::pair<uint64_t, EventKeys>>& events) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Declared after the lock, so it is destroyed first: a rollback on an early return still runs
    // with mutex_ held.
    SqliteTransaction transaction(db_);
    if (transaction.result() != SQLITE_OK) {
        log()->error("Failed to insert event: {}", sqlite3_errmsg(db_));
        return -transaction.result();
    }
    // Read once, so all rows of the batch carry the same epoch.
    const int64_t now = now_seconds();
    int32_t first_failure = 0;
    for (const auto& [code, keys] : events) {
        const int32_t rc = store_event(code, keys, now);
        if (rc == -kENOENT || rc == -kEIO) {
            if (first_failure == 0) first_failure = rc;
            continue;
        }
        if (rc != 0) return rc;  // the transaction rolls back
    }
    if (int rc = transaction.commit(); rc != SQLITE_OK) {
        log()->error("Failed to insert event: {}", sqlite3_errmsg(db_));
        return -rc;
    }
    // A nonzero value here does not mean an empty result: the batch is committed and the other
    // events are stored.
    return first_failure;
}

int32_t LumraEventDB::list_events(uint64_t start, uint64_t end, int32_t min_severity,
                                  std::vector<EventRecord>& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    out.clear();
    SqliteStatement rows(
        db_,
        "SELECT id, epoch, severity, message_version, event_type, event_keys "
        "FROM events_v2 WHERE severity >= ? AND epoch BETWEEN ? AND ? ORDER BY id");
    // When start is greater than end, BETWEEN matches no row, and the call returns 0 with out
    // empty.
    rows.bind(1, int64_t{min_severity}).bind(2, clamp_epoch(start)).bind(3, clamp_epoch(end));
    int rc;
    while ((rc = rows.step()) == SQLITE_ROW) {
        EventRecord record;
        record.id = static_cast<uint64_t>(rows.column_int(0));
        record.epoch = static_cast<uint64_t>(rows.column_int(1));
        record.severity = static_cast<uint32_t>(rows.column_int(2));
        record.message_version = static_cast<uint32_t>(rows.column_int(3));
        record.event_type = static_cast<int32_t>(rows.column_int(4));
        try {
            // One unreadable row ends the listing, so rows with higher ids are not reached.
            record.keys = parse_keys(rows, 5);
        } catch (const std::exception& e) {
            log()->error("Parse event keys failed: {}", e.what());
            log()->error("Failed to list events: {}", e.what());
            return -kEIO;
        }
        out.push_back(std::move(record));
    }
    // The loop stops both at the end of the rows and on an error; only SQLITE_DONE means the list
    // is complete.
    if (rc != SQLITE_DONE) {
        log()->error("Failed to list events: {}", rows.error_text());
        return -rows.result();
    }
    return 0;
}

int32_t LumraEventDB::count_events() {
    std::lock_guard<std::mutex> lock(mutex_);
    SqliteStatement count(db_, "SELECT COUNT(*) FROM events_v2");
    // COUNT(*) yields one row even for an empty table, so any other result is a failure.
    if (count.step() != SQLITE_ROW) {
        log()->error("Failed to purge events: {}", count.error_text());
        return -count.result();
    }
    return static_cast<int32_t>(count.column_int(0));
}

int32_t LumraEventDB::purge_events(int64_t epoch, int32_t entries) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Two statements, each its own change: rows the first removed stay removed when the
    // second fails.
    if (epoch > 0) {
        // The comparison is strict: a row exactly at epoch survives this statement.
        SqliteStatement older(db_, "DELETE FROM events_v2 WHERE epoch < ?");
        if (older.bind(1, epoch).run() != SQLITE_OK) {
            log()->error("Failed to purge events: {}", older.error_text());
            return -older.result();
        }
    }
    if (entries == 0) {
        SqliteStatement all(db_, "DELETE FROM events_v2");
        if (all.run() != SQLITE_OK) {
            log()->error("Failed to purge events: {}", all.error_text());
            return -all.result();
        }
    } else {
        // Newest means latest epoch, with the higher id winning a tie. With entries 2 and rows 1
        // at time 100, 2 at 300 and 3 at 100, rows 2 and 3 stay.
        SqliteStatement rest(db_,
                             "DELETE FROM events_v2 WHERE id NOT IN (SELECT id FROM events_v2 "
                             "ORDER BY epoch DESC, id DESC LIMIT ?)");
        // A negative count must be replaced before binding, because SQLite reads a negative LIMIT
        // as no limit and nothing would be deleted.
        if (rest.bind(1, int64_t{entries < 0 ? 1000 : entries}).run() != SQLITE_OK) {
            log()->error("Failed to purge events: {}", rest.error_text());
            return -rest.result();
        }
    }
    return 0;
}

}  // namespace lumra
