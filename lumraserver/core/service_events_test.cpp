// The event calls through gRPC on loopback against a started service with its real SQLite
// event database: listing by window and severity, the purge rules, the catalogue answer, and
// the answers when the database file was damaged behind the service's back.
#include <chrono>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <lumrasim/clock.h>

#include "event_test_fixture.h"
#include "handlers_test_support.h"

namespace lumra {
namespace {

using grpc::StatusCode;
using Stub = luapi::LumraAPIPublic::Stub;

constexpr int64_t kT = 1700000000;  // 2023-11-14 22:13:20 UTC

class EventApi : public test::HandlerHost {
  protected:
    void TearDown() override {
        sim::clock::reset();
        HandlerHost::TearDown();
    }

    // A code of the catalogue with the severity.
    uint64_t code_of(int32_t severity) {
        for (const auto& [code, type] : s().event_db->types())
            if (type.severity == severity) return code;
        ADD_FAILURE() << "no event type of severity " << severity;
        return 0;
    }

    // Records events at given wall-clock seconds, with the clock standing still meanwhile;
    // the store starts empty. Returns to real time afterwards.
    void record(const std::vector<std::pair<int64_t, int32_t>>& epochs_and_severities) {
        std::lock_guard<std::mutex> lock(s().service_mutex);
        ASSERT_EQ(s().event_db->purge_events(0, 0), 0);
        sim::clock::set_manual(true);
        for (const auto& [epoch, severity] : epochs_and_severities) {
            sim::clock::set_wall(epoch * 1000000000);
            ASSERT_EQ(s().event_db->insert_event(code_of(severity),
                                                 {{"dg_id", std::to_string(epoch - kT)}}),
                      0);
        }
        sim::clock::reset();
    }

    grpc::Status list(uint64_t start, uint64_t end, luapi::EventSeverity severity,
                      luapi::EventListReply* reply, std::vector<uint64_t> types = {}) {
        luapi::EventListRequest request;
        request.set_starttime(start);
        request.set_endtime(end);
        request.set_severity(severity);
        for (uint64_t t : types) request.add_eventtypes(t);
        return call(&Stub::EventList, request, reply);
    }
    // The (epoch, severity) pairs listed, in the order the reply holds them.
    std::vector<std::pair<uint64_t, int>> listed(uint64_t start, uint64_t end,
                                                 luapi::EventSeverity severity,
                                                 std::vector<uint64_t> types = {}) {
        luapi::EventListReply reply;
        grpc::Status st = list(start, end, severity, &reply, std::move(types));
        EXPECT_TRUE(st.ok()) << st.error_message();
        std::vector<std::pair<uint64_t, int>> out;
        for (const auto& e : reply.event_list()) out.emplace_back(e.epoch(), e.severity());
        return out;
    }
    grpc::Status purge(int64_t epoch, int32_t entries) {
        luapi::EventDeleteRequest request;
        request.set_epoch(epoch);
        request.set_entries(entries);
        luapi::Void reply;
        return call(&Stub::EventDelete, request, &reply);
    }
    std::vector<uint64_t> stored_ids() {
        std::lock_guard<std::mutex> lock(s().service_mutex);
        std::vector<EventRecord> rows;
        EXPECT_EQ(s().event_db->list_events(0, ~uint64_t{0}, 0, rows), 0);
        std::vector<uint64_t> ids;
        for (const auto& r : rows) ids.push_back(r.id);
        return ids;
    }
    static void sql(const std::string& statements) { test::event_db_sql(statements); }
};

using Listed = std::vector<std::pair<uint64_t, int>>;
using Messages = std::map<std::string, std::string>;

TEST_F(EventApi, ListSelectsTheWindowBothEndsIncludedAndTheSeverityAndAbove) {
    // The catalogue has no type of level ERROR: asking for ERROR gives CRITICAL and FATAL.
    record({{kT, 10}, {kT, 50}, {kT + 1, 20}, {kT + 2, 10}, {kT + 3, 40}});
    const uint64_t t = kT;
    struct Case {
        uint64_t start, end;
        luapi::EventSeverity severity;
        Listed expected;
    };
    const Case cases[] = {
        {0,
         ~uint64_t{0},
         luapi::EVS_ALL,
         {{t, 10}, {t, 50}, {t + 1, 20}, {t + 2, 10}, {t + 3, 40}}},
        {t, t, luapi::EVS_ALL, {{t, 10}, {t, 50}}},  // one second
        {t + 1, t, luapi::EVS_ALL, {}},              // start after end
        {t + 1, t + 2, luapi::EVS_ALL, {{t + 1, 20}, {t + 2, 10}}},
        {0, ~uint64_t{0}, luapi::EVS_WARN, {{t, 50}, {t + 1, 20}, {t + 3, 40}}},
        {0, ~uint64_t{0}, luapi::EVS_ERROR, {{t, 50}, {t + 3, 40}}},
        {t + 1, t + 3, luapi::EVS_CRITICAL, {{t + 3, 40}}},
        {0, ~uint64_t{0}, luapi::EVS_FATAL, {{t, 50}}},
        {t + 4, ~uint64_t{0}, luapi::EVS_ALL, {}},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(listed(cases[i].start, cases[i].end, cases[i].severity), cases[i].expected)
            << "case " << i;

    // The requested types do not narrow the list.
    EXPECT_EQ(listed(0, ~uint64_t{0}, luapi::EVS_ALL, {code_of(40)}),
              listed(0, ~uint64_t{0}, luapi::EVS_ALL));

    // Each row as stored: its id, version, code and keys.
    luapi::EventListReply reply;
    ASSERT_TRUE(list(t + 3, t + 3, luapi::EVS_ALL, &reply).ok());
    ASSERT_EQ(reply.event_list_size(), 1);
    const luapi::EventInfo& e = reply.event_list(0);
    EXPECT_EQ(e.event_type(), code_of(40));
    EXPECT_EQ(e.message_version(), s().event_db->types().at(code_of(40)).message_version);
    EXPECT_EQ(e.event_keys().at("dg_id"), "3");
    EXPECT_EQ(e.id(), stored_ids().back());
}

TEST_F(EventApi, DeleteDropsTheOlderEventsThenKeepsTheNewestEntries) {
    // Events at kT .. kT+4, two at kT+2 (the later one has the higher id).
    const std::vector<std::pair<int64_t, int32_t>> five = {
        {kT, 10}, {kT + 1, 10}, {kT + 2, 10}, {kT + 2, 20}, {kT + 4, 10}};

    record(five);
    ASSERT_TRUE(purge(kT + 2, -1).ok());  // before kT+2, then the newest 1000
    EXPECT_EQ(listed(0, ~uint64_t{0}, luapi::EVS_ALL),
              (Listed{{kT + 2, 10}, {kT + 2, 20}, {kT + 4, 10}}));

    record(five);
    const std::vector<uint64_t> ids = stored_ids();
    ASSERT_TRUE(purge(0, 2).ok());  // ties broken by id: the later of the two at kT+2 stays
    EXPECT_EQ(stored_ids(), (std::vector<uint64_t>{ids[3], ids[4]}));

    record(five);
    ASSERT_TRUE(purge(kT + 1, 0).ok());  // entries 0 keeps none
    EXPECT_TRUE(stored_ids().empty());

    // Without entries the newest 1000 stay.
    {
        std::lock_guard<std::mutex> lock(s().service_mutex);
        std::vector<std::pair<uint64_t, EventKeys>> batch(1005, {code_of(10), {}});
        ASSERT_EQ(s().event_db->insert_events(batch), 0);
    }
    const std::vector<uint64_t> before = stored_ids();
    ASSERT_EQ(before.size(), 1005u);
    ASSERT_TRUE(purge(0, -1).ok());
    EXPECT_EQ(stored_ids(), std::vector<uint64_t>(before.begin() + 5, before.end()));
}

TEST_F(EventApi, JsonAnswersTheCatalogueAlsoWhileTheServiceIsNotActivated) {
    auto check_catalogue = [&] {
        luapi::EventJsonReply reply;
        grpc::Status st = call(&Stub::EventJson, luapi::EventJsonRequest(), &reply);
        ASSERT_TRUE(st.ok()) << st.error_message();
        const auto& entities = s().event_db->entities();
        ASSERT_EQ(reply.eventjson_map_size(), static_cast<int>(entities.size()));
        EXPECT_EQ(entities.size(), 74u);
        for (const auto& [name, entity] : entities) {
            ASSERT_EQ(reply.eventjson_map().count(name), 1u) << name;
            const luapi::EventJsonEntity& got = reply.eventjson_map().at(name);
            EXPECT_EQ(got.code(), entity.code) << name;
            EXPECT_EQ(got.severity(), entity.severity) << name;
            const Messages messages(got.messages().begin(), got.messages().end());
            EXPECT_EQ(messages, entity.messages) << name;
        }
    };
    check_catalogue();

    s().ready = false;
    check_catalogue();
    luapi::EventListReply listed_reply;
    grpc::Status st = list(0, ~uint64_t{0}, luapi::EVS_ALL, &listed_reply);
    EXPECT_EQ(st.error_code(), StatusCode::UNAVAILABLE);
    EXPECT_EQ(st.error_message(), "Service not activated");
    EXPECT_EQ(purge(0, 0).error_message(), "Service not activated");
    s().ready = true;
}

TEST_F(EventApi, ADamagedDatabaseAnswersInternalWithTheTexts) {
    record({{kT, 10}});
    sql("DROP TABLE events_v2;");
    luapi::EventListReply reply;
    grpc::Status st = list(0, ~uint64_t{0}, luapi::EVS_ALL, &reply);
    EXPECT_EQ(st.error_code(), StatusCode::INTERNAL);
    EXPECT_EQ(st.error_message(), "Failed to retrieve events from Event DB");
    EXPECT_EQ(reply.event_list_size(), 0);
    st = purge(0, -1);
    EXPECT_EQ(st.error_code(), StatusCode::INTERNAL);
    EXPECT_EQ(st.error_message(), "Failed to purge events from Event DB");
    EXPECT_TRUE(logged("Failed to retrieve events from Event DB")) << log_.text();
    EXPECT_TRUE(logged("Failed to purge events from Event DB")) << log_.text();
    // The catalogue does not depend on the table.
    luapi::EventJsonReply catalogue;
    EXPECT_TRUE(call(&Stub::EventJson, luapi::EventJsonRequest(), &catalogue).ok());
}

// Rows the service did not write: a key value nested so deep that showing it would recurse
// through every level is refused like any damaged row, and the service goes on serving; a
// value of a few levels is still shown as its text.
TEST_F(EventApi, ARowNestedBeyondBoundIsRefusedAndTheServiceKeepsServing) {
    record({});
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    sql("INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) "
        "VALUES (5, 10, 0, 20009, '{\"k\":[[1],{\"a\":[2]}]}'), "
        "(6, 10, 0, 20009, '{\"k\":" +
        deep + "}');");
    luapi::EventListReply reply;
    grpc::Status st = list(0, ~uint64_t{0}, luapi::EVS_ALL, &reply);
    EXPECT_EQ(st.error_code(), StatusCode::INTERNAL);
    EXPECT_EQ(st.error_message(), "Failed to retrieve events from Event DB");
    EXPECT_TRUE(logged("Parse event keys failed: event keys nest deeper than 32 levels"))
        << log_.text().substr(0, 2000);

    sql("DELETE FROM events_v2 WHERE epoch = 6;");
    {
        std::lock_guard<std::mutex> lock(s().service_mutex);
        std::vector<EventRecord> rows;
        ASSERT_EQ(s().event_db->list_events(0, ~uint64_t{0}, 0, rows), 0);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].keys, (EventKeys{{"k", "[[1],{\"a\":[2]}]"}}));
    }
    EXPECT_TRUE(list(0, ~uint64_t{0}, luapi::EVS_ALL, &reply).ok());
}

// Another program holds the event database through the service's start, past the service's
// wait for its lock: the drives and groups come up all the same, and once the lock is gone the
// worker opens the database and stores the events of the time without it.
class EventApiOnDrives : public test::NvmeMachine<4>, public EventApi {};

TEST_F(EventApiOnDrives, ADatabaseLockedThroughTheStartKeepsNoGroupDown) {
    ASSERT_EQ(add_nvme(0), 0);
    ASSERT_EQ(add_nvme(1), 1);
    create(luapi::DGM_RAID1, {0, 1});
    sqlite3* other = nullptr;
    restart_service([&] {
        ASSERT_EQ(sqlite3_open(native_path(get_event_db_path()).c_str(), &other), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    });
    if (HasFatalFailure()) return;
    ASSERT_TRUE(test::under_service_lock(s(), [&] { return s().event_db == nullptr; }))
        << "the database opened through the other program's lock";
    EXPECT_EQ(describe(0).dg_id(), 0);
    // A change while the database is away: its event is kept.
    ASSERT_EQ(add_nvme(2), 2);
    ASSERT_EQ(add_nvme(3), 3);
    create(luapi::DGM_RAID1, {2, 3});

    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    ASSERT_TRUE(test::eventually([&] {
        return test::under_service_lock(s(), [&] { return s().event_db != nullptr; });
    })) << log_.text();
    EXPECT_TRUE(logged("Failed to initialize event DB")) << log_.text();
    const std::vector<uint64_t> created_groups = [&] {
        luapi::EventListReply reply;
        EXPECT_TRUE(list(0, ~uint64_t{0}, luapi::EVS_ALL, &reply, {20009}).ok());
        std::vector<uint64_t> dg_ids;
        for (const auto& e : reply.event_list())
            if (e.event_type() == 20009 && e.event_keys().count("dg_id"))
                dg_ids.push_back(std::stoull(e.event_keys().at("dg_id")));
        return dg_ids;
    }();
    EXPECT_EQ(created_groups, (std::vector<uint64_t>{0, 1})) << "the event kept meanwhile is lost";
    // And the events from now on are stored at once.
    {
        luapi::DriveGroupDeleteRequest request;
        request.add_dg_ids(1);
        luapi::DriveGroupDeleteReply reply;
        ASSERT_TRUE(call(&Stub::DriveGroupDelete, request, &reply).ok());
    }
    luapi::EventListReply deleted;
    ASSERT_TRUE(list(0, ~uint64_t{0}, luapi::EVS_ALL, &deleted, {20010}).ok());
    size_t deletions = 0;
    for (const auto& e : deleted.event_list()) deletions += e.event_type() == 20010;
    EXPECT_EQ(deletions, 1u);
}

}  // namespace
}  // namespace lumra
