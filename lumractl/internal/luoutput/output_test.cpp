/*
 * Pins the exact text that users and scripts see: status lines, JSON records, tables, state
 * descriptions and the text helpers. Most tests build their input in memory and compare whole
 * strings, so a changed blank, border or key order fails. The JSON test also redirects the global
 * streams and format, and restores them before its checks.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "internal/luoutput/command_result.h"
#include "internal/luoutput/state_text.h"
#include "internal/luoutput/streams.h"
#include "internal/luoutput/table.h"
#include "internal/luutils/text.h"

namespace lumractl::luoutput {
namespace {

TEST(StatusLines, LayoutsOfTheTwoRoutines) {
    cli::Command root("lumractl");
    cli::Command& create = root.add(std::make_unique<cli::Command>("create"));
    // The argument pattern after the first word is not part of the name: the status lines below
    // say only "drive group".
    cli::Command& dg = create.add(std::make_unique<cli::Command>("drive_group <Mode> <PD_ID>..."));
    // Sits directly under the root, so its status line starts with "Lumractl".
    cli::Command& version = root.add(std::make_unique<cli::Command>("version"));
    EXPECT_EQ(status_line(dg, "", {}), "Create drive group successfully.\n");
    EXPECT_EQ(status_line(dg, "DG0", {}), "Create drive group DG0 successfully.\n");
    EXPECT_EQ(status_line(dg, "PD3", Error::status(9, "busy & <gone>")),
              "Create drive group PD3 failed: busy & <gone>\n");
    // An empty message still leaves the colon and its trailing blank.
    EXPECT_EQ(status_line(version, "", Error::status(14, "")), "Lumractl version failed: \n");
    EXPECT_EQ(status_line(version, "", Error::plain("x")), "Lumractl version failed: x\n");
}

TEST(JsonResult, KeysInOrderEmptyListsAndEscapes) {
    cli::Command root("lumractl");
    cli::Command& list = root.add(std::make_unique<cli::Command>("list"));
    cli::Command& pd = list.add(std::make_unique<cli::Command>("physical_drive"));
    std::ostringstream out, err;
    // Global state that points at local streams: it must be put back before this test returns, or
    // later output would go to destroyed objects.
    set_streams(&out, &err);
    set_format("json");
    Json result = Json::object();
    result["Ids"] = Json::array();
    // Covers the characters that json_text escapes; U+2028 is three bytes in UTF-8 and must come
    // out as one escape.
    result["Name"] = "a<b>&c\u2028";
    // The largest unsigned 64-bit value, which a signed integer or a double could not hold
    // exactly.
    result["Size"] = 18446744073709551615ull;
    bool printed = false;
    OutputCommandResult(pd, {}, ResultView{result, [&](cli::Command&) { printed = true; }});
    set_format("default");
    set_streams(nullptr, nullptr);
    // In json format the human printer must stay silent, or its text would corrupt the record.
    EXPECT_FALSE(printed);
    EXPECT_EQ(err.str(), "List physical drive successfully.\n");
    EXPECT_EQ(out.str(),
              "{\n"
              "    \"ErrorCode\": 0,\n"
              "    \"ErrorMessage\": \"\",\n"
              "    \"Result\": {\n"
              "        \"Ids\": [],\n"
              "        \"Name\": \"a\\u003cb\\u003e\\u0026c\\u2028\",\n"
              "        \"Size\": 18446744073709551615\n"
              "    }\n"
              "}\n");
}

TEST(Tables, BordersTitlesCountAlignmentAndWrapping) {
    Table t;
    // The flag aligns a column's cells to the right, as the dg_id cells show, while headings are
    // centred. Underscores in the names become blanks and the letters capitals.
    t.columns = {{"dg_id", true}, {"mode", false}, {"state", false}};
    t.rows = {{"0", "RAID5", "OPTIMAL(cc)"},
              {"1", "RAID1", "DEGRADED"},
              {"2", "RAID6", "INIT (12.50% in-progress)"},
              {"13", "RAID0", "OPTIMAL"}};
    // The first heading carries the row count, 4. With a width of 0 the longest state, 25
    // characters, stays on one line.
    EXPECT_EQ(table_text(t, 0, false),
              "│────────────│───────│───────────────────────────│\n"
              "│ DG ID (4)  │ MODE  │           STATE           │\n"
              "│────────────│───────│───────────────────────────│\n"
              "│          0 │ RAID5 │ OPTIMAL(cc)               │\n"
              "│          1 │ RAID1 │ DEGRADED                  │\n"
              "│          2 │ RAID6 │ INIT (12.50% in-progress) │\n"
              "│         13 │ RAID0 │ OPTIMAL                   │\n"
              "│────────────│───────│───────────────────────────│\n");
    Table small;
    small.columns = {{"nqn", false}, {"numa_node", true}};
    // Nine characters against a width of 5: the text breaks at a blank into "nqn.a" and "b c", and
    // the other cell of the continuation line is empty.
    small.rows = {{"nqn.a b c", "0"}, {"x", "1"}};
    // Passing true draws a border between rows too, which shows where a wrapped row ends.
    EXPECT_EQ(table_text(small, 5, true),
              "│───────│───────────│\n"
              "│  NQN  │ NUMA NODE │\n"
              "│───────│───────────│\n"
              "│ nqn.a │         0 │\n"
              "│ b c   │           │\n"
              "│───────│───────────│\n"
              "│ x     │         1 │\n"
              "│───────│───────────│\n");
}

TEST(StateTexts, DrivesAndGroups) {
    ::luapi::PhysicalDriveInfo pd;
    pd.set_state(::luapi::PDS_UNCONFIGURED_GOOD);
    EXPECT_EQ(GetPDAState(pd).state, "UNCONFIGURED_GOOD");
    pd.set_hotspare("global");
    // The hotspare value is appended to the state only when it is set.
    EXPECT_EQ(GetPDAState(pd).state, "UNCONFIGURED_GOOD (HOTSPARE: global)");

    pd.set_state(::luapi::PDS_REBUILD);
    // Position 1 of 8 gives 12.50%.
    pd.set_rebuild_cur_pos(1);
    pd.set_rebuild_end_pos(8);
    pd.set_dg_id(1);
    pd.set_rebuilding_dg_id(2);
    pd.set_dg_state(::luapi::DGS_RECOVERY);
    StateText s = GetPDAState(pd);
    EXPECT_EQ(s.state, "REBUILD");
    EXPECT_EQ(s.progress, "12.50%");
    EXPECT_EQ(s.status, "pending");  // another group is being rebuilt
    // The drive's own group is now the one being rebuilt, so with the group in recovery the status
    // moves from pending to in-progress.
    pd.set_rebuilding_dg_id(1);
    EXPECT_EQ(GetPDAState(pd).status, "in-progress");
    pd.set_dg_state(::luapi::DGS_RESCUE);
    EXPECT_EQ(GetPDAState(pd).status, "failed");
    // The ids still match, yet a group in resync leaves the drive's rebuild pending.
    pd.set_dg_state(::luapi::DGS_RESYNC);
    EXPECT_EQ(GetPDAState(pd).status, "pending");
    // A zero end position is not treated specially: 1/0 prints as +Inf% and, further down, 0/0 as
    // NaN%.
    pd.set_rebuild_end_pos(0);
    EXPECT_EQ(GetPDAState(pd).progress, "+Inf%");
    pd.set_rebuild_cur_pos(0);
    EXPECT_EQ(GetPDAState(pd).progress, "NaN%");

    ::luapi::DriveGroupAbstract dg;
    dg.set_state(::luapi::DGS_DEGRADED);
    // Running adds "cc" and an error adds "!"; both share one pair of brackets, and the error mark
    // remains after the check stops.
    dg.set_cc_running(true);
    dg.set_cc_error(true);
    EXPECT_EQ(GetDGAState(dg).state, "DEGRADED(cc!)");
    dg.set_cc_running(false);
    EXPECT_EQ(GetDGAState(dg).state, "DEGRADED(!)");
    dg.set_state(::luapi::DGS_INIT);
    dg.set_cc_error(false);
    dg.set_sync_cur_pos(1);
    // 1 of 3 is rounded to two decimals, 33.33%.
    dg.set_sync_end_pos(3);
    dg.set_rebuilding_dg_id(-1);
    s = GetDGAState(dg);
    EXPECT_EQ(s.state, "INIT");
    EXPECT_EQ(s.progress, "33.33%");
    EXPECT_EQ(s.status, "pending");
    // A state number without a name is printed as the number, so an unknown value still shows up.
    dg.set_state(static_cast<::luapi::DriveGroupState>(42));
    EXPECT_EQ(GetDGAState(dg).state, "42");
}

TEST(TextHelpers, TemplatesNumaAndCatalogue) {
    // A placeholder without a value, here ${x}, stays in the text as written.
    EXPECT_EQ(luutils::ParseAndReplace("Drive ${pd} of ${dg} ${x}", {{"pd", "3"}, {"dg", "0"}}),
              "Drive 3 of 0 ${x}");
    // A line break inside the braces means it is no placeholder, while the normal one after it is
    // still replaced.
    EXPECT_EQ(luutils::ParseAndReplace("${a\n} ${a}", {{"a", "1"}}), "${a\n} 1");
    EXPECT_EQ(luutils::NumaNodeStr(-1), "N/A");
    EXPECT_EQ(luutils::NumaNodeStr(1), "1");

    std::map<std::string, luutils::LumraEvent> events;
    // An error converts to true, so ASSERT_FALSE here means that parsing succeeded.
    ASSERT_FALSE(luutils::parse_event_catalog(
        R"({"PD_ADDED": {"code": 10001, "severity": "INFO", "messages": {"1": "PD ${pd} added"}},
            "PD_ADDED_AGAIN": {"code": 10001, "severity": "INFO", "messages": {}},
            "DG_CREATED": {"code": 20009, "severity": "INFO", "messages": {"1": "DG ${dg} created"}}})",
        &events));
    // The map is keyed by code, not by event name: two of the three entries share 10001, which
    // leaves two.
    EXPECT_EQ(events.size(), 2u);
    EXPECT_EQ(events.at("20009").messages.at("1"), "DG ${dg} created");
    // Valid JSON, but the top level must be an object, so an array is reported as an error.
    EXPECT_TRUE(luutils::parse_event_catalog("[1]", &events));
}

}  // namespace
}  // namespace lumractl::luoutput
