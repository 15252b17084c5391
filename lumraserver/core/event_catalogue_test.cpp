/*
 * Tests the catalogue on two levels. The first group hands texts straight to the reader and
 * inspects the resulting maps, with the built-in catalogue as the reference for sizes, codes and
 * state events. The EventTest cases put a catalogue file in place or remove it, then open
 * LumraEventDB, and judge by the log, the loaded types and the stored rows which catalogue was
 * used. In those the file has to be set up before instance() is called, since that call loads it.
 */
#include "lumraserver/core/event_catalogue.h"

#include <gtest/gtest.h>

#include "data/event_catalogue_text.h"
#include "lumraserver/core/event_db.h"
#include "lumraserver/core/event_test_fixture.h"

namespace lumra {
namespace {

using test::EventTest;

// A parse failure is recorded with the reader's error text but does not stop the caller, which
// then works on an empty catalogue.
EventCatalogue builtin() {
    EventCatalogue catalogue;
    std::string error;
    EXPECT_EQ(parse_event_catalogue(builtin_event_catalogue(), catalogue, error), 0) << error;
    return catalogue;
}

TEST(EventCatalogue, BuiltInHoldsEveryTypeWithItsSeverityAndTemplate) {
    const EventCatalogue catalogue = builtin();
    // Equal counts in both maps show that no two built-in types share a code, since a shared one
    // would leave fewer types than entities.
    EXPECT_EQ(catalogue.types.size(), 74u);
    EXPECT_EQ(catalogue.entities.size(), 74u);

    struct Case {
        uint64_t code;
        const char* name;
        int32_t severity;
        const char* message;
    };
    // Samples from each code range, including the type with code 0 and an empty template, and
    // templates with several placeholders, quotes or a percent sign, which have to come through
    // character for character.
    const Case cases[] = {
        {0, "vx.raid.legacy", 10, ""},
        {10000, "vx.raid.pd.state_unconfigured_bad", 20,
         "Physical Drive ${pd_id} state has transitioned from ${st_old} to unconfigure bad."},
        {10013, "vx.raid.pd.smart_falls_below_spare_threshold", 40,
         "The available spare capacity ${avail_spare}% of Physical Drive ${pd_id} has fallen below "
         "the threshold ${spare_thresh}%. Critical Warning error code: ${error_code}."},
        {20000, "vx.raid.dg.state_failed", 50,
         "Drive Group ${dg_id} state has transitioned from ${st_old} to failed."},
        {20009, "vx.raid.dg.created", 10, "Drive Group ${dg_id} has been successfully created."},
        {20014, "vx.raid.dg.cc_aborted_dg_inactive", 10,
         "Consistency Check for Drive Group ${dg_id} has been aborted due to the Drive Group's "
         "state transitioning to ${dg_st}."},
        {20021, "vx.raid.dg.cc_aborted_stop_on_error", 40,
         "Consistency Check for Drive Group ${dg_id} has been aborted due to the 'stop_on_error' "
         "policy."},
        {30007, "vx.raid.vd.1_2_x_inconsist_found", 40,
         "DG${dg_id} inconsistency found at block ${dg_offset}: VD${vd_id} block ${vd_offset}"},
        {40012, "vx.raid.ctlr.throttle_sync_boost", 20,
         "Controller ${ctlr_id} has been included in a Sync boost group, set up using nvidia-smi "
         "or "
         "DCGM. Throttle error code: ${error_code}."},
    };
    for (const Case& c : cases) {
        // Names the type in a failure message, as all cases fail on the same source lines.
        SCOPED_TRACE(c.name);
        // Stops the test here when the code is absent, because at() below would throw instead of
        // reporting a plain failure.
        ASSERT_TRUE(catalogue.types.count(c.code));
        const EventType& type = catalogue.types.at(c.code);
        EXPECT_EQ(type.severity, c.severity);
        EXPECT_EQ(type.message_version, 0u);
        EXPECT_EQ(type.message, c.message);
        ASSERT_TRUE(catalogue.entities.count(c.name));
        EXPECT_EQ(catalogue.entities.at(c.name).code, c.code);
        EXPECT_EQ(catalogue.entities.at(c.name).messages.at("0"), c.message);
    }
    // These codes are gaps in the numbering; a type turning up under one of them would be an
    // unexpected addition.
    for (uint64_t absent : {20031u, 20032u, 20033u, 20034u, 40000u})
        EXPECT_FALSE(catalogue.types.count(absent)) << absent;
}

TEST(EventCatalogue, ReaderKeepsTheHighestVersionAndRewritesVersionKeys) {
    EventCatalogue catalogue;
    std::string error;
    // The versions are placed so that only a numeric comparison gives the right answer: "9" comes
    // last in the text and also sorts after "10" as a string, yet 10 is the highest. The members
    // "once_event" and "description" are unknown to the reader and must not disturb it.
    ASSERT_EQ(parse_event_catalogue(R"({
        "vx.raid.dg.created": {"code": 20009, "severity": "warning",
                               "messages": {"00": "old ${dg_id}", "10": "ten", "9": "nine"},
                               "once_event": true, "description": "ignored"},
        "vx.raid.dg.odd": {"code": 5, "severity": "warning", "messages": {"1": "x"}},
        "vx.raid.dg.again": {"code": 5, "severity": "Warning", "messages": {"0": "y"}}})",
                                    catalogue, error),
              0)
        << error;
    const EventType& created = catalogue.types.at(20009);
    EXPECT_EQ(created.severity, 20);
    EXPECT_EQ(created.message_version, 10u);
    EXPECT_EQ(created.message, "ten");
    const EventJsonEntity& entity = catalogue.entities.at("vx.raid.dg.created");
    EXPECT_EQ(entity.severity, "warning");
    // The key "00" comes back as "0", because the reader writes each version out again from its
    // number.
    EXPECT_EQ(entity.messages, (std::map<std::string, std::string>{
                                   {"0", "old ${dg_id}"}, {"10", "ten"}, {"9", "nine"}}));
    // Entries are read in file order, not name order: the later type of a shared code wins.
    EXPECT_EQ(catalogue.types.at(5).message, "y");
    EXPECT_EQ(catalogue.types.at(5).severity, 10);  // severity texts are exact: "Warning" is info
    // Both types with code 5 keep their entity, although only one of them is left in the map by
    // code.
    EXPECT_EQ(catalogue.entities.size(), 3u);
}

TEST(EventCatalogue, ReaderRefusesTheWholeTextForOneBadEntry) {
    // Nested so deep that a reader or a message that recursed per level would run out of stack.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // Apart from the first two texts, each holds a single entry with one fault, so a refusal
    // points to that fault. The last three put the deep nesting where a template, a severity and a
    // whole entry are expected, so that each of these type checks meets it.
    const std::string cases[] = {
        "not json",
        "[1, 2]",
        R"({"a": 5})",
        R"({"a": {"severity": "info", "messages": {"0": "x"}}})",
        R"({"a": {"code": "1", "severity": "info", "messages": {"0": "x"}}})",
        R"({"a": {"code": -1, "severity": "info", "messages": {"0": "x"}}})",
        R"({"a": {"code": 1, "messages": {"0": "x"}}})",
        R"({"a": {"code": 1, "severity": 3, "messages": {"0": "x"}}})",
        R"({"a": {"code": 1, "severity": "info"}})",
        R"({"a": {"code": 1, "severity": "info", "messages": ["x"]}})",
        R"({"a": {"code": 1, "severity": "info", "messages": {"v1": "x"}}})",
        R"({"a": {"code": 1, "severity": "info", "messages": {"0": 7}}})",
        R"({"a": {"code": 1, "severity": "info", "messages": {"0": )" + deep + "}}}",
        R"({"a": {"code": 1, "severity": )" + deep + R"(, "messages": {"0": "x"}}})",
        R"({"a": )" + deep + "}",
    };
    for (const std::string& text : cases) {
        // Starting from a filled catalogue makes a partial overwrite visible: the 74 types must
        // still be there after the refusal.
        EventCatalogue catalogue = builtin();
        std::string error;
        EXPECT_EQ(parse_event_catalogue(text, catalogue, error), -5) << text.substr(0, 100);
        EXPECT_FALSE(error.empty()) << text.substr(0, 100);
        // The nested texts are over 200000 characters long, so this bound fails if an error
        // message quotes the offending value in full.
        EXPECT_LT(error.size(), 1000u) << text.substr(0, 100);
        EXPECT_EQ(catalogue.types.size(), 74u) << text.substr(0, 100);  // left as it was
    }
}

TEST(EventCatalogue, StateCodes) {
    // Covers the states without an event, which give -1, and a number outside the listed states,
    // 42, which must give -1 as well.
    const std::pair<luapi::DriveGroupState, int32_t> groups[] = {
        {luapi::DGS_UNKNOWN, -1},
        {luapi::DGS_OFFLINE, 20001},
        {luapi::DGS_OPTIMAL, 20005},
        {luapi::DGS_DEGRADED, 20002},
        {luapi::DGS_PARTIALLY_DEGRADED, 20004},
        {luapi::DGS_RECOVERY, 20006},
        {luapi::DGS_FAILED, 20000},
        {luapi::DGS_INIT, 20007},
        {luapi::DGS_RESYNC, 20008},
        {luapi::DGS_RESCUE, 20003},
        {static_cast<luapi::DriveGroupState>(42), -1}};
    const std::pair<luapi::PhysicalDriveState, int32_t> drives[] = {
        {luapi::PDS_UNKNOWN, -1},
        {luapi::PDS_ONLINE, 10004},
        {luapi::PDS_FAILED, 10001},
        {luapi::PDS_OFFLINE, 10002},
        {luapi::PDS_REBUILD, 10005},
        {luapi::PDS_MISSING, 10003},
        {luapi::PDS_UNCONFIGURED_GOOD, 10006},
        {luapi::PDS_UNCONFIGURED_BAD, 10000},
        {luapi::PDS_FOREIGN, -1}};
    // A code that the mapping returns must also exist in the built-in catalogue, since
    // insert_event refuses a code without a type with -2.
    const EventCatalogue catalogue = builtin();
    for (auto [state, code] : groups) {
        EXPECT_EQ(dg_state_event_code(state), code) << state;
        if (code >= 0) {
            EXPECT_TRUE(catalogue.types.count(code)) << code;
        }
    }
    for (auto [state, code] : drives) {
        EXPECT_EQ(pd_state_event_code(state), code) << state;
        if (code >= 0) {
            EXPECT_TRUE(catalogue.types.count(code)) << code;
        }
    }
}

TEST_F(EventTest, WithoutCatalogueFileTheBuiltInIsUsed) {
    remove_catalogue_file();
    auto db = LumraEventDB::instance();
    ASSERT_TRUE(db);
    EXPECT_TRUE(log_.has("info No L10N file found, using built-in EN-US")) << log_.text();
    EXPECT_EQ(db->types().size(), 74u);
    EXPECT_EQ(db->entities().at("vx.raid.dg.created").code, 20009u);
}

TEST_F(EventTest, CatalogueFileReplacesTheBuiltInAndItsNewestVersionIsStored) {
    write_catalogue_file(R"({"vx.raid.dg.created": {"code": 20009, "severity": "critical",
        "messages": {"0": "old", "1": "Gruppe ${dg_id} angelegt"}}})");
    auto db = LumraEventDB::instance();
    ASSERT_TRUE(db);
    // One type instead of 74: the file replaces the built-in catalogue as a whole and is not
    // merged into it.
    EXPECT_EQ(db->types().size(), 1u);
    ASSERT_EQ(db->insert_event(20009, {{"dg_id", "4"}}), 0);
    // The highest version, 1, supplies the template, and ${dg_id} is filled with 4. The severity
    // "critical" is logged at error level.
    EXPECT_TRUE(log_.has("error Gruppe 4 angelegt")) << log_.text();
    // The row keeps the numeric severity 40 and the version of the template used, so the event
    // stays tied to message 1 rather than 0.
    EXPECT_EQ(rows("SELECT severity, message_version, event_type FROM events_v2"),
              (std::vector<std::vector<std::string>>{{"40", "1", "20009"}}));
    EXPECT_EQ(db->insert_event(20010, {{"dg_id", "4"}}), -2);  // only the file's types exist
}

TEST_F(EventTest, BrokenCatalogueFileLeavesNoDatabaseAndNoFallback) {
    // The text is valid JSON and lacks only the code, so it gets past the syntax check and fails
    // in the reading of the entry.
    write_catalogue_file(R"({"vx.raid.dg.created": {"severity": "info", "messages": {"0": "x"}}})");
    EXPECT_FALSE(LumraEventDB::instance());
    // Searches for the start of the line only, because the reader's message goes on with the name
    // of the type.
    EXPECT_NE(log_.text().find("error Parsing L10N json file failed: missing \"code\""),
              std::string::npos)
        << log_.text();
    EXPECT_FALSE(log_.has("info No L10N file found, using built-in EN-US"));

    write_catalogue_file(
        std::string(builtin_event_catalogue()));  // repaired: the next call succeeds
    // A failed call must not be remembered: the next one reads the file again and opens the
    // database without a restart.
    EXPECT_TRUE(LumraEventDB::instance());
}

}  // namespace
}  // namespace lumra
