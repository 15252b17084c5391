// The describe commands against a fake service on loopback.
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/client_env.h"
#include "testing/fake_service.h"

namespace lumractl {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using Fixture = testing::ClientAndService;

// Runs a table of bad arguments and checks that each is turned down by the client alone, then
// sends one odd id that does reach the service as a contrast.
TEST(DescribeCommands, ArgumentChecksAndImportedIdsNeverCallTheService) {
    Fixture f;
    // One command line with its expected exit code and error text. The rows fix the difference
    // between codes: drive group "8" fails as a number out of range with code 3, while "7" parses
    // and is reported as not existing with code 2.
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string line;
    } cases[] = {
        {{"describe", "dg"}, 3, "Describe drive group failed: Requires exactly 1 argument(s)"},
        {{"desc", "dg", "8"},
         3,
         "Describe drive group failed: Specified DG ID incorrect format: strconv.ParseInt: "
         "parsing \"8\": value out of range"},
        {{"desc", "dg", "7"}, 2, "Describe drive group DG7 failed: DG7 does not exist"},
        {{"desc", "vd", "0"}, 3, "Describe virtual drive failed: Requires exactly 2 argument(s)"},
        {{"desc", "vd", "0", "x"},
         3,
         "Describe virtual drive failed: Specified VD ID incorrect format: strconv.ParseInt: "
         "parsing \"x\": invalid syntax"},
        {{"desc", "vd", "4", "0"}, 5, "Describe virtual drive failed: DG4 does not exist"},
        {{"desc", "pd", "32"}, 2, "Describe physical drive PD32 failed: PD32 does not exist"},
        {{"desc", "pd", "a"},
         3,
         "Describe physical drive failed: Specified PD ID incorrect format: strconv.ParseInt: "
         "parsing \"a\": invalid syntax"},
        {{"desc", "conf"}, 3, "Describe config failed: Requires at least 1 argument(s)"},
        {{"desc", "conf", "LED"}, 5, "Describe config failed: Unknown config: LED"},
    };
    for (const Case& c : cases) {
        // Clearing the log for every row keeps a call made by one row from being counted against
        // the next.
        f.service.clear_log();
        testing::RunResult r = f.run(c.args);
        EXPECT_EQ(r.code, c.code) << c.line;
        // The added line end makes sure the message stops there, with no further detail after it.
        EXPECT_THAT(r.err, HasSubstr(c.line + "\n"));
        // An empty call list shows that the error came from the client's own checks and not from a
        // reply.
        EXPECT_THAT(f.service.call_names(), IsEmpty()) << c.line;
    }
    // A negative drive number goes to the service, which names it as not found.
    f.service.set_status("PhysicalDriveDescribe", grpc::Status(grpc::NOT_FOUND, "PD-1 not found"));
    testing::RunResult r = f.run({"desc", "pd", "-1"});
    // The NOT_FOUND status from the service ends in code 5, whereas id 32 in the table above ends
    // in code 2 without a call.
    EXPECT_EQ(r.code, 5);
    EXPECT_THAT(r.err, HasSubstr("Describe physical drive failed: PD-1 not found"));
    auto req = f.service.requests<::luapi::PhysicalDriveDescribeRequest>("PhysicalDriveDescribe");
    // The size is asserted, not just expected, because the next line indexes the first element.
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].pd_id(), -1);
}

TEST(DescribeCommands, DriveGroupLinesAndJson) {
    Fixture f;
    ::luapi::DriveGroupDescribeReply reply;
    auto* dg = reply.mutable_drive_group();
    dg->set_dg_id(1);
    dg->set_mode(::luapi::DGM_RAID5);
    // This flag is what adds " (Rescue)" after the mode in the text.
    dg->set_is_rescue_mode_enabled(true);
    // Blocks count 4096 bytes here: 937500000 * 4096 = 3840000000000, shown as "3.8 TB" with one
    // decimal.
    dg->set_block_num(937500000);  // 3.84 TB
    dg->set_used_block_num(0);
    dg->set_free_block_num(937500000);
    dg->set_state(::luapi::DGS_OPTIMAL);
    dg->add_pd_ids(0);
    dg->add_pd_ids(1);
    dg->add_pd_ids(2);
    dg->set_vd_num(2);
    (*dg->mutable_attrs())["strip_size"] = "64KiB";
    f.service.set_reply("DriveGroupDescribe", reply);
    testing::RunResult r = f.run({"describe", "dg", "1"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The success message goes to stderr, which leaves stdout holding just the described values.
    EXPECT_EQ(r.err, "Describe drive group successfully.\n");
    // Comparing the whole output pins the order of the lines, the 20-column padding and the
    // absence of extra lines such as a progress entry.
    EXPECT_EQ(r.out,
              "DG ID:              1\n"
              "Mode:               RAID5 (Rescue)\n"
              "Capacity:           3.8 TB (3840000000000 B)\n"
              "Free Space:         3.8 TB (3840000000000 B)\n"
              "Used Space:         0 B\n"
              "State:              OPTIMAL\n"
              "PD IDs:             [0 1 2]\n"
              "Number of VDs:      2\n"
              "Attributes:\n"
              "                    strip_size = 64KiB\n");
    EXPECT_EQ(
        f.service.requests<::luapi::DriveGroupDescribeRequest>("DriveGroupDescribe")[0].dg_id(), 1);
    r = f.run({"describe", "dg", "1", "--format", "json"});
    auto json = nlohmann::json::parse(r.out)["Result"];
    // JSON carries the plain byte count, not the rounded text of the other format.
    EXPECT_EQ(json["Capacity"], 3840000000000ull);
    EXPECT_EQ(json["PdIds"], nlohmann::json::parse("[0,1,2]"));
    EXPECT_EQ(json["Attrs"]["strip_size"], "64KiB");
    std::vector<std::string> keys;
    // nlohmann::json sorts its keys, so the order in the output can only be checked with
    // ordered_json, which keeps them as they were written.
    nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(r.out);
    for (auto& [k, v] : ordered["Result"].items()) keys.push_back(k);
    // Progress and Status are present even though this group is optimal and has neither.
    EXPECT_EQ(keys, (std::vector<std::string>{"DgId", "Mode", "Capacity", "Free", "Used", "State",
                                              "Progress", "Status", "PdIds", "NumOfVds", "Attrs"}));
}

// Values the schema does not define (a newer service) are named by their decimal number.
TEST(DescribeCommands, UndefinedModesAndStatesAreNamedByTheirNumber) {
    Fixture f;
    ::luapi::DriveGroupDescribeReply dg;
    // The casts put numbers into the reply that no enumerator has. The expected text is the bare
    // number, so the lines keep a value instead of going blank.
    dg.mutable_drive_group()->set_mode(static_cast<::luapi::DriveGroupMode>(77));
    dg.mutable_drive_group()->set_state(static_cast<::luapi::DriveGroupState>(99));
    f.service.set_reply("DriveGroupDescribe", dg);
    testing::RunResult r = f.run({"describe", "dg", "0"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Mode:               77\n"));
    EXPECT_THAT(r.out, HasSubstr("State:              99\n"));

    ::luapi::VirtualDriveDescribeReply vd;
    // A virtual drive uses the same state enum as a drive group, so its own output path is checked
    // for the same fallback.
    vd.mutable_virtual_drive()->set_state(static_cast<::luapi::DriveGroupState>(42));
    f.service.set_reply("VirtualDriveDescribe", vd);
    r = f.run({"describe", "vd", "0", "0"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("State:              42\n"));
}

TEST(DescribeCommands, VirtualDriveWithAndWithoutExportedTargets) {
    Fixture f;
    ::luapi::VirtualDriveDescribeReply reply;
    auto* vd = reply.mutable_virtual_drive();
    vd->set_dg_id(0);
    vd->set_vd_id(1);
    vd->set_model("LUMRA VD");
    vd->set_nqn("nqn.x:vd1");
    vd->set_dev_path("\\\\.\\PhysicalDrive9");
    // 244140625 * 4096 = 1000000000000 bytes, an exact terabyte, which gives "1.0 TB" with no
    // rounding.
    vd->set_block_num(244140625);  // 1 TB
    vd->set_state(::luapi::DGS_DEGRADED);
    vd->set_description("db");
    f.service.set_reply("VirtualDriveDescribe", reply);
    testing::RunResult r = f.run({"describe", "vd", "0", "1"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Size:               1.0 TB (1000000000000 B)\n"));
    EXPECT_THAT(r.out, HasSubstr("State:              DEGRADED\n"));
    // Without targets the list is "[]" on the label's own line. With targets the label stands
    // alone and a table follows, as checked further down.
    EXPECT_THAT(r.out, HasSubstr("Exported:           []\n"));
    auto req = f.service.requests<::luapi::VirtualDriveDescribeRequest>("VirtualDriveDescribe");
    ASSERT_EQ(req.size(), 1u);
    // The command line names the drive group first and the virtual drive second, so "0" "1" must
    // arrive as group 0 and drive 1. Different numbers are used so that a swap would show.
    EXPECT_EQ(req[0].vd_id(), 1);
    EXPECT_EQ(req[0].dg_id(), 0);
    r = f.run({"describe", "vd", "0", "1", "--format", "json"});
    // Matching the raw text tells an empty array from a null or a missing key.
    EXPECT_THAT(r.out, HasSubstr("\"Exported\": []"));

    // The pointer still refers to the message inside reply, so adding a target here changes reply
    // itself. It is then given to the service again before the next run.
    auto* t = vd->add_exported_targets();
    t->set_port_id(3);
    t->set_trans_type("tcp");
    t->mutable_iface_ip()->set_ip("10.0.0.5");
    t->mutable_iface_ip()->set_interface("eth0");
    t->set_addr_fam("ipv4");
    t->set_srvc_id("4420");
    f.service.set_reply("VirtualDriveDescribe", reply);
    r = f.run({"describe", "vd", "0", "1"});
    EXPECT_THAT(r.out, HasSubstr("Exported:\n"));
    EXPECT_THAT(r.out, HasSubstr("TRANSPORT TYPE"));
    EXPECT_THAT(r.out, HasSubstr("10.0.0.5"));
    r = f.run({"describe", "vd", "0", "1", "--format", "json"});
    auto json = nlohmann::json::parse(r.out)["Result"];
    EXPECT_EQ(json["Exported"][0]["TransportType"], "tcp");
    // The interface name sits in the nested iface_ip message of the reply but appears as a flat
    // field of the target in the JSON.
    EXPECT_EQ(json["Exported"][0]["Interface"], "eth0");
    EXPECT_EQ(json["Exported"][0]["ServiceId"], "4420");
}

TEST(DescribeCommands, PhysicalDriveWithHealthLog) {
    Fixture f;
    ::luapi::PhysicalDriveDescribeReply reply;
    auto* pd = reply.mutable_physical_drive_detail();
    pd->set_pd_id(2);
    pd->set_dg_id(0);
    // A slot of -1 is printed as it is, while the NUMA node of -1 set below is printed as "N/A".
    pd->set_slot_id(-1);
    pd->set_guid("nqn.x:pd2");
    // The trailing spaces stand for padded device strings. The check for "Model X" followed
    // directly by a line end fails if they are not trimmed.
    pd->set_model("Model X   ");
    pd->set_serial("SER1  ");
    // Physical drives count sectors of 512 bytes: 7500000000 * 512 = 3840000000000. The same
    // capacity takes 937500000 of the 4096-byte blocks in the drive group test.
    pd->set_sector_num(7500000000);
    pd->set_numa_node(-1);
    pd->set_state(::luapi::PDS_REBUILD);
    // 372 of 1000 gives the 37.20% expected after the state.
    pd->set_rebuild_cur_pos(372);
    pd->set_rebuild_end_pos(1000);
    pd->set_dg_state(::luapi::DGS_RECOVERY);
    pd->set_rebuilding_dg_id(0);
    pd->set_devpath("\\\\.\\PhysicalDrive2");
    auto* s = pd->mutable_smart_log();
    s->set_temperature(35);
    s->set_available_spare(100);
    // The high word set to 1 and the low word to 0 make 2^64 = 18446744073709551616, one more than
    // a 64-bit integer can hold. The value is therefore expected as a string of digits, which
    // proves that both halves are joined without overflow.
    s->set_data_units_read_high(1);
    s->set_data_units_read_low(0);
    s->set_power_cycles_low(12);
    f.service.set_reply("PhysicalDriveDescribe", reply);
    testing::RunResult r = f.run({"describe", "pd", "2"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "Describe physical drive successfully.\n");
    EXPECT_THAT(r.out, HasSubstr("Slot ID:            -1\n"));
    EXPECT_THAT(r.out, HasSubstr("Model:              Model X\n"));
    EXPECT_THAT(r.out, HasSubstr("Capacity:           3.8 TB\n"));
    EXPECT_THAT(r.out, HasSubstr("State:              REBUILD (37.20% in-progress)\n"));
    EXPECT_THAT(r.out, HasSubstr("Numa Node:          N/A\n"));
    EXPECT_THAT(r.out, HasSubstr("Attributes:\n                    hotspare = \n"
                                 "                    locating = false\n"));
    // The name is 21 characters long and is padded by 19 to 40 columns, after an indent of 20. The
    // Kelvin figure is 35 + 273 = 308.
    std::string temp = std::string(20, ' ') + "Composite Temperature" + std::string(19, ' ') +
                       " : " + "35°C (308 Kelvin)";
    EXPECT_THAT(r.out, HasSubstr(temp));
    EXPECT_THAT(r.out, HasSubstr("18446744073709551616"));
    r = f.run({"describe", "pd", "2", "--format", "json"});
    auto json = nlohmann::ordered_json::parse(r.out)["Result"];
    // The entries are looked up by index below, up to 21, so both the number and the order of the
    // entries are part of what is tested.
    ASSERT_EQ(json["SMARTLog"].size(), 22u);
    EXPECT_EQ(json["SMARTLog"][2]["Key"], "Available Spare");
    EXPECT_EQ(json["SMARTLog"][2]["Value"], "100%");
    EXPECT_EQ(json["SMARTLog"][6]["Value"], "18446744073709551616");
    EXPECT_EQ(json["SMARTLog"][11]["Value"], "12");
    EXPECT_EQ(json["SMARTLog"][21]["Key"], "Thermal Management T2 Total Time");
    EXPECT_EQ(json["Capacity"], 7500000000ull * 512);
    EXPECT_EQ(json["GUID"], "nqn.x:pd2");
    // Attribute values are strings in the JSON, so this is the text "false" and not a boolean.
    EXPECT_EQ(json["Attributes"]["locating"], "false");
}

TEST(DescribeCommands, ConsistencyCheckSettingsAndRunningTask) {
    Fixture f;
    const char* old_tz = std::getenv("TZ");
    // The value is copied because the pointer from getenv may no longer be valid once setenv has
    // run. old_tz is used later only to tell whether the variable was set.
    std::string saved = old_tz ? old_tz : "";
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    ::luapi::CCDescribeReply reply;
    reply.set_schedule_mode(::luapi::CCS_WEEKLY);
    reply.set_schedule_base_epoch(1698796800);
    reply.add_excluded_dgs(2);
    reply.set_cc_policy(::luapi::CCP_AUTO_FIX);
    f.service.set_reply("CCDescribe", reply);
    testing::RunResult r = f.run({"describe", "cc"});
    ASSERT_EQ(r.code, 0) << r.err;
    // No task has been added to the reply yet, so there is no "Current Task:" line. The next
    // schedule time is left at 0, which leaves just the padded label.
    EXPECT_EQ(r.out,
              "Schedule Mode:      weekly\n"
              "Schedule Base:      2023-11-01 00:00:00 +0000 UTC\n"
              "Excluded DGs:       [2]\n"
              "Policy:             auto_fix\n"
              "Next Schedule:      \n");
    ::luapi::CCTask task;
    task.set_running(true);
    auto* a = task.add_sub_tasks();
    a->set_dg_id(0);
    // A start time with no end time puts this group in the checking state, and the positions 425
    // of 1000 give 42.50%.
    a->set_started_epoch(1698796800);
    a->set_cur_pos(425);
    a->set_end_pos(1000);
    auto* b = task.add_sub_tasks();
    // With only the id set, both times stay 0, which is what makes this group "Pending".
    b->set_dg_id(1);
    (*reply.mutable_cur_tasks())[0] = task;
    f.service.set_reply("CCDescribe", reply);
    r = f.run({"describe", "cc"});
    EXPECT_THAT(r.out, HasSubstr("Current Task:       2 DG(s)\n"
                                 "                    -DG0: Checking (progress: 42.50%)\n"
                                 "                    \tStart Time: 2023-11-01 00:00:00 +0000 UTC\n"
                                 "                    \tEnd Time: \n"
                                 "                    -DG1: Pending\n"));
    r = f.run({"describe", "cc", "--format", "json"});
    auto json = nlohmann::json::parse(r.out)["Result"];
    EXPECT_EQ(json["ScheduleMode"], "weekly");
    // JSON exposes the raw position, leaving the percentage to the text view.
    EXPECT_EQ(json["CurrentTask"]["SubTasks"][0]["CurPos"], 425);
    // The time zone belongs to the whole process, so it is put back for later tests. A variable
    // that was not set is removed again, since an empty TZ does not mean the same as an unset one.
    if (old_tz)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

TEST(DescribeCommands, CompletionOffersLiveIdsAndConfigNames) {
    Fixture f;
    f.service.state().dg_ids = {0, 3};
    f.service.state().pd_ids = {1, 12};
    f.service.state().vd_ids_of_dg0 = {0, 4};
    // The last word is the one being completed and has to stay last, so the port option goes in
    // just before it. words must hold at least one element, with an empty string standing for a
    // word not yet begun.
    auto complete = [&](std::vector<std::string> words) {
        std::vector<std::string> args{"__complete"};
        args.insert(args.end(), words.begin(), words.end() - 1);
        args.push_back("--daemon-port");
        args.push_back(f.service.port_text());
        args.push_back(words.back());
        return testing::run_client(args).out;
    };
    EXPECT_THAT(complete({"describe", "dg", ""}), ::testing::StartsWith("0\n3\n"));
    // The typed "1" is a prefix, so both 1 and 12 are offered.
    EXPECT_THAT(complete({"describe", "pd", "1"}), ::testing::StartsWith("1\n12\n"));
    // Drive ids are offered for the group named earlier on the line, here group 0.
    EXPECT_THAT(complete({"describe", "vd", "0", ""}), ::testing::StartsWith("0\n4\n"));
    EXPECT_THAT(complete({"describe", "conf", "s"}), ::testing::StartsWith("sed\n"));
}

TEST(DescribeCommands, ConfigLedAsYamlAndSedKeys) {
    Fixture f;
    ::luapi::ConfigDescribeReply reply;
    auto* led = reply.mutable_led_conf();
    led->set_vendor("Acme");
    // The domain set on the next line is joined in front of this number in the output: domain 1
    // and 0x3b0000 appear as "0x013b0000".
    led->add_led_bdf(0x3b0000);
    led->add_led_domain(1);
    led->set_use_conf_addr(true);
    (*led->mutable_pwr_state())[1] = 0x10;
    ::luapi::LedPatternSteps steps;
    auto* st = steps.add_pattern_steps();
    st->set_type(::luapi::LT_ATTN);
    st->set_stat(::luapi::LS_ON);
    st->set_ms(250);
    (*led->mutable_special_pattern())[4] = steps;
    f.service.set_reply("ConfigDescribe", reply);
    testing::RunResult r = f.run({"describe", "config", "led"});
    ASSERT_EQ(r.code, 0) << r.err;
    // For the LED settings the YAML is written to stderr along with the success message, so stdout
    // stays empty.
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("Describe config successfully.\n"));
    EXPECT_THAT(r.err, HasSubstr("vendor: Acme"));
    EXPECT_THAT(r.err, HasSubstr("0x013b0000"));
    EXPECT_THAT(r.err, HasSubstr("on: 0x10"));
    // Only one power state was set in the reply, so this line shows that an absent one is still
    // printed, as zero.
    EXPECT_THAT(r.err, HasSubstr("off: 0x0"));
    EXPECT_THAT(r.err, HasSubstr("hotspare:"));
    EXPECT_THAT(r.err, HasSubstr("led_type: attn"));
    // Compares positions to check the order of the keys. If auto_import were missing, find would
    // return npos, the largest value, and the check would fail as well.
    EXPECT_LT(r.err.find("auto_import"), r.err.find("special_pattern"));
    auto req = f.service.requests<::luapi::ConfigDescribeRequest>("ConfigDescribe");
    EXPECT_EQ(req[0].type(), ::luapi::CT_LED);

    ::luapi::ConfigDescribeReply sed;
    // Calling the mutable accessor is enough to mark the nested message as present while it holds
    // no keys, which sets up the zero case.
    sed.mutable_sed_reply();
    f.service.set_reply("ConfigDescribe", sed);
    r = f.run({"describe", "config", "sed"});
    // With no keys the "Device GUIDs:" heading is left out too, as the exact comparison shows.
    EXPECT_EQ(r.out, "Totally 0 SED keys.\n");
    sed.mutable_sed_reply()->add_guids("nqn.x:1");
    f.service.set_reply("ConfigDescribe", sed);
    r = f.run({"describe", "config", "sed"});
    EXPECT_EQ(r.out, "Totally 1 SED keys.\nDevice GUIDs:\n    nqn.x:1\n");
    r = f.run({"describe", "config", "sed", "--format", "json"});
    EXPECT_EQ(nlohmann::json::parse(r.out)["Result"]["guids"][0], "nqn.x:1");
}

}  // namespace
}  // namespace lumractl
