// A GPU grid that fails while the service runs: the request in flight ends, the engine is
// launched again, the group resynchronises, and later requests are served with the data as
// written. After failures that keep coming the engine is given up: the VD disk goes away and
// its requests fail instead of waiting, while the service itself keeps answering and stops
// cleanly.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "raid_support.h"

namespace lumra::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const Mode kRaid5{"RAID5", 3, 2, true};

// How often the rules of that point fired, over every live process of the machine.
int fired(const std::string& point) {
    const json replies = simctl_json({"fault", "list"});
    int n = 0;
    if (!replies.is_array()) return n;
    for (const auto& reply : replies)
        for (const auto& r : reply.value("rules", json::array()))
            if (r["rule"].value("point", "") == point) n += r.value("fired", 0);
    return n;
}

// The next stream query of the run loop reports a failed grid, as a grid that faulted or
// ended gives it. The grids themselves are stopped by the run as after a fault. Added while the
// run polls (kernels_polling), so that it is the poll's query that fails.
void fail_the_grid() {
    add_fault({{"point", "cuda.cudaStreamQuery"}, {"action", {{"fail", 719}}}, {"count", 1}});
}

// The last launch of the kernels has been acknowledged and its run polls: the kicker returns
// only once the run waits in its poll loop.
bool kernels_polling() {
    const std::string log = server_log();
    const size_t launch = log.rfind("gpu thread: launch gpu kernel");
    if (launch == std::string::npos) return false;
    return log.find("kick gpu thread End", launch) != std::string::npos &&
           log.find("gpu thread: gpu kernel exited", launch) == std::string::npos;
}

// A RAID 5 group of three members with one VD, through lumractl. The kernels run all the time
// (no adaptive idling), so that a run is there to fail.
class GpuRecovery : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string conf = host_file("C:\\Program Files\\Vantorix\\conf\\lumraserver.conf");
        std::filesystem::create_directories(std::filesystem::path(conf).parent_path());
        std::ofstream(conf, std::ios::binary | std::ios::trunc)
            << "[global]\r\nadaptive_gpu_kernel=false\r\n";
        s_ = std::make_unique<Scenario>();
        const json drives = simctl_json({"drive", "list", "--json"});
        ASSERT_GE(drives.size(), kRaid5.members);
        std::vector<std::string> create_pd{"create", "pd", "-q"};
        for (size_t i = 0; i < kRaid5.members; ++i) {
            create_pd.push_back(drives[i]["guid"]);
            files_.push_back(drives[i]["file"]);
            controllers_.push_back(controller_of(drives[i]["name"]));
        }
        Result r = s_->client(create_pd);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        r = s_->client({"create", "dg", kRaid5.name, "0-2", "-q"});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        r = s_->client({"create", "vd", "0", "64MiB"});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        const json vd = s_->client_json({"describe", "vd", "0", "0"});
        ASSERT_TRUE(vd.is_object());
        nqn_ = vd["NQN"];
        ASSERT_GE(vd_disk_number(nqn_), 0) << nqn_;
        data_ = random_bytes(kRows * kRaid5.data_members * kBlock, "gpu recovery");
        ASSERT_NO_FATAL_FAILURE(write_at(0, data_));
        ASSERT_NO_FATAL_FAILURE(expect_data("after the first write"));
    }

    std::string file(const std::string& name) const { return host_.root() + "/" + name; }

    std::vector<std::string> write_args(uint64_t offset, const std::string& bytes,
                                        const std::string& name) {
        const std::string path = file(name);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        return {"disk", "write", std::to_string(vd_disk_number(nqn_)), std::to_string(offset),
                path};
    }
    void write_at(uint64_t offset, const std::string& bytes) {
        const Result r = run(SIMCTL_BINARY, write_args(offset, bytes, "in.bin"));
        ASSERT_EQ(r.exit_code, 0) << r.err;
        data_.replace(offset, bytes.size(), bytes);
    }
    void expect_data(const char* when) {
        const std::string back = file("back.bin");
        std::remove(back.c_str());
        const Result r = run(SIMCTL_BINARY, {"disk", "read", std::to_string(vd_disk_number(nqn_)),
                                             "0", std::to_string(data_.size()), back});
        ASSERT_EQ(r.exit_code, 0) << when << ": " << r.err;
        EXPECT_TRUE(read_file(back) == data_) << "the data read back " << when << " differs";
    }
    // A write of `bytes` at `offset` that is held up for 3 s on member 0, started as a process of
    // its own; returns once the member write is held.
    std::unique_ptr<Process> start_held_write(uint64_t offset, const std::string& bytes) {
        const int before = fired("nvme.io");
        slow_writes(controllers_[0], 3000, 1);
        auto writer =
            std::make_unique<Process>(SIMCTL_BINARY, write_args(offset, bytes, "held.bin"));
        EXPECT_TRUE(wait_for([&] { return fired("nvme.io") > before; }, 60s))
            << "the member write is not held";
        return writer;
    }
    // The write ended; what it acknowledged is in the model, else the blocks may hold either.
    void finish_held_write(Process& writer, uint64_t offset, const std::string& bytes) {
        const std::optional<int> code = writer.wait(120s);
        ASSERT_TRUE(code.has_value()) << "the request in flight at the failure never ends\n"
                                      << server_log();
        if (*code == 0) {
            data_.replace(offset, bytes.size(), bytes);
        } else {
            // Not acknowledged: written again, so that the model is known.
            ASSERT_NO_FATAL_FAILURE(write_at(offset, bytes));
        }
    }
    std::string group_state() {
        const json g = s_->client_json({"describe", "dg", "0"});
        return g.is_object() ? g.value("State", "") : std::string();
    }
    bool log_has(const std::string& text) { return server_log().find(text) != std::string::npos; }

    static constexpr size_t kRows = 64;
    FreshHost host_;
    std::unique_ptr<Scenario> s_;
    std::vector<std::string> files_, controllers_;
    std::string nqn_;
    std::string data_;  // what the VD holds from its first byte on
};

TEST_F(GpuRecovery, AFailedGridIsLaunchedAgainAndTheGroupResynchronises) {
    const uint64_t offset = 16 * kBlock;
    const std::string held = random_bytes(8 * kBlock, "held");
    ASSERT_TRUE(wait_for(kernels_polling, 60s)) << server_log();
    std::unique_ptr<Process> writer = start_held_write(offset, held);
    ASSERT_NO_FATAL_FAILURE(fail_the_grid());
    ASSERT_NO_FATAL_FAILURE(finish_held_write(*writer, offset, held));
    ASSERT_TRUE(wait_for(
        [&] {
            return log_has("GPU engine relaunched after a grid failure (1 of 3 within 10 minutes)");
        },
        60s))
        << server_log();
    EXPECT_TRUE(log_has("GPU grid ended unexpectedly: primary ")) << server_log();
    EXPECT_FALSE(log_has("GPU context failed")) << server_log();

    // Served again, with the data as written, while the group resynchronises and after.
    ASSERT_NO_FATAL_FAILURE(expect_data("after the relaunch"));
    ASSERT_NO_FATAL_FAILURE(write_at(40 * kBlock, random_bytes(24 * kBlock, "after")));
    ASSERT_NO_FATAL_FAILURE(expect_data("after a write that follows the relaunch"));
    std::string state;
    ASSERT_TRUE(wait_for(
        [&] {
            state = group_state();
            return state == "OPTIMAL";
        },
        30min))
        << "the resync does not end: " << state;
    EXPECT_TRUE(log_has("DG0: resync after a GPU grid failure")) << server_log();
    ASSERT_NO_FATAL_FAILURE(expect_data("after the resync"));
    // The VD begins after the head reserve of one row.
    ASSERT_NO_FATAL_FAILURE(expect_members_hold(kRaid5, files_, kRaid5.data_members, data_));
}

TEST_F(GpuRecovery, FailuresThatKeepComingStopTheEngineAndTheVdFailsInsteadOfWaiting) {
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(wait_for(kernels_polling, 60s)) << server_log();
        ASSERT_NO_FATAL_FAILURE(fail_the_grid());
        const std::string line = "GPU engine relaunched after a grid failure (" +
                                 std::to_string(i) + " of 3 within 10 minutes)";
        ASSERT_TRUE(wait_for([&] { return log_has(line); }, 60s)) << server_log();
    }

    // The fourth failure within the window, with a write in flight.
    const uint64_t offset = 8 * kBlock;
    const std::string held = random_bytes(4 * kBlock, "held");
    ASSERT_TRUE(wait_for(kernels_polling, 60s)) << server_log();
    ASSERT_NO_FATAL_FAILURE(expect_data("before the last failure"));
    std::unique_ptr<Process> writer = start_held_write(offset, held);
    ASSERT_NO_FATAL_FAILURE(fail_the_grid());
    const std::optional<int> code = writer->wait(120s);
    ASSERT_TRUE(code.has_value()) << "the request in flight at the failure never ends\n"
                                  << server_log();
    ASSERT_TRUE(wait_for(
        [&] {
            return log_has(
                "GPU engine stopped for good after a grid failure (too many grid "
                "failures within 10 minutes): the virtual drives stay offline until "
                "the service restarts");
        },
        60s))
        << server_log();

    // The disk goes away: nothing can wait on it for ever. The service still answers.
    ASSERT_TRUE(wait_for([&] { return vd_disk_number(nqn_) < 0; }, 60s)) << server_log();
    const json vd = s_->client_json({"describe", "vd", "0", "0"});
    ASSERT_TRUE(vd.is_object());
    EXPECT_EQ(vd["NQN"], nqn_);
    EXPECT_EQ(count(server_log(), "GPU engine relaunched after a grid failure"), 3u);

    // Data acknowledged before the engine was given up is where it belongs on the members
    // (the rows written before the failures; the held write may or may not have landed).
    std::string before = data_;
    if (*code == 0) before.replace(offset, held.size(), held);
    const std::string head = before.substr(0, offset);
    ASSERT_NO_FATAL_FAILURE(expect_members_hold(kRaid5, files_, kRaid5.data_members, head));

    ASSERT_NO_FATAL_FAILURE(s_->stop());
}

}  // namespace
}  // namespace lumra::e2e
