/*
 * Drives the event database through its public calls on a real file and checks three things: the
 * returned code, the log text and the rows as read by separate SQL. Old, damaged or bulk data is
 * written directly with sql(), past the service. Time comes from the fixture's clock, which starts
 * at kStartEpoch and moves by advance_seconds(). restart() stands in for a service shutdown, so a
 * test can open the same file again.
 */
#include "lumraserver/core/event_db.h"

#include <limits>
#include <thread>

#include <gtest/gtest.h>
#include <lumrasim/faults.h>

#include "lumraserver/core/event_test_fixture.h"

namespace lumra {
namespace {

using Rows = std::vector<std::vector<std::string>>;

class EventDbTest : public test::EventTest {
  protected:
    // A failed EXPECT here does not stop the calling test, so callers assert the pointer again
    // before they use it.
    std::shared_ptr<LumraEventDB> open() {
        auto db = LumraEventDB::instance();
        EXPECT_TRUE(db) << log_.text();
        return db;
    }
    // Drops the instance as the shutdown does; the next instance() opens the file again.
    void restart() {
        // The cleaner drops only the shared pointer; a reference held by the test keeps the old
        // connection open. The log is cleared so that later checks see only the new start.
        cleaner_.run();
        log_.clear();
    }
    static std::vector<uint64_t> ids(const std::vector<EventRecord>& records) {
        std::vector<uint64_t> out;
        for (const auto& r : records) out.push_back(r.id);
        return out;
    }
};

TEST_F(EventDbTest, RecordedEventIsLoggedAndStoredWithItsTypeAndCompactKeys) {
    auto db = open();
    ASSERT_TRUE(db);
    ASSERT_EQ(db->insert_event(20009, {{"dg_id", "1"}}), 0);
    EXPECT_TRUE(log_.has("info Drive Group 1 has been successfully created.")) << log_.text();
    // The keys are given out of order to show that they are stored sorted by name, without spaces.
    ASSERT_EQ(db->insert_event(20021, {{"zeta", "z"}, {"dg_id", "2"}, {"alpha", "a"}}), 0);
    EXPECT_EQ(
        rows("SELECT id, epoch, severity, message_version, event_type, event_keys FROM events_v2"),
        (Rows{{"1", "1700000000", "10", "0", "20009", R"({"dg_id":"1"})"},
              {"2", "1700000000", "40", "0", "20021", R"({"alpha":"a","dg_id":"2","zeta":"z"})"}}));
}

TEST_F(EventDbTest, LogLevelFollowsSeverityAndMissingKeysShowAsQuestionMarks) {
    auto db = open();
    ASSERT_TRUE(db);
    log_.clear();
    const std::pair<uint64_t, const char*> cases[] = {
        {10004, "info Physical Drive 3 state has transitioned from ??? to online."},
        {10000, "warning Physical Drive 3 state has transitioned from ??? to unconfigure bad."},
        {10001, "error Physical Drive 3 state has transitioned from ??? to failed."},
        {20000, "error Drive Group ??? state has transitioned from ??? to failed."},
    };
    for (auto [code, line] : cases) {
        ASSERT_EQ(db->insert_event(code, {{"pd_id", "3"}}), 0);
        EXPECT_TRUE(log_.has(line)) << log_.text();
    }
    // The stored keys are the given ones, not the expanded text.
    EXPECT_EQ(rows("SELECT event_keys FROM events_v2 WHERE event_type = 10004"),
              (Rows{{R"({"pd_id":"3"})"}}));
}

TEST_F(EventDbTest, UnknownCodeStoresNothing) {
    auto db = open();
    ASSERT_TRUE(db);
    // -2 is the negated kENOENT, returned before any insert is attempted.
    EXPECT_EQ(db->insert_event(99999, {{"dg_id", "1"}}), -2);
    EXPECT_TRUE(log_.has("error Event type 99999 not found. Event will NOT be logged."));
    EXPECT_EQ(db->count_events(), 0);
}

TEST_F(EventDbTest, HostileValuesAreStoredAndListedAsGivenAndChangeNothingElse) {
    auto db = open();
    ASSERT_TRUE(db);
    // This row is the witness: if the SQL text among the values below were ever executed, it would
    // be gone from the listing.
    ASSERT_EQ(db->insert_event(20010, {{"dg_id", "7"}}), 0);
    const std::string values[] = {
        "${dg_id}",                        // a placeholder is not expanded again
        "${pd_id}${",                      // nor a half one
        "x'); DELETE FROM events_v2; --",  // SQL text stays text
        "1\", \"dg_id\": \"9",             // JSON quotes stay inside the value
        "C:\\Program Files\\\"quoted\"",   // backslashes and quotes come back as given
    };
    // Each value passes through the template, the JSON text and the SQL binding, and must survive
    // all three unchanged.
    for (const std::string& value : values)
        ASSERT_EQ(db->insert_event(20009, {{"dg_id", value}}), 0);
    EXPECT_TRUE(log_.has("info Drive Group ${dg_id} has been successfully created."))
        << log_.text();
    EXPECT_TRUE(log_.has("info Drive Group ${pd_id}${ has been successfully created."))
        << log_.text();

    std::vector<EventRecord> records;
    ASSERT_EQ(db->list_events(0, std::numeric_limits<uint64_t>::max(), 0, records), 0);
    // One witness row plus five values, hence the i + 1 when the records are compared.
    ASSERT_EQ(records.size(), 6u);
    EXPECT_EQ(records[0].event_type, 20010);
    EXPECT_EQ(records[0].keys, (EventKeys{{"dg_id", "7"}}));
    for (size_t i = 0; i < std::size(values); ++i)
        EXPECT_EQ(records[i + 1].keys, (EventKeys{{"dg_id", values[i]}})) << values[i];
}

TEST_F(EventDbTest, KeysThatAreNoValidTextAreRefused) {
    auto db = open();
    ASSERT_TRUE(db);
    // These two bytes are not valid UTF-8, so serialising the keys throws and -5 comes back
    // without a row.
    EXPECT_EQ(db->insert_event(20009, {{"dg_id", "\xff\xfe"}}), -5);
    EXPECT_NE(log_.text().find("error Failed to insert event: "), std::string::npos);
    EXPECT_EQ(db->count_events(), 0);
}

TEST_F(EventDbTest, ListingSelectsWindowAndSeverityOldestFirst) {
    auto db = open();
    ASSERT_TRUE(db);
    // (seconds after the start, code): severities info, critical, warning, fatal, error-less.
    const std::pair<int64_t, uint64_t> events[] = {
        {0, 20009}, {10, 10001}, {20, 10000}, {30, 20000}, {40, 30002}};
    // Holds the offset already reached, because advance_seconds takes a step: going from offset 10
    // to 20 advances by 10. Row n therefore lies at t0 + 10 * (n - 1).
    int64_t at = 0;
    for (auto [offset, code] : events) {
        advance_seconds(offset - at);
        at = offset;
        ASSERT_EQ(db->insert_event(code, {{"dg_id", "1"}, {"pd_id", "2"}, {"vd_id", "3"}}), 0);
    }
    const uint64_t t0 = kStartEpoch;
    struct Case {
        uint64_t start, end;
        int32_t severity;
        std::vector<uint64_t> ids;
    };
    // The window t0+11 to t0+29 just misses the rows at 10 and 30 and leaves id 3. Severity 30
    // keeps ids 2 and 4, and raising it to 50 keeps only id 4.
    const Case cases[] = {
        {0, t0 + 40, 30, {2, 4}},
        {0, t0 + 40, 0, {1, 2, 3, 4, 5}},
        {t0 + 10, t0 + 30, 0, {2, 3, 4}},  // both ends included
        {t0 + 11, t0 + 29, 0, {3}},
        {t0 + 41, t0 + 100, 0, {}},
        {0, std::numeric_limits<uint64_t>::max(), 20, {2, 3, 4}},  // beyond SQLite's integers
        {0, t0 + 40, 50, {4}},
    };
    for (const Case& c : cases) {
        // Starts with a stale record, so the comparison also proves that list_events empties the
        // vector first.
        std::vector<EventRecord> records{EventRecord{}};
        ASSERT_EQ(db->list_events(c.start, c.end, c.severity, records), 0);
        EXPECT_EQ(ids(records), c.ids) << c.start << ".." << c.end << " >= " << c.severity;
    }
    std::vector<EventRecord> records;
    // Equal start and end select a single second, since both ends are included.
    ASSERT_EQ(db->list_events(t0 + 10, t0 + 10, 0, records), 0);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].epoch, t0 + 10);
    EXPECT_EQ(records[0].severity, 40u);
    EXPECT_EQ(records[0].message_version, 0u);
    EXPECT_EQ(records[0].event_type, 10001);
}

TEST_F(EventDbTest, StoredKeysOfOtherShapesAndDamagedKeys) {
    auto db = open();
    ASSERT_TRUE(db);
    // Written by SQL because insert_event can only store objects whose values are strings. The
    // third row is valid JSON of the wrong shape, and the fourth is sound but comes after it.
    sql(R"(INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) VALUES
           (5, 10, 0, 20009, '{"n":12,"b":true,"s":"a\"b"}'),
           (6, 10, 0, 20009, NULL),
           (7, 10, 0, 20009, '[1]'),
           (8, 10, 0, 20009, '{"late":"1"}');)");
    std::vector<EventRecord> records;
    EXPECT_EQ(db->list_events(0, 100, 0, records), -5);
    EXPECT_TRUE(log_.has("error Parse event keys failed: event keys are not a JSON object"))
        << log_.text();
    // The listing stops at the third row, so the sound fourth one is not returned.
    ASSERT_EQ(records.size(), 2u);  // the rows before the damaged one
    // The number and the boolean come back as their JSON text, while the string loses its
    // escaping.
    EXPECT_EQ(records[0].keys, (EventKeys{{"n", "12"}, {"b", "true"}, {"s", "a\"b"}}));
    EXPECT_TRUE(records[1].keys.empty());
}

TEST_F(EventDbTest, PurgeKeepsTheNewestRows) {
    struct Case {
        const char* name;
        int64_t epoch_offset;  // from the start; 0 = no epoch
        int32_t entries;
        int32_t remaining;
        int64_t first_id;
    };
    // For the third case, the cut at t0+900 removes rows 1 to 900 and row 1006, leaving 901 to
    // 1005; the newest 50 of those are 956 to 1005. For the default, the six oldest of 1006 rows
    // go: 1 to 5 and 1006.
    const Case cases[] = {
        {"all", 0, 0, 0, 0},
        {"default keeps 1000", 0, -1, 1000, 6},
        {"older first, then the newest 50", 900, 50, 50, 956},
        {"older only, fewer than asked", 1003, 5000, 2, 1004},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The connection has to be closed before the file is deleted, as Windows does not normally
        // delete a file in use. The previous round's db is out of scope by now, so the cleaner
        // drops the last reference. A new file restarts the ids at 1.
        restart();
        DeleteFileA(get_event_db_path().c_str());
        auto db = open();
        ASSERT_TRUE(db);
        // Rows 1 to 1005 one second apart, and row 1006 at the oldest time: newest goes by
        // time first, so row 1006 is among the oldest.
        const std::string t0 = std::to_string(kStartEpoch);
        sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1005) "
            "INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) "
            "SELECT " +
            t0 +
            " + i - 1, 10, 0, 20009, '{}' FROM n; "
            "INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) "
            "VALUES (" +
            t0 + ", 10, 0, 20009, '{}');");

        // Offset 0 is passed on as epoch 0, which skips the first delete statement altogether.
        const int64_t epoch = c.epoch_offset ? kStartEpoch + c.epoch_offset : 0;
        ASSERT_EQ(db->purge_events(epoch, c.entries), 0);
        EXPECT_EQ(db->count_events(), c.remaining);
        if (c.remaining) {
            // A highest id of 1005 shows that row 1006, inserted last but with the oldest time,
            // was removed.
            EXPECT_EQ(rows("SELECT MIN(id), MAX(id) FROM events_v2"),
                      (Rows{{std::to_string(c.first_id), "1005"}}));
        }
    }
}

// The purge is two statements: a failure of the second leaves the first one's deletions done.
TEST_F(EventDbTest, PurgeKeepsTheFirstStatementsDeletionsWhenTheSecondFails) {
    auto db = open();
    ASSERT_TRUE(db);
    const std::string t0 = std::to_string(kStartEpoch);
    // Four rows at t0, t0+1, t0+10 and t0+11. The trigger aborts any delete of the last two.
    sql("INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) "
        "VALUES (" + t0 + ", 10, 0, 20009, '{}'), (" + t0 + " + 1, 10, 0, 20009, '{}'), (" + t0 +
        " + 10, 10, 0, 20009, '{}'), (" + t0 + " + 11, 10, 0, 20009, '{}');"
        // Rows from the cut-off on cannot be deleted: only the second statement touches them.
        "CREATE TRIGGER keep_new BEFORE DELETE ON events_v2 WHEN OLD.epoch >= " + t0 +
        " + 10 BEGIN SELECT RAISE(ABORT, 'kept'); END;");
    // The first statement removes the rows at t0 and t0+1. Keeping one row then means deleting
    // t0+10, which the trigger refuses, so the call reports the constraint code.
    EXPECT_EQ(db->purge_events(kStartEpoch + 10, 1), -SQLITE_CONSTRAINT);
    EXPECT_TRUE(log_.has("error Failed to purge events: kept")) << log_.text();
    EXPECT_EQ(rows("SELECT epoch - " + t0 + " FROM events_v2 ORDER BY id"),
              (Rows{{"10"}, {"11"}}));
}

TEST_F(EventDbTest, BatchIsStoredTogetherAndSkipsUnknownCodes) {
    auto db = open();
    ASSERT_TRUE(db);
    // The unknown code sits in the middle to show that the event after it is still stored,
    // although the call returns -2.
    EXPECT_EQ(db->insert_events({{30006, {{"dg_id", "1"}, {"dg_offset", "4096"}}},
                                 {99999, {{"dg_id", "1"}}},
                                 {20022, {{"dg_id", "1"}}}}),
              -2);
    EXPECT_EQ(rows("SELECT event_type FROM events_v2 ORDER BY id"), (Rows{{"30006"}, {"20022"}}));
    EXPECT_TRUE(log_.has("info DG1 inconsistency fixed at block 4096: VD??? block ???"))
        << log_.text();
}

TEST_F(EventDbTest, FailedStatementsReportSqliteCodesAndChangeNothing) {
    auto db = open();
    ASSERT_TRUE(db);
    ASSERT_EQ(db->insert_event(20009, {{"dg_id", "1"}}), 0);
    // Another connection holds the write lock for longer than the service waits: every write
    // of the service fails as busy.
    db->set_lock_wait_ms(0);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db_file().c_str(), &other), SQLITE_OK);
    // An exclusive transaction shuts out readers as well here, which is why count_events fails
    // below along with the writes.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(db->insert_event(20009, {{"dg_id", "2"}}), -SQLITE_BUSY);
    EXPECT_NE(log_.text().find("error Failed to insert event: database is locked"),
              std::string::npos);
    EXPECT_EQ(db->purge_events(0, 0), -SQLITE_BUSY);
    EXPECT_EQ(db->count_events(), -SQLITE_BUSY);
    EXPECT_NE(log_.text().find("error Failed to purge events: database is locked"),
              std::string::npos);
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    // Still the one row from before: neither the refused insert nor the refused purge left a
    // trace.
    EXPECT_EQ(db->count_events(), 1);
}

TEST_F(EventDbTest, CallsFromSeveralThreadsAllLand) {
    auto db = open();
    ASSERT_TRUE(db);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&db, t] {
            // Reads are mixed with writes on the same connection to exercise mutex_. Four threads
            // with 50 inserts each make the 200 rows expected below; t is captured by value
            // because the loop changes it.
            for (int i = 0; i < 50; ++i) {
                EXPECT_EQ(db->insert_event(10007, {{"pd_id", std::to_string(t * 100 + i)}}), 0);
                std::vector<EventRecord> records;
                EXPECT_EQ(db->list_events(0, std::numeric_limits<uint64_t>::max(), 0, records), 0);
            }
        });
    // Joined before the count, and before db, which the threads use by reference, goes out of
    // scope.
    for (auto& t : threads) t.join();
    EXPECT_EQ(db->count_events(), 200);
}

TEST_F(EventDbTest, LegacyTableIsMigratedOnceInFull) {
    // The legacy table is in the file before the first open, so open() itself runs the migration.
    // The last row is all NULL to cover the defaults.
    sql(R"(CREATE TABLE events (epoch INTEGER, severity INTEGER, component_type TEXT,
                                component_id TEXT, detail TEXT);
           INSERT INTO events VALUES (100, 30, 'pd', '3', 'drive "3" failed');
           INSERT INTO events VALUES (200, 10, 'dg', NULL, 'it''s ok');
           INSERT INTO events VALUES (NULL, NULL, NULL, NULL, NULL);)");
    auto db = open();
    ASSERT_TRUE(db);
    EXPECT_TRUE(log_.has("info Migrating data from table events ...")) << log_.text();
    EXPECT_TRUE(log_.has("info Migration completed"));
    // Type and version are 0 in every migrated row, NULL texts appear as "" and NULL numbers as 0.
    const Rows migrated = {
        {"100", "30", "0", "0",
         R"({"component_id":"3","component_type":"pd","detail":"drive \"3\" failed"})"},
        {"200", "10", "0", "0", R"({"component_id":"","component_type":"dg","detail":"it's ok"})"},
        {"0", "0", "0", "0", R"({"component_id":"","component_type":"","detail":""})"}};
    EXPECT_EQ(
        rows("SELECT epoch, severity, message_version, event_type, event_keys FROM events_v2"),
        migrated);
    std::vector<EventRecord> records;
    ASSERT_EQ(db->list_events(0, 1000, 0, records), 0);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].keys.at("detail"), "drive \"3\" failed");

    // The test's own reference has to go first, or the old connection would outlive the restart.
    db.reset();
    restart();
    ASSERT_TRUE(open());
    // events_v2 now exists, so the schema step is skipped; a second copy would have made six rows.
    EXPECT_FALSE(log_.has("info Migrating data from table events ...")) << log_.text();
    EXPECT_EQ(rows("SELECT COUNT(*) FROM events_v2"), (Rows{{"3"}}));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM events"), (Rows{{"3"}}));  // left in place
}

TEST_F(EventDbTest, FailedMigrationLeavesTheFileAsItWasAndIsRetried) {
    // Without a detail column the legacy query cannot be prepared. That happens after events_v2
    // was created inside the transaction.
    sql(R"(CREATE TABLE events (epoch INTEGER, severity INTEGER, component_type TEXT,
                                component_id TEXT);
           INSERT INTO events VALUES (100, 30, 'pd', '3');)");
    EXPECT_FALSE(LumraEventDB::instance());
    EXPECT_TRUE(log_.has("error Failed to migrate data: no such column: detail")) << log_.text();
    // The rollback took the new table away again, so the next start still sees a file that needs
    // migrating.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM sqlite_master WHERE name = 'events_v2'"), (Rows{{"0"}}));

    sql("ALTER TABLE events ADD COLUMN detail TEXT; UPDATE events SET detail = 'late'");
    log_.clear();
    // The failed attempt published no instance, so this call opens the file afresh and now finds
    // all the columns.
    ASSERT_TRUE(open());
    EXPECT_EQ(rows("SELECT epoch, event_keys FROM events_v2"),
              (Rows{{"100", R"({"component_id":"3","component_type":"pd","detail":"late"})"}}));
}

TEST_F(EventDbTest, UnusableFilesLeaveNoDatabaseUntilTheyAreUsable) {
    // The rule has a count of 1, so it spoils only the first attempt and the second instance()
    // succeeds.
    const int rule = sim::faults::add({{"point", "fs.native_path"},
                                       {"match", {{"path", "*\\conf\\event.db"}}},
                                       {"count", 1},
                                       {"action", {{"fail", 1}}}});
    ASSERT_GT(rule, 0);
    EXPECT_FALSE(LumraEventDB::instance());
    EXPECT_TRUE(log_.has("error Failed to open event database: 14")) << log_.text();
    EXPECT_EQ(sim::faults::fired(rule), 1u);
    ASSERT_TRUE(open());  // tried again on the next call
    // The pointer returned by open() was a temporary, so the cleaner drops the last reference and
    // the file is closed before it is overwritten.
    restart();

    // SQLite opens this file without complaint and rejects it at the first read, so the error
    // comes from the table check and not from the open.
    ASSERT_EQ(lumra_os_write_file(get_event_db_path(), std::string(4096, 'x')), 0);
    EXPECT_FALSE(LumraEventDB::instance());
    EXPECT_TRUE(log_.has("error Table check failed: file is not a database")) << log_.text();
}

}  // namespace
}  // namespace lumra
