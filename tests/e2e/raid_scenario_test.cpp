// From an empty machine to a RAID volume holding verified data: physical drives, a drive group
// and a virtual drive made with lumractl against lumra_server, random data written to and read
// from the VD's disk with simctl (CreateFile and WriteFile/ReadFile on its disk path), every
// member's backing file checked against the stripe layout with ISA-L's parity, and all of it
// found again after the server was stopped with Ctrl-C and started again, and after it was
// killed and started again: read while the redundant groups resynchronise, and the parity and
// copies checked again once the resync has ended.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "raid_support.h"

namespace lumra::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// How long a step of a scenario took, printed with the test's output.
class Stopwatch {
  public:
    void report(const Mode& m, const char* step) const {
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start_;
        std::printf("[ timing   ] %s: %s took %.1f s\n", m.name, step, took.count());
    }

  private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

class RaidScenario : public ::testing::TestWithParam<Mode> {};

TEST_P(RaidScenario, DataWrittenThroughTheVdDiskIsStripedOnTheMembersAndSurvivesRestarts) {
    const Mode mode = GetParam();
    FreshHost host;
    Stopwatch setup;
    Scenario s;

    const MachineDrives machine = machine_drives(mode.members);
    const json& drives = machine.listed;
    ASSERT_GE(drives.size(), mode.members);
    const std::vector<std::string>& files = machine.files;
    Result r = s.client(machine.create_pd);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const json pds_before = s.client_json({"list", "pd"});

    // A second create of the same drive is refused and changes nothing.
    r = s.client({"create", "pd", "-q", drives[0]["guid"]});
    EXPECT_NE(r.exit_code, 0) << r.out;
    EXPECT_EQ(s.client_json({"list", "pd"}), pds_before);

    r = s.client({"create", "dg", mode.name, "0-" + std::to_string(mode.members - 1), "-q"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // A VD larger than the group is refused.
    r = s.client({"create", "vd", "0", "100TiB"});
    EXPECT_NE(r.exit_code, 0) << r.out;
    r = s.client({"create", "vd", "0", "64MiB"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // The resync after the unclean stop below runs at the low speed, which gives way to the
    // VD's reads: at the high one the members' sparse files are resynchronised faster than a
    // read of the VD's data is checked.
    r = s.client({"edit", "dg", "0", "rebuild_speed", "low"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

    const json vd = s.client_json({"describe", "vd", "0", "0"});
    ASSERT_TRUE(vd.is_object());
    const std::string nqn = vd["NQN"];
    const int disk = vd_disk_number(nqn);
    ASSERT_GE(disk, 0) << nqn;
    // RAID10 keeps its far copies after the group's rows.
    const json group = s.client_json({"describe", "dg", "0"});
    ASSERT_TRUE(group.is_object());
    const uint64_t group_rows = group["Capacity"].get<uint64_t>() / kBlock / mode.members;

    // Whole rows of random data, from the VD's first block on.
    const size_t rows = 96;
    const std::string data = random_bytes(rows * mode.data_members * kBlock, mode.name);
    const std::string in = host.root() + "/data.bin", back = host.root() + "/back.bin";
    std::ofstream(in, std::ios::binary) << data;
    r = run(SIMCTL_BINARY, {"disk", "write", std::to_string(disk), "0", in});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto read_back = [&](const char* when) {
        std::remove(back.c_str());
        Result got = run(SIMCTL_BINARY, {"disk", "read", std::to_string(vd_disk_number(nqn)), "0",
                                         std::to_string(data.size()), back});
        ASSERT_EQ(got.exit_code, 0) << when << ": " << got.err;
        EXPECT_TRUE(read_file(back) == data) << "the data read back " << when << " differs";
    };
    ASSERT_NO_FATAL_FAILURE(read_back("after the write"));

    // The first VD of a group begins after the head reserve of one row.
    const uint64_t first_block = mode.data_members;
    ASSERT_NO_FATAL_FAILURE(expect_members_hold(mode, files, first_block, data, group_rows));
    setup.report(mode, "start, create, write and check");

    const json pds = s.client_json({"list", "pd"});
    const json dgs = s.client_json({"list", "dg"});
    const json vds = s.client_json({"list", "vd"});

    // After a clean stop everything is found as it was, the groups without a resync.
    Stopwatch clean;
    ASSERT_NO_FATAL_FAILURE(s.stop());
    ASSERT_NO_FATAL_FAILURE(expect_members_hold(mode, files, first_block, data, group_rows));
    ASSERT_NO_FATAL_FAILURE(s.start());
    EXPECT_EQ(s.client_json({"list", "pd"}), pds);
    EXPECT_EQ(s.client_json({"list", "dg"}), dgs);
    EXPECT_EQ(s.client_json({"list", "vd"}), vds);
    ASSERT_NO_FATAL_FAILURE(read_back("after the clean restart"));
    clean.report(mode, "clean stop, restart and read");

    // After an unclean stop a redundant group resynchronises; nothing else changes, and its VD
    // serves reads while the resync runs.
    Stopwatch unclean;
    ASSERT_NO_FATAL_FAILURE(s.kill());
    ASSERT_NO_FATAL_FAILURE(expect_members_hold(mode, files, first_block, data, group_rows));
    if (mode.p_or_copy) {
        // The members' writes (the resync's, not the VD's reads) are slowed down until a read
        // has been checked, so that the resync is still running then, however fast the members'
        // sparse files are resynchronised and however loaded the machine is.
        for (size_t i = 0; i < mode.members; ++i)
            ASSERT_NO_FATAL_FAILURE(slow_writes(controller_of(drives[i]["name"]), 20, 100000000));
    }
    ASSERT_NO_FATAL_FAILURE(s.start());
    EXPECT_EQ(s.client_json({"list", "pd"}), pds);
    json vds_now = s.client_json({"list", "vd"});
    if (mode.p_or_copy) {
        for (auto& v : vds_now) {
            EXPECT_EQ(v["State"], "RESYNC") << vds_now.dump(2);
            v["State"] = "OPTIMAL";
        }
    }
    EXPECT_EQ(vds_now, vds);
    auto state = [&] {
        const json g = s.client_json({"describe", "dg", "0"});
        return g.is_object() ? g.value("State", "") : std::string();
    };
    if (mode.p_or_copy) {
        // Reads are served while the resync runs, not held until it ends: one read must finish
        // with the group still in RESYNC (its writes stay slowed until then).
        bool served_during_resync = false;
        while (!served_during_resync && state() == "RESYNC") {
            ASSERT_NO_FATAL_FAILURE(read_back("during the resync"));
            served_during_resync = state() == "RESYNC";
        }
        EXPECT_TRUE(served_during_resync) << "the VD answers only once the resync has ended";
        const Result cleared = run(SIMCTL_BINARY, {"fault", "clear"});
        ASSERT_EQ(cleared.exit_code, 0) << cleared.err;
    } else {
        ASSERT_NO_FATAL_FAILURE(read_back("after the unclean restart"));
    }
    unclean.report(mode, "kill, restart and read");

    // The resync ends, the group and its VD are as before, and the parity and copies it wrote
    // are those of the data.
    Stopwatch resync;
    json last;
    const bool settled = wait_for(
        [&] {
            last = s.client_json({"describe", "dg", "0"});
            return last.is_object() && last.value("State", "") == "OPTIMAL";
        },
        30min);
    ASSERT_TRUE(settled) << "the resync does not end: " << last.dump(2);
    resync.report(mode, "resync to its end");
    EXPECT_EQ(s.client_json({"list", "dg"}), dgs);
    EXPECT_EQ(s.client_json({"list", "vd"}), vds);
    ASSERT_NO_FATAL_FAILURE(expect_members_hold(mode, files, first_block, data, group_rows));
    ASSERT_NO_FATAL_FAILURE(read_back("after the resync"));
}

INSTANTIATE_TEST_SUITE_P(Modes, RaidScenario,
                         ::testing::Values(Mode{"RAID5", 3, 2, true}, Mode{"RAID0", 2, 2, false},
                                           Mode{"RAID1", 2, 1, true}, Mode{"RAID6", 4, 2, true},
                                           Mode{"RAID10", 4, 4, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumra::e2e
