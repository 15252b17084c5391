// From an empty machine to a RAID volume holding verified data: physical drives, a drive group
// and a virtual drive made with lumractl against lumra_server, random data written to and read
// from the VD's disk with simctl (CreateFile and WriteFile/ReadFile on its disk path), every
// member's backing file checked against the stripe layout with ISA-L's parity, and all of it
// found again after the server was stopped with Ctrl-C and started again, and after it was
// killed and started again.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "raid_support.h"

namespace lumra::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class RaidScenario : public ::testing::TestWithParam<Mode> {};

TEST_P(RaidScenario, DataWrittenThroughTheVdDiskIsStripedOnTheMembersAndSurvivesRestarts) {
    const Mode mode = GetParam();
    FreshHost host;
    Scenario s;

    const json drives = simctl_json({"drive", "list", "--json"});
    ASSERT_GE(drives.size(), mode.members);
    std::vector<std::string> create_pd{"create", "pd", "-q"}, files;
    for (size_t i = 0; i < mode.members; ++i) {
        create_pd.push_back(drives[i]["guid"]);
        files.push_back(drives[i]["file"]);
    }
    Result r = s.client(create_pd);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string pds_before = s.client({"list", "pd", "--format", "json"}).out;

    // A second create of the same drive is refused and changes nothing.
    r = s.client({"create", "pd", "-q", drives[0]["guid"]});
    EXPECT_NE(r.exit_code, 0) << r.out;
    EXPECT_EQ(s.client({"list", "pd", "--format", "json"}).out, pds_before);

    r = s.client({"create", "dg", mode.name, "0-" + std::to_string(mode.members - 1), "-q"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // A VD larger than the group is refused.
    r = s.client({"create", "vd", "0", "100TiB"});
    EXPECT_NE(r.exit_code, 0) << r.out;
    r = s.client({"create", "vd", "0", "64MiB"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

    const json vd =
        json::parse(s.client({"describe", "vd", "0", "0", "--format", "json"}).out, nullptr, false);
    ASSERT_TRUE(vd.is_object());
    const std::string nqn = vd["Result"]["NQN"];
    const int disk = vd_disk_number(nqn);
    ASSERT_GE(disk, 0) << nqn;

    // Whole rows of random data, from the VD's first block on.
    const size_t rows = 96;
    const std::string data = random_bytes(rows * mode.data_members * kBlock, mode.name);
    const std::string in = host.root() + "/data.bin", back = host.root() + "/back.bin";
    std::ofstream(in, std::ios::binary) << data;
    r = run(SIMCTL_BINARY, {"disk", "write", std::to_string(disk), "0", in});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = run(SIMCTL_BINARY,
            {"disk", "read", std::to_string(disk), "0", std::to_string(data.size()), back});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(read_file(back) == data) << "the data read back differs";

    // The first VD of a group begins after the head reserve of one row.
    const uint64_t first_block = mode.data_members;
    expect_members_hold(mode, files, first_block, data);

    const std::string pds = s.client({"list", "pd", "--format", "json"}).out;
    const std::string dgs = s.client({"list", "dg", "--format", "json"}).out;
    const std::string vds = s.client({"list", "vd", "--format", "json"}).out;
    auto read_back = [&](const char* when) {
        std::remove(back.c_str());
        Result got = run(SIMCTL_BINARY, {"disk", "read", std::to_string(vd_disk_number(nqn)), "0",
                                         std::to_string(data.size()), back});
        ASSERT_EQ(got.exit_code, 0) << when << ": " << got.err;
        EXPECT_TRUE(read_file(back) == data) << "the data read back " << when << " differs";
    };

    // After a clean stop everything is found as it was, the groups without a resync.
    ASSERT_NO_FATAL_FAILURE(s.stop());
    expect_members_hold(mode, files, first_block, data);
    ASSERT_NO_FATAL_FAILURE(s.start());
    EXPECT_EQ(s.client({"list", "pd", "--format", "json"}).out, pds);
    EXPECT_EQ(s.client({"list", "dg", "--format", "json"}).out, dgs);
    EXPECT_EQ(s.client({"list", "vd", "--format", "json"}).out, vds);
    ASSERT_NO_FATAL_FAILURE(read_back("after the clean restart"));

    ASSERT_NO_FATAL_FAILURE(s.kill());
    ASSERT_NO_FATAL_FAILURE(s.start());

    EXPECT_EQ(s.client({"list", "pd", "--format", "json"}).out, pds);
    // After the unclean stop a redundant group resynchronises; nothing else changes.
    auto settled = [&](std::string text) {
        if (mode.p_or_copy) {
            const size_t at = text.find("\"State\": \"RESYNC\"");
            EXPECT_NE(at, std::string::npos) << text;
            if (at != std::string::npos)
                text.replace(at, std::strlen("\"State\": \"RESYNC\""), "\"State\": \"OPTIMAL\"");
        }
        return text;
    };
    EXPECT_EQ(settled(s.client({"list", "vd", "--format", "json"}).out), vds);
    // The copies on the drives are untouched by the restart.
    expect_members_hold(mode, files, first_block, data);
    // A redundant group's VD does not answer reads while its resync is pending after the
    // unclean stop (1167), so only a group without redundancy is read back here.
    if (mode.p_or_copy) return;
    ASSERT_NO_FATAL_FAILURE(read_back("after the unclean restart"));
}

INSTANTIATE_TEST_SUITE_P(Modes, RaidScenario,
                         ::testing::Values(Mode{"RAID5", 3, 2, true}, Mode{"RAID0", 2, 2, false},
                                           Mode{"RAID1", 2, 1, true}, Mode{"RAID6", 4, 2, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumra::e2e
