// The list commands against a fake service on loopback.
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/luoutput/streams.h"
#include "internal/luutils/time_text.h"
#include "testing/client_env.h"
#include "testing/fake_service.h"

namespace lumractl {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A client and a fake service together; tests set the replies, run command lines and look at the
// requests that arrived.
struct Fixture : testing::ClientAndService {
    // Names of the calls logged since the last clear_log, used to show that a command made none.
    std::vector<std::string> data_calls() {
        std::vector<std::string> names;
        for (auto& n : service.call_names()) names.push_back(n);
        return names;
    }
};

::luapi::PhysicalDriveInfo pd(int id, int dg, int slot, int numa, const std::string& guid) {
    ::luapi::PhysicalDriveInfo p;
    p.set_pd_id(id);
    p.set_dg_id(dg);
    p.set_slot_id(slot);
    p.set_numa_node(numa);
    // The trailing blanks imitate padded device texts, so the tests notice when a listing fails to
    // trim them.
    p.set_guid(guid + "   ");
    p.set_model("Model X  ");
    p.set_serial("S1 ");
    // In sectors of 512 bytes this is 960197124096 bytes.
    p.set_sector_num(1875385008);  // 960 GB
    p.set_devpath("\\\\.\\PhysicalDrive" + std::to_string(id));
    p.set_state(::luapi::PDS_ONLINE);
    return p;
}

// Each command line has one mistake in its arguments and must end with the given status and
// message without reaching the service.
TEST(ListCommands, ArgumentChecksRefuseBeforeAnyCall) {
    Fixture f;
    // The arguments, the exit status and the line expected on the error stream.
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string line;
    } cases[] = {
        {{"list", "pd", "0"}, 3, "List physical drive failed: Requires no argument"},
        {{"ls", "pd", "--free", "--dg-id", "0"},
         3,
         "List physical drive failed: Cannot specify DG when listing free PDs"},
        {{"ls", "pd", "--dg-id", "4"}, 5, "List physical drive failed: DG4 not found"},
        {{"ls", "dg", "--dg-id", "1-x"},
         3,
         "List drive group failed: Specified DG ID in incorrect format: 1-x"},
        {{"ls", "vd", "--vd-id", "a"},
         3,
         "List virtual drive failed: Specified VD ID in incorrect format: a"},
        {{"ls", "ev", "-s", "loud"}, 3, "List event failed: Unknown severity: loud"},
        {{"ls", "ev", "--start-time", "2023-11-01"},
         3,
         "List event failed: Parsing datetime \"2023-11-01\" as \"yyyy-MM-dd hh:mm:ss\" failed"},
        {{"ls", "ev", "--end-time", "2023-02-29 00:00:00"},
         3,
         "List event failed: Parsing datetime \"2023-02-29 00:00:00\" as \"yyyy-MM-dd "
         "hh:mm:ss\" failed"},
    };
    for (const Case& c : cases) {
        // Calls logged for an earlier case must not count against this one.
        f.service.clear_log();
        testing::RunResult r = f.run(c.args);
        EXPECT_EQ(r.code, c.code) << c.line;
        // The added line break makes sure that the message ends there and nothing trails it.
        EXPECT_THAT(r.err, HasSubstr(c.line + "\n"));
        EXPECT_THAT(f.data_calls(), IsEmpty()) << c.line;
    }
}

// Covers the default listing first, then the filters for locating drives, NUMA node and free
// drives. The reply holds the drives as 3, 1, 2, 0, so the order by number has to come from the
// client.
TEST(ListCommands, PhysicalDrivesSortedWithFiltersAndStates) {
    Fixture f;
    ::luapi::PhysicalDriveListReply reply;
    *reply.add_physical_drives() = pd(3, 0, 2, 1, "nqn.2014-08.org.nvmexpress:a:3");
    *reply.add_physical_drives() = pd(1, -1, -1, -1, "nqn.2014-08.org.nvmexpress:a:1");
    ::luapi::PhysicalDriveInfo rebuilding = pd(2, 0, 1, 0, "nqn.2014-08.org.nvmexpress:a:2");
    // Position 125 of 1000 is what the listing has to turn into 12.50%.
    rebuilding.set_state(::luapi::PDS_REBUILD);
    rebuilding.set_rebuild_cur_pos(125);
    rebuilding.set_rebuild_end_pos(1000);
    rebuilding.set_dg_state(::luapi::DGS_RECOVERY);
    rebuilding.set_rebuilding_dg_id(0);
    // The only drive with this mark, so the locating filter further down must leave just this one.
    rebuilding.set_is_locating(true);
    *reply.add_physical_drives() = rebuilding;
    *reply.add_physical_drives() = pd(0, 0, 0, 0, "nqn.2014-08.org.nvmexpress:a:0");
    f.service.set_reply("PhysicalDriveList", reply);

    testing::RunResult r = f.run({"list", "pd"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "List physical drive successfully.\n");
    // Without flags one request goes out, asking for all drives, with -1 standing for no
    // particular group.
    auto req = f.service.requests<::luapi::PhysicalDriveListRequest>("PhysicalDriveList");
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].dg_id(), -1);
    EXPECT_TRUE(req[0].all());
    EXPECT_FALSE(req[0].free());
    // The header of the first column carries the number of rows.
    EXPECT_THAT(r.out, HasSubstr("PD ID (4)"));
    EXPECT_THAT(r.out, HasSubstr("REBUILD (12.50% in-progress)"));
    EXPECT_THAT(r.out, HasSubstr("960 GB"));
    // Rows by PD number; the free drive shows N/A for group, slot and NUMA node.
    std::size_t p0 = r.out.find("nqn.2014-08.org.nvmexpress:a:0"),
                p1 = r.out.find("nqn.2014-08.org.nvmexpress:a:1"),
                p2 = r.out.find("nqn.2014-08.org.nvmexpress:a:2"),
                p3 = r.out.find("nqn.2014-08.org.nvmexpress:a:3");
    // Each GUID occurs for one drive only, so its position in the text tells where its row stands.
    EXPECT_TRUE(p0 < p1 && p1 < p2 && p2 < p3) << r.out;
    // Cuts out the one line around drive 1, from the line break before it to the one after, so
    // that an N/A elsewhere cannot satisfy the check.
    std::string row1 =
        r.out.substr(r.out.rfind('\n', p1), r.out.find('\n', p1) - r.out.rfind('\n', p1));
    EXPECT_THAT(row1, HasSubstr("N/A"));
    // The three blanks that pd() adds behind the GUID must not reach the table.
    EXPECT_THAT(r.out, Not(HasSubstr("nqn.2014-08.org.nvmexpress:a:1   ")));

    // --locating keeps the locating drive; --numa-node 1 only drive 3; --free asks for free.
    r = f.run({"ls", "pd", "-l", "--format", "json"});
    ASSERT_EQ(r.code, 0) << r.err;
    auto json = nlohmann::json::parse(r.out);
    ASSERT_EQ(json["Result"].size(), 1u);
    EXPECT_EQ(json["Result"][0]["PdId"], 2);
    // The group id is text in the record while the drive id is a number.
    EXPECT_EQ(json["Result"][0]["DgId"], "0");
    // JSON keeps state and progress in separate keys, where the table joins them into one cell.
    EXPECT_EQ(json["Result"][0]["State"], "REBUILD");
    EXPECT_EQ(json["Result"][0]["Progress"], "12.50%");
    // The record holds the exact byte count, not the rounded 960 GB of the table.
    EXPECT_EQ(json["Result"][0]["Capacity"], 1875385008ull * 512);
    EXPECT_EQ(json["Result"][0]["Guid"], "nqn.2014-08.org.nvmexpress:a:2");
    r = f.run({"ls", "pd", "-n", "1", "--format", "json"});
    json = nlohmann::json::parse(r.out);
    ASSERT_EQ(json["Result"].size(), 1u);
    EXPECT_EQ(json["Result"][0]["PdId"], 3);
    // Three listings have been logged by now; without clearing, the count of one request below
    // would not hold.
    f.service.clear_log();
    r = f.run({"ls", "pd", "--free"});
    req = f.service.requests<::luapi::PhysicalDriveListRequest>("PhysicalDriveList");
    ASSERT_EQ(req.size(), 1u);
    // Asking for free drives replaces asking for all; the two are not sent together.
    EXPECT_FALSE(req[0].all());
    EXPECT_TRUE(req[0].free());
}

// No replies are set, so the listings have nothing to show. All of them still succeed; the remark
// appears for tables only, since a JSON reader gets an empty array.
TEST(ListCommands, EmptyListingsTellSoOnlyInTables) {
    Fixture f;
    struct Case {
        std::string cmd, line;
    } cases[] = {{"nd", "No NVMe drives can be listed\n"},
                 {"pd", "No PDs can be listed\n"},
                 {"dg", "No DGs can be listed\n"},
                 {"vd", "No VDs can be listed\n"}};
    for (const Case& c : cases) {
        testing::RunResult r = f.run({"list", c.cmd});
        EXPECT_EQ(r.code, 0);
        EXPECT_THAT(r.err, HasSubstr(c.line));
        // The remark goes to the error stream and leaves the output empty.
        EXPECT_EQ(r.out, "");
        r = f.run({"list", c.cmd, "--format", "json"});
        EXPECT_EQ(r.code, 0);
        EXPECT_THAT(r.err, Not(HasSubstr(c.line)));
        // Compared with an empty array because null would be a different value and must not appear
        // here.
        EXPECT_EQ(nlohmann::json::parse(r.out)["Result"], nlohmann::json::array());
    }
}

// Three drives come in as paths 5, 2, 3, with 3 already bound; the listing has to drop 3 and order
// the others by path.
TEST(ListCommands, NVMeDrivesOnlyUnboundSortedByPath) {
    Fixture f;
    ::luapi::NVMeDriveListReply reply;
    // Adds one drive to the reply; path, binding and NUMA node vary, the rest is the same for all,
    // with padded texts.
    auto add = [&](const std::string& path, bool bound, int numa) {
        auto* d = reply.add_nvme_drives();
        d->set_dev_path(path);
        d->set_binded(bound);
        d->set_numa_node(numa);
        d->set_nqn("nqn.2014-08.org.nvmexpress:" + path + "  ");
        d->set_model("M  ");
        d->set_capacity(3840000000000ull);
        d->set_nsid(1);
        d->set_address("0000:3b:00.0");
    };
    add("\\\\.\\PhysicalDrive5", false, 1);
    add("\\\\.\\PhysicalDrive2", false, -1);
    add("\\\\.\\PhysicalDrive3", true, 0);
    f.service.set_reply("NVMeDriveList", reply);
    testing::RunResult r = f.run({"list", "nd", "--format", "json"});
    ASSERT_EQ(r.code, 0) << r.err;
    auto json = nlohmann::json::parse(r.out)["Result"];
    // The bound drive is gone, which leaves two of the three.
    ASSERT_EQ(json.size(), 2u);
    EXPECT_EQ(json[0]["DevPath"], "\\\\.\\PhysicalDrive2");
    // Node -1 stands for no known node and is shown as N/A.
    EXPECT_EQ(json[0]["Numa"], "N/A");
    EXPECT_EQ(json[0]["NQN"], "nqn.2014-08.org.nvmexpress:\\\\.\\PhysicalDrive2");
    EXPECT_EQ(json[1]["Capacity"], 3840000000000ull);
    // The filter for node 1 keeps drive 5 and also drops drive 2, whose node is -1.
    r = f.run({"list", "nd", "-n", "1"});
    EXPECT_THAT(r.out, HasSubstr("PhysicalDrive5"));
    EXPECT_THAT(r.out, Not(HasSubstr("PhysicalDrive2")));
    // The 3840000000000 bytes set above, rounded to one decimal.
    EXPECT_THAT(r.out, HasSubstr("3.8 TB"));
    EXPECT_THAT(r.out, HasSubstr("NQN/WWID"));
}

// Checks that group ids above 3 stay away from the service while virtual drive ids are all sent to
// it, and that both listings are sorted by the client.
TEST(ListCommands, GroupsAndVirtualDrivesSplitNamedIdsAtThree) {
    Fixture f;
    ::luapi::DriveGroupListReply dgs;
    // Group 1 is added ahead of group 0 so that the order of the output cannot simply be that of
    // the reply.
    auto* g1 = dgs.add_drive_groups();
    g1->set_dg_id(1);
    g1->set_mode(::luapi::DGM_RAID5);
    // Multiplied by 4096 this is 4096000000 bytes, the 4.1 GB expected below.
    g1->set_block_num(1000000);
    g1->set_used_block_num(250000);
    g1->set_free_block_num(750000);
    g1->set_state(::luapi::DGS_OPTIMAL);
    auto* g0 = dgs.add_drive_groups();
    g0->set_dg_id(0);
    g0->set_mode(::luapi::DGM_RAID1);
    g0->set_state(::luapi::DGS_OPTIMAL);
    f.service.set_reply("DriveGroupList", dgs);
    // Of 0, 1 and 5 only the first two may appear in the request; 5 belongs to the imported
    // groups.
    testing::RunResult r = f.run({"list", "dg", "--dg-id", "0-1,5"});
    ASSERT_EQ(r.code, 0) << r.err;
    auto req = f.service.requests<::luapi::DriveGroupListRequest>("DriveGroupList");
    ASSERT_EQ(req.size(), 1u);
    EXPECT_THAT(std::vector<int>(req[0].dg_ids().begin(), req[0].dg_ids().end()),
                ElementsAre(0, 1));
    EXPECT_FALSE(req[0].all());
    // Group 0 is the RAID1 one, so its row must come first.
    EXPECT_LT(r.out.find("RAID1"), r.out.find("RAID5"));
    EXPECT_THAT(r.out, HasSubstr("4.1 GB"));
    // Only imported groups named: the service is not asked.
    f.service.clear_log();
    r = f.run({"list", "dg", "-d", "5"});
    // Group 5 is not configured here either, and naming it still succeeds, with no rows.
    EXPECT_EQ(r.code, 0);
    EXPECT_THAT(f.data_calls(), IsEmpty());

    ::luapi::VirtualDriveListReply vds;
    // Drive 0 of group 1 comes first in the reply, then drive 5 of group 0.
    auto* v = vds.add_virtual_drives();
    v->set_dg_id(1);
    v->set_vd_id(0);
    v->set_exported(true);
    v->set_state(::luapi::DGS_OPTIMAL);
    v->set_block_num(256);
    auto* w = vds.add_virtual_drives();
    w->set_dg_id(0);
    w->set_vd_id(5);
    w->set_state(::luapi::DGS_DEGRADED);
    f.service.set_reply("VirtualDriveList", vds);
    r = f.run({"list", "vd", "--vd-id", "0-2,5"});
    ASSERT_EQ(r.code, 0) << r.err;
    auto vreq = f.service.requests<::luapi::VirtualDriveListRequest>("VirtualDriveList");
    ASSERT_EQ(vreq.size(), 1u);
    // Ranges are expanded, and 5 is sent along with the others because the split at 3 applies to
    // group ids only.
    EXPECT_THAT(std::vector<int>(vreq[0].vd_ids().begin(), vreq[0].vd_ids().end()),
                ElementsAre(0, 1, 2, 5));
    EXPECT_TRUE(vreq[0].dg_ids().empty());
    EXPECT_FALSE(vreq[0].all());
    EXPECT_THAT(r.out, HasSubstr("Yes"));
    EXPECT_THAT(r.out, HasSubstr("DEGRADED"));
    // The degraded drive has the higher VD number but the lower group, so the group decides the
    // order first.
    EXPECT_LT(r.out.find("DEGRADED"), r.out.find("OPTIMAL"));
    r = f.run({"list", "vd", "--format", "json"});
    auto json = nlohmann::json::parse(r.out)["Result"];
    ASSERT_EQ(json.size(), 2u);
    // 256 blocks are 1048576 bytes.
    EXPECT_EQ(json[1]["Size"], 256 * 4096);
    EXPECT_EQ(json[1]["Exported"], true);
    EXPECT_EQ(json[0]["State"], "DEGRADED");
}

// Values the schema does not define (a newer service) are named by their decimal number.
TEST(ListCommands, UndefinedModesAndStatesAreNamedByTheirNumber) {
    Fixture f;
    ::luapi::DriveGroupListReply dgs;
    auto* g = dgs.add_drive_groups();
    g->set_dg_id(0);
    // The cast makes a value without a name; proto3 enums are open and carry such a number over
    // the wire unchanged.
    g->set_mode(static_cast<::luapi::DriveGroupMode>(77));
    g->set_state(static_cast<::luapi::DriveGroupState>(99));
    f.service.set_reply("DriveGroupList", dgs);
    testing::RunResult r = f.run({"list", "dg", "--format", "json"});
    ASSERT_EQ(r.code, 0) << r.err;
    auto json = nlohmann::json::parse(r.out)["Result"];
    ASSERT_EQ(json.size(), 1u);
    EXPECT_EQ(json[0]["Mode"], "77");
    EXPECT_EQ(json[0]["State"], "99");

    ::luapi::VirtualDriveListReply vds;
    // Virtual drives use the same state type as groups, so the fallback to the number has to work
    // here as well.
    vds.add_virtual_drives()->set_state(static_cast<::luapi::DriveGroupState>(42));
    f.service.set_reply("VirtualDriveList", vds);
    r = f.run({"list", "vd", "--format", "json"});
    ASSERT_EQ(r.code, 0) << r.err;
    json = nlohmann::json::parse(r.out)["Result"];
    ASSERT_EQ(json.size(), 1u);
    EXPECT_EQ(json[0]["State"], "42");
}

// Puts a small catalogue where the client looks for it: one event of code 101 with one message in
// version 1, which has two placeholders.
void write_catalog(const testing::ClientEnv& env) {
    std::string path = env.host_path("C:/Program Files/Vantorix/l10n/en-us.json");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // command reads it.
    std::ofstream(path) << R"({"PD_ADDED":{"code":101,"severity":"INFO",)"
                           R"("messages":{"1":"PD${pd} added on ${port}"}}})";
}

::luapi::EventInfo event(std::uint64_t id, std::uint64_t epoch, int severity, std::uint64_t type) {
    ::luapi::EventInfo e;
    e.set_id(id);
    e.set_epoch(epoch);
    // A cast, so that a test can pass a level as its plain number.
    e.set_severity(static_cast<::luapi::EventSeverity>(severity));
    e.set_event_type(type);
    // Matches the one version in the catalogue that write_catalog makes.
    e.set_message_version(1);
    return e;
}

// Checks the printed lines, the request behind them, the accepted severity words and the default
// window. The zone is fixed for the test, as the lines show local time.
TEST(ListEvent, LinesFromTheCatalogueInLocalTimeOldestFirst) {
    Fixture f;
    const char* old_tz = std::getenv("TZ");
    // Copied because setenv may invalidate the pointer that getenv returned; later old_tz serves
    // only to tell whether the variable was set. In the POSIX notation used next, CST-8 is a zone
    // named CST, 8 hours ahead of UTC.
    std::string saved = old_tz ? old_tz : "";
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
    write_catalog(f.env);
    ::luapi::EventListReply reply;
    // Has a value for pd but none for port, so the second placeholder has to remain in the line.
    auto e1 = event(7, 1698798600, 20, 101);  // 2023-11-01 00:30 UTC
    (*e1.mutable_event_keys())["pd"] = "3";
    *reply.add_event_list() = e1;
    // Same second as the event before but a lower id, so it must be printed first although it was
    // added later. Type 0 takes its text from "detail" and needs no catalogue.
    auto e0 = event(2, 1698798600, 10, 0);
    (*e0.mutable_event_keys())["detail"] = "free text";
    *reply.add_event_list() = e0;
    *reply.add_event_list() = event(1, 1698798700, 50, 999);
    // The third event has type 999, which the catalogue lacks, so its line ends after the severity
    // and a blank.
    f.service.set_reply("EventList", reply);

    testing::RunResult r = f.run({"list", "event", "-s", "Warning", "--start-time",
                                  "2023-11-01 00:00:00", "--end-time", "2023-11-30 00:00:00"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "List event successfully.\n");
    EXPECT_EQ(r.out,
              "[2023-11-01 08:30:00 +0800 CST][INFO] free text\n"
              "[2023-11-01 08:30:00 +0800 CST][WARNING] PD3 added on ${port}\n"
              "[2023-11-01 08:31:40 +0800 CST][FATAL] \n");
    auto req = f.service.requests<::luapi::EventListRequest>("EventList");
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].severity(), ::luapi::EVS_WARN);
    // This is 2023-11-01 00:00:00 in UTC; had the flag been read in the test's zone, the value
    // would be 28800 lower.
    EXPECT_EQ(req[0].starttime(), 1698796800u);
    EXPECT_EQ(req[0].endtime(), 1701302400u);

    // warn, WARN and error (the service's own ERROR level) are accepted.
    for (auto [word, level] : std::vector<std::pair<std::string, int>>{
             {"warn", 20}, {"WARN", 20}, {"error", 30}, {"FATAL", 50}, {"info", 10}}) {
        // Each word is judged by its own request, so those of earlier rounds are cleared.
        f.service.clear_log();
        r = f.run({"list", "ev", "-s", word});
        ASSERT_EQ(r.code, 0) << word;
        req = f.service.requests<::luapi::EventListRequest>("EventList");
        ASSERT_EQ(req.size(), 1u);
        EXPECT_EQ(req[0].severity(), level) << word;
    }
    // Without times: the last calendar year up to now.
    std::int64_t now = std::time(nullptr);
    // Looks at the request of the last round above, which was sent without time flags.
    EXPECT_LE(static_cast<std::int64_t>(req[0].endtime()), now);
    // A minute of slack for the time that passed since that command took its own reading of the
    // clock.
    EXPECT_GE(static_cast<std::int64_t>(req[0].endtime()), now - 60);
    std::int64_t span = static_cast<std::int64_t>(req[0].endtime() - req[0].starttime());
    // Which of the two holds depends on whether a leap day falls into the past year.
    EXPECT_TRUE(span == 365 * 86400 || span == 366 * 86400) << span;
    // A variable that was not set before is removed again, since an empty TZ is not the same as
    // none.
    if (old_tz)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

// Follows --output through a refused command, a file that exists, a new file and a catalogue that
// is gone.
TEST(ListEvent, OutputFileTakesTheResultAndSurvivesBadArguments) {
    Fixture f;
    write_catalog(f.env);
    ::luapi::EventListReply reply;
    *reply.add_event_list() = event(1, 1698798600, 10, 0);
    f.service.set_reply("EventList", reply);
    std::string file = f.env.host_path("C:\\events.json");
    // Existing content that a command with a mistyped severity must not touch, even though its
    // output flag is valid.
    std::ofstream(file) << "keep me";
    testing::RunResult r = f.run({"list", "ev", "-o", "C:\\events.json", "-s", "loud"});
    EXPECT_EQ(r.code, 3);
    std::stringstream kept;
    kept << std::ifstream(file).rdbuf();
    EXPECT_EQ(kept.str(), "keep me");

    r = f.run({"list", "ev", "-o", "C:\\events.json", "--format", "json"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The result went to the file, while the success line still appears on the error stream.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "List event successfully.\n");
    std::stringstream written;
    written << std::ifstream(file).rdbuf();
    // Parsing succeeds only if the earlier "keep me" was dropped when the file was opened.
    auto json = nlohmann::json::parse(written.str());
    ASSERT_EQ(json["Result"].size(), 1u);
    EXPECT_EQ(json["Result"][0]["Severity"], "INFO");
    // A new file is the user's alone.
    std::string fresh = f.env.host_path("C:\\new.txt");
    r = f.run({"list", "ev", "-o", "C:\\new.txt"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The mask leaves just the ordinary permission bits: read and write for the owner and nothing
    // for anyone else.
    EXPECT_EQ(std::filesystem::status(fresh).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::stringstream lines;
    lines << std::ifstream(fresh).rdbuf();
    // The event has type 0 but no "detail" key, so nothing follows the prefix.
    EXPECT_THAT(lines.str(), HasSubstr("[INFO] \n"));

    // A catalogue that cannot be read fails the whole command.
    std::filesystem::remove(f.env.host_path("C:/Program Files/Vantorix/l10n/en-us.json"));
    r = f.run({"list", "ev"});
    // A plain error ends with status 2, where the argument mistakes above gave 3.
    EXPECT_EQ(r.code, 2);
    EXPECT_THAT(r.err, HasSubstr("Get Event List failed: "));
    EXPECT_THAT(r.err, HasSubstr("List event failed: "));
}

}  // namespace
}  // namespace lumractl

namespace lumractl::luutils {
namespace {

// Tests the date step alone, with fixed dates, because the command itself starts from the current
// time.
TEST(ListEvent, DefaultWindowStartsOneCalendarYearBack) {
    std::int64_t leap_day = 0, expected = 0;
    ASSERT_TRUE(parse_utc_datetime("2024-02-29 12:00:00", &leap_day));
    // The year before has no 29 February, so the step lands on 1 March at the same time of day.
    ASSERT_TRUE(parse_utc_datetime("2023-03-01 12:00:00", &expected));
    EXPECT_EQ(minus_one_calendar_year(leap_day), expected);
    // The variable is reused for an ordinary date, which must keep its day and time and change
    // only the year.
    ASSERT_TRUE(parse_utc_datetime("2023-11-30 23:59:59", &leap_day));
    ASSERT_TRUE(parse_utc_datetime("2022-11-30 23:59:59", &expected));
    EXPECT_EQ(minus_one_calendar_year(leap_day), expected);
}

}  // namespace
}  // namespace lumractl::luutils
