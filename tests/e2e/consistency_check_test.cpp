// A consistency check of a RAID 5 and a RAID 6 group run by the GPU engine, from lumractl to
// the member files: data written through the VD disk with simctl, one block of a row (a data
// block, P or Q) damaged in a member's backing file behind the service's back, the check
// started with lumractl, its finding listed by `lumractl list event` at the group and VD
// blocks of the damaged row, and every row's parity agreeing with its data after a check
// under auto-fix: RAID 6 rewrites the damaged block itself, data or parity, RAID 5 rewrites
// the parity (it cannot tell which block is damaged). Under stop-on-error the same finding
// ends the check and the damage stays.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "raid_support.h"

namespace lumra::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The block of a row that a test damages.
enum class Damaged { kData, kP, kQ };

struct Case {
    Mode mode;
    Damaged damaged;
};
void PrintTo(const Case& c, std::ostream* os) {
    const char* block = c.damaged == Damaged::kData ? "data" : c.damaged == Damaged::kP ? "P" : "Q";
    *os << c.mode.name << "_" << block;
}
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    std::ostringstream name;
    PrintTo(info.param, &name);
    return name.str();
}

const Mode kRaid5{"RAID5", 3, 2, true};
const Mode kRaid6{"RAID6", 4, 2, true};

void write_range(const std::string& path, uint64_t offset, const std::string& bytes) {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    ASSERT_TRUE(f.good()) << path;
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    f.flush();
    ASSERT_TRUE(f.good()) << path;
}

class ConsistencyCheck : public ::testing::TestWithParam<Case> {
  protected:
    const Mode& mode() const { return GetParam().mode; }
    size_t data_blocks() const { return mode().data_members; }
    bool with_q() const { return std::string(mode().name) == "RAID6"; }
    Placement row_at(uint64_t row) const { return place(mode(), row * data_blocks()); }

    std::vector<std::string> data_of(uint64_t row) const {
        std::vector<std::string> blocks;
        for (size_t j = 0; j < data_blocks(); ++j)
            blocks.push_back(read_range(files_[place(mode(), row * data_blocks() + j).member],
                                        row * kBlock, kBlock));
        return blocks;
    }
    // P (and Q) of a row computed from its data blocks on the members, as ISA-L computes them.
    std::vector<std::string> expected_parity(uint64_t row) const {
        return row_parity(data_of(row), with_q());
    }
    std::vector<std::string> stored_parity(uint64_t row) const {
        const Placement at = row_at(row);
        std::vector<std::string> parity{read_range(files_[at.p], row * kBlock, kBlock)};
        if (at.q >= 0) parity.push_back(read_range(files_[at.q], row * kBlock, kBlock));
        return parity;
    }
    // The member file and offset of the block of the row the case damages.
    std::pair<std::string, uint64_t> damaged_block(uint64_t row) const {
        const Placement at = row_at(row);
        const int member = GetParam().damaged == Damaged::kData ? static_cast<int>(at.member)
                           : GetParam().damaged == Damaged::kP  ? at.p
                                                                : at.q;
        return {files_[member], row * kBlock};
    }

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

    // DG0 of the case's mode without initialisation (its files are zero, so every row is
    // consistent), one VD holding random rows written through its disk.
    void make_group_with_data() {
        const size_t members = mode().members;
        const MachineDrives machine = machine_drives(members);
        ASSERT_GE(machine.listed.size(), members);
        files_ = machine.files;
        Result r = client(machine.create_pd);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        r = client({"create", "dg", mode().name, "0-" + std::to_string(members - 1), "-q", "-f"});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        r = client({"create", "vd", "0", "64MiB"});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        const std::string nqn = client_json({"describe", "vd", "0", "0"})["NQN"];
        int disk = -1;
        for (const auto& d : simctl_json({"disk", "list", "--json"}))
            if (d["kind"] == "vd_disk" && d.value("nqn", "") == nqn) disk = d["number"];
        ASSERT_GE(disk, 0) << nqn;

        std::string data(kRows * data_blocks() * kBlock, '\0');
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
        ASSERT_NO_FATAL_FAILURE(expect_every_row_consistent());
    }

    void expect_every_row_consistent() {
        for (uint64_t row = 1; row <= kRows; ++row)
            ASSERT_TRUE(stored_parity(row) == expected_parity(row)) << "row " << row;
    }

    // Damages the case's block of the row in its member's file; the damage it wrote.
    std::string damage(uint64_t row) {
        std::string garbage(kBlock, '\0');
        for (size_t i = 0; i < kBlock; ++i) garbage[i] = static_cast<char>(0xA5 ^ i);
        const auto [file, offset] = damaged_block(row);
        write_range(file, offset, garbage);
        EXPECT_FALSE(stored_parity(row) == expected_parity(row));
        return garbage;
    }
    std::string block_now(uint64_t row) const {
        const auto [file, offset] = damaged_block(row);
        return read_range(file, offset, kBlock);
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

    // "a~b" of the finding's group and VD blocks: the data blocks of the damaged row.
    std::string finding(const std::string& what, uint64_t row = kDamagedRow) const {
        const uint64_t k = data_blocks();
        auto range = [k](uint64_t first) {
            return std::to_string(first) + "~" + std::to_string(first + k - 1);
        };
        return "DG0 inconsistency " + what + " at block " + range(row * k) + ": VD0 block " +
               range((row - 1) * k);
    }
    bool row_consistent(uint64_t row) const { return stored_parity(row) == expected_parity(row); }

    static constexpr uint64_t kRows = 96;
    static constexpr uint64_t kDamagedRow = 37;
    FreshHost host_;
    std::string port_;
    std::unique_ptr<Process> server_;
    std::vector<std::string> files_;
};

TEST_P(ConsistencyCheck, AutoFixRepairsTheDamagedRowAndListsTheFinding) {
    ASSERT_NO_FATAL_FAILURE(make_group_with_data());
    const std::string original = block_now(kDamagedRow);
    const std::string damage_written = damage(kDamagedRow);

    const json task = check("auto_fix");
    ASSERT_EQ(task["SubTasks"].size(), 1u) << task.dump();
    EXPECT_EQ(task["SubTasks"][0]["Aborted"], false) << task.dump();
    EXPECT_EQ(task["SubTasks"][0]["CurPos"], task["SubTasks"][0]["EndPos"]);

    const std::string listed = events();
    EXPECT_EQ(count(listed, finding("fixed")), 1u) << listed;
    EXPECT_EQ(count(listed, "inconsistency"), 1u) << "only the damaged row: " << listed;
    EXPECT_EQ(count(listed, "DG0 CC has completed."), 1u) << listed;
    EXPECT_NO_FATAL_FAILURE(expect_every_row_consistent());
    if (GetParam().damaged == Damaged::kData && !with_q())
        EXPECT_TRUE(block_now(kDamagedRow) == damage_written) << "RAID 5 rewrites the parity";
    else
        EXPECT_TRUE(block_now(kDamagedRow) == original) << "the damaged block was not repaired";

    // A second check finds nothing more.
    check("auto_fix");
    EXPECT_EQ(count(events(), "inconsistency"), 1u);
}

INSTANTIATE_TEST_SUITE_P(ModesAndBlocks, ConsistencyCheck,
                         ::testing::Values(Case{kRaid5, Damaged::kData}, Case{kRaid5, Damaged::kP},
                                           Case{kRaid6, Damaged::kData}, Case{kRaid6, Damaged::kP},
                                           Case{kRaid6, Damaged::kQ}),
                         case_name);

class ConsistencyCheckStop : public ConsistencyCheck {};

TEST_P(ConsistencyCheckStop, StopOnErrorEndsTheCheckAtTheFindingAndLeavesTheBlock) {
    ASSERT_NO_FATAL_FAILURE(make_group_with_data());
    const std::string damage_written = damage(kDamagedRow);
    const std::vector<std::string> parity_before = stored_parity(kDamagedRow);

    const json task = check("stop_on_error");
    ASSERT_EQ(task["SubTasks"].size(), 1u) << task.dump();
    EXPECT_EQ(task["SubTasks"][0]["Aborted"], true) << task.dump();

    const std::string critical = events({"-s", "critical"});
    EXPECT_EQ(count(critical, finding("found")), 1u) << critical;
    EXPECT_EQ(count(critical,
                    "Consistency Check for Drive Group 0 has been aborted due to the "
                    "'stop_on_error' policy."),
              1u)
        << critical;
    EXPECT_EQ(count(events(), "DG0 CC has completed."), 0u);
    EXPECT_TRUE(block_now(kDamagedRow) == damage_written) << "stop-on-error repairs nothing";
    EXPECT_TRUE(stored_parity(kDamagedRow) == parity_before);
    // The group is marked as having failed its check.
    const json dg = client_json({"describe", "dg", "0"});
    EXPECT_EQ(dg["State"], "OPTIMAL(!)") << dg.dump();
}

INSTANTIATE_TEST_SUITE_P(ModesAndBlocks, ConsistencyCheckStop,
                         ::testing::Values(Case{kRaid5, Damaged::kP}, Case{kRaid6, Damaged::kData}),
                         case_name);

}  // namespace
}  // namespace lumra::e2e

namespace lumra::e2e {
namespace {

// A check under auto-fix stopped by `lumractl stop cc`, or cut by Ctrl-C to the server, soon
// after its first repair, with a second damaged row a few chunks further on: every row it
// rewrote is listed as fixed once, a row it did not reach is left damaged and unlisted, and
// the check that follows (the one resumed by the next start) repairs and lists the rest.
class ConsistencyCheckCut : public ConsistencyCheck {};

TEST_P(ConsistencyCheckCut, EveryRowTheCheckRewroteIsListedOnceWhenItIsStoppedOrCut) {
    ASSERT_NO_FATAL_FAILURE(make_group_with_data());
    const std::vector<uint64_t> rows = {kDamagedRow, kDamagedRow + 24};
    for (const bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "cut by Ctrl-C" : "stopped");
        for (const uint64_t row : rows) damage(row);
        const std::string before = events();
        // Past the damaged rows the check crawls, so that it still runs when it is stopped.
        const MachineDrives machine = machine_drives(mode().members);
        add_fault({{"point", "nvme.io"},
                   {"match",
                    {{"controller", controller_of(machine.listed[0]["name"])},
                     {"opcode", 2},
                     {"lba", {(rows.back() + 16) * (kBlock / 512), ~uint64_t(0) >> 1}}}},
                   {"action", {{"delay", 100}}},
                   {"count", -1}});
        Result r = client({"start", "cc", "manual_task", "-p", "auto_fix", "0"});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        ASSERT_TRUE(wait_for([&] { return row_consistent(rows[0]); }, 120s)) << server_log();
        if (!cut) {
            r = client({"stop", "cc", "current_task"});
            EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
            ASSERT_EQ(run(SIMCTL_BINARY, {"fault", "clear"}).exit_code, 0);
            const std::string listed = events();
            for (const uint64_t row : rows)
                EXPECT_EQ(
                    count(listed, finding("fixed", row)) - count(before, finding("fixed", row)),
                    row_consistent(row) ? 1u : 0u)
                    << "row " << row << ": " << listed;
            EXPECT_EQ(count(listed, "has been manually aborted") -
                          count(before, "has been manually aborted"),
                      1u)
                << listed;
            check("auto_fix");
        } else {
            server_->signal(SIGINT);
            const std::optional<int> code = server_->wait(180s);
            ASSERT_TRUE(code.has_value()) << "the server does not end after Ctrl-C";
            EXPECT_EQ(*code, 0) << server_->err();
            ASSERT_TRUE(start_debug_server(LUMRA_SERVER_BINARY, port_, server_, 60s))
                << server_log() << server_->err();
            ASSERT_TRUE(wait_for(
                [&] {
                    const json task = client_json({"describe", "cc"})["CurrentTask"];
                    return task.is_object() && task["Running"] == false;
                },
                120s))
                << server_log();
        }
        const std::string listed = events();
        for (const uint64_t row : rows)
            EXPECT_EQ(count(listed, finding("fixed", row)) - count(before, finding("fixed", row)),
                      1u)
                << "row " << row << ": " << listed;
        EXPECT_NO_FATAL_FAILURE(expect_every_row_consistent());
    }
}

INSTANTIATE_TEST_SUITE_P(ModesAndBlocks, ConsistencyCheckCut,
                         ::testing::Values(Case{kRaid5, Damaged::kP}), case_name);

}  // namespace
}  // namespace lumra::e2e
