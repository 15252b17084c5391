// A consistency check of a RAID 5 group run by the GPU engine, from lumractl to the member
// files: data written through the VD disk with simctl, one parity block damaged in a member's
// backing file behind the service's back, the check started with lumractl, its finding listed
// by `lumractl list event` at the group and VD blocks of the damaged row, and the member file
// holding the right parity again after a check under auto-fix. Under stop-on-error the same
// finding ends the check and the damage stays.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "raid_support.h"

namespace lumra::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr size_t kMembers = 3;
constexpr size_t kData = kMembers - 1;  // data blocks of a row

// The member holding the parity of a group row of the RAID 5 layout.
size_t parity_member(uint64_t row) { return (kMembers - 1) - (row % kMembers); }
// The member holding data block j (0 .. kData-1) of a row.
size_t data_member(uint64_t row, size_t j) { return (parity_member(row) + 1 + j) % kMembers; }

void write_range(const std::string& path, uint64_t offset, const std::string& bytes) {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    ASSERT_TRUE(f.good()) << path;
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    f.flush();
    ASSERT_TRUE(f.good()) << path;
}

// The parity of a row computed from its data blocks on the members, as ISA-L computes it.
std::string expected_parity(const std::vector<std::string>& files, uint64_t row) {
    std::vector<std::string> blocks;
    for (size_t j = 0; j < kData; ++j)
        blocks.push_back(read_range(files[data_member(row, j)], row * kBlock, kBlock));
    return row_parity(blocks, false)[0];
}

std::string stored_parity(const std::vector<std::string>& files, uint64_t row) {
    return read_range(files[parity_member(row)], row * kBlock, kBlock);
}

class ConsistencyCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(start_debug_server(LUMRA_SERVER_BINARY, port_, server_, 60s))
            << server_log() << server_->err();
    }

    Result client(std::vector<std::string> args) {
        args.push_back("--daemon-port");
        args.push_back(port_);
        return run(LUMRACTL_BINARY, args);
    }
    json client_json(std::vector<std::string> args) {
        args.insert(args.end(), {"--format", "json"});
        Result r = client(args);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        json j = json::parse(r.out, nullptr, false);
        return j.is_object() ? j["Result"] : json();
    }

    // DG0: RAID 5 of three drives without initialisation (their files are zero, so every row is
    // consistent), one VD holding random rows written through its disk.
    void make_group_with_data() {
        const MachineDrives machine = machine_drives(kMembers);
        ASSERT_GE(machine.listed.size(), kMembers);
        files_ = machine.files;
        Result r = client(machine.create_pd);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        r = client({"create", "dg", "RAID5", "0-2", "-q", "-f"});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        r = client({"create", "vd", "0", "64MiB"});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        const std::string nqn = client_json({"describe", "vd", "0", "0"})["NQN"];
        int disk = -1;
        for (const auto& d : simctl_json({"disk", "list", "--json"}))
            if (d["kind"] == "vd_disk" && d.value("nqn", "") == nqn) disk = d["number"];
        ASSERT_GE(disk, 0) << nqn;

        std::string data(kRows * kData * kBlock, '\0');
        std::mt19937_64 rng(20030);
        for (size_t i = 0; i < data.size(); i += 8) {
            const uint64_t v = rng();
            std::memcpy(&data[i], &v, 8);
        }
        const std::string in = host_.root() + "/data.bin";
        std::ofstream(in, std::ios::binary) << data;
        r = run(SIMCTL_BINARY, {"disk", "write", std::to_string(disk), "0", in});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // The VD begins after the head reserve of one row: its rows are 1 .. kRows.
        for (uint64_t row = 1; row <= kRows; ++row)
            ASSERT_EQ(stored_parity(files_, row), expected_parity(files_, row)) << row;
    }

    // Damages the parity block of the row in its member's file.
    void damage_parity(uint64_t row) {
        std::string garbage(kBlock, '\0');
        for (size_t i = 0; i < kBlock; ++i) garbage[i] = static_cast<char>(0xA5 ^ i);
        write_range(files_[parity_member(row)], row * kBlock, garbage);
        ASSERT_NE(stored_parity(files_, row), expected_parity(files_, row));
    }

    // Runs a manual check of DG0 with the policy until the task has ended.
    json check(const std::string& policy) {
        Result r = client({"start", "cc", "manual_task", "-p", policy, "0"});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        json task;
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        do {
            task = client_json({"describe", "cc"})["CurrentTask"];
            if (task.is_object() && task["Running"] == false) return task;
            std::this_thread::sleep_for(100ms);
        } while (std::chrono::steady_clock::now() < deadline);
        ADD_FAILURE() << "the check did not end: " << task.dump() << "\n" << server_log();
        return task;
    }

    std::string events(std::vector<std::string> args = {}) {
        args.insert(args.begin(), {"list", "event"});
        Result r = client(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.out;
    }

    static constexpr uint64_t kRows = 96;
    static constexpr uint64_t kDamagedRow = 37;
    FreshHost host_;
    std::string port_;
    std::unique_ptr<Process> server_;
    std::vector<std::string> files_;
};

// "a~b" of the finding's group and VD blocks: the row's data blocks.
std::string block_range(uint64_t first) {
    return std::to_string(first) + "~" + std::to_string(first + kData - 1);
}

TEST_F(ConsistencyCheck, AutoFixRepairsADamagedParityBlockAndListsTheFinding) {
    ASSERT_NO_FATAL_FAILURE(make_group_with_data());
    ASSERT_NO_FATAL_FAILURE(damage_parity(kDamagedRow));

    const json task = check("auto_fix");
    ASSERT_EQ(task["SubTasks"].size(), 1u) << task.dump();
    EXPECT_EQ(task["SubTasks"][0]["Aborted"], false) << task.dump();
    EXPECT_EQ(task["SubTasks"][0]["CurPos"], task["SubTasks"][0]["EndPos"]);

    const std::string listed = events();
    const std::string fixed = "DG0 inconsistency fixed at block " +
                              block_range(kDamagedRow * kData) + ": VD0 block " +
                              block_range((kDamagedRow - 1) * kData);
    EXPECT_EQ(count(listed, fixed), 1u) << listed;
    EXPECT_EQ(count(listed, "inconsistency"), 1u) << "only the damaged row: " << listed;
    EXPECT_EQ(count(listed, "DG0 CC has completed."), 1u) << listed;
    EXPECT_EQ(stored_parity(files_, kDamagedRow), expected_parity(files_, kDamagedRow))
        << "the parity block was not repaired";
    for (uint64_t row = 1; row <= kRows; ++row)
        EXPECT_EQ(stored_parity(files_, row), expected_parity(files_, row)) << row;

    // A second check finds nothing more.
    check("auto_fix");
    EXPECT_EQ(count(events(), "inconsistency"), 1u);
}

TEST_F(ConsistencyCheck, StopOnErrorEndsTheCheckAtTheFindingAndLeavesTheBlock) {
    ASSERT_NO_FATAL_FAILURE(make_group_with_data());
    ASSERT_NO_FATAL_FAILURE(damage_parity(kDamagedRow));
    const std::string damaged = stored_parity(files_, kDamagedRow);

    const json task = check("stop_on_error");
    ASSERT_EQ(task["SubTasks"].size(), 1u) << task.dump();
    EXPECT_EQ(task["SubTasks"][0]["Aborted"], true) << task.dump();

    const std::string critical = events({"-s", "critical"});
    const std::string found = "DG0 inconsistency found at block " +
                              block_range(kDamagedRow * kData) + ": VD0 block " +
                              block_range((kDamagedRow - 1) * kData);
    EXPECT_EQ(count(critical, found), 1u) << critical;
    EXPECT_EQ(count(critical,
                    "Consistency Check for Drive Group 0 has been aborted due to the "
                    "'stop_on_error' policy."),
              1u)
        << critical;
    EXPECT_EQ(count(events(), "DG0 CC has completed."), 0u);
    EXPECT_EQ(stored_parity(files_, kDamagedRow), damaged) << "stop-on-error repairs nothing";
    // The group is marked as having failed its check.
    const json dg = client_json({"describe", "dg", "0"});
    EXPECT_EQ(dg["State"], "OPTIMAL(!)") << dg.dump();
}

}  // namespace
}  // namespace lumra::e2e
