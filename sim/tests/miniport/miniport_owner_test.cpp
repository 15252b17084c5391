// Ownership of the miniport by one process: another process is refused while the owner lives,
// the end of ownership waits for a binding change being delivered, and an owner that exits
// without closing its handle still ends its ownership in order.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../devices/child_process.h"
#include "lumrasim/clock.h"
#include "lumrasim/device_object.h"
#include "lumrasim/devtree.h"
#include "lumrasim/faults.h"
#include "lumrasim/machine.h"
#include "lumrasim/miniport_device.h"
#include "lumrasim/runtime.h"
#include "lumrasim/state.h"
#include "lumrasim/vd_disk.h"
#include "fresh_machine.h"
#include "miniport_fixture.h"
#include "miniport_records.h"

namespace lumra::sim::testing {
namespace {

const std::u16string kAdapterPath =
    u"\\\\?\\root#scsiadapter#0000#{2accfe60-c130-11d2-b082-00a0c91efb8b}";
const std::string kNqn0 = "nqn.2024-01.org.example.lumrasim:nvme0";

uint32_t open_adapter(std::shared_ptr<DeviceObject>& out) {
    DeviceOpenRequest r;
    r.path = kAdapterPath;
    return open_device(r, out);
}

void bind(const std::string& model) {
    auto n = find_devnode_by_model(model);
    ASSERT_TRUE(n);
    ASSERT_EQ(set_binding(n->instance_id, product_nvme_driver()), 0u);
}

// The trace records of another process of this machine.
std::vector<nlohmann::json> trace_of(const std::string& root, pid_t pid, const std::string& kind) {
    std::vector<nlohmann::json> out;
    std::ifstream f(root + "/run/trace/" + std::to_string(pid) + ".jsonl");
    for (std::string line; std::getline(f, line);) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_object() && j.value("kind", "") == kind) out.push_back(j);
    }
    return out;
}

class MiniportOwnerTest : public ::testing::Test {
protected:
    void SetUp() override { enter_fresh_machine("lumra-mp-owner-", root_); }
    void TearDown() override {
        clock::reset();
        faults::clear();
        if (adapter_) adapter_->close();
        adapter_.reset();
        leave_fresh_machine(root_);
    }
    std::string root_;
    std::shared_ptr<DeviceObject> adapter_;
};

// The other process of the cross-process cases (see child_process.h).
TEST(ChildProcess, ActsWhenAsked) {
    const char* action = std::getenv("LUMRA_TEST_CHILD");
    if (!action) GTEST_SKIP() << "runs only as the child of a cross-process case";
    ensure_runtime();
    ensure_machine_state();
    register_miniport_device();
    const std::string root = std::getenv("LUMRA_SIM_ROOT");
    std::shared_ptr<DeviceObject> adapter;
    if (std::string(action) == "open-adapter") {
        const uint32_t rc = open_adapter(adapter);
        std::ofstream(root + "/child-open") << rc << "\n";
        if (adapter) adapter->close();
    } else if (std::string(action) == "own-and-exit") {
        // Everything the run-time runs is busy: a bound controller, a group's poller, a VD
        // whose disk is in the tree, and a command pending on a worker thread.
        ASSERT_NO_FATAL_FAILURE(bind("nvme0"));
        ASSERT_EQ(open_adapter(adapter), 0u);
        const Bytes q = query_record(kNqn0);
        const int32_t instance = get<int32_t>(send(*adapter, fn(0x904), q, 384).out, 24);
        const Bytes dg = dg_record(0, 10000, {uint32_t(instance) << 16 | 1});
        ASSERT_EQ(send(*adapter, fn(0x90C), dg).error, 0u);
        Bytes vd(392, 0);
        put<uint64_t>(vd, 0x008, 2048);
        put<uint32_t>(vd, 0x01C, 128);
        std::memcpy(&vd[0x044], "nqn.2024-01.com.lumra:vd-0-0", 28);
        vd[0x17F] = 5;
        ASSERT_EQ(send(*adapter, fn(0x90E), vd, 392).error, 0u);
        ASSERT_EQ(send(*adapter, fn(0x911), Bytes(8, 0)).error, 0u);
        // A disk write waits for the GPU side, which never answers.
        std::shared_ptr<VdDisk> disk = owned_miniport()->vd_disk(0);
        ASSERT_TRUE(disk);
        std::thread([disk] {
            Bytes data(4096, 1);
            disk->write(0, data.data(), 4096, nullptr);
        }).detach();
        ASSERT_TRUE(eventually([&] { return owned_miniport()->counters().inflight_gpu == 1; }));
        std::exit(0);  // without closing anything
    } else {
        FAIL() << "unknown child action " << action;
    }
}

TEST_F(MiniportOwnerTest, AnotherProcessIsRefusedWhileTheOwnerLives) {
    ASSERT_EQ(open_adapter(adapter_), 0u);
    ASSERT_TRUE(run_child("open-adapter"));
    EXPECT_EQ(read_json("child-open"), 5);
    // The child traced the refusal with the owner's pid.
    bool traced = false;
    for (const auto& entry : std::filesystem::directory_iterator(root_ + "/run/trace")) {
        const pid_t pid = std::atoi(entry.path().stem().c_str());
        if (pid == ::getpid()) continue;
        for (const auto& t : trace_of(root_, pid, "miniport.refused"))
            traced |= t.value("text", "") == "miniport owned by pid " + std::to_string(::getpid());
    }
    EXPECT_TRUE(traced);

    // Once the owner closes its handle the other process may own the miniport.
    adapter_->close();
    adapter_.reset();
    ASSERT_TRUE(run_child("open-adapter"));
    EXPECT_EQ(read_json("child-open"), 0);
}

TEST_F(MiniportOwnerTest, OwnerThatExitsWithoutClosingEndsItsOwnershipInOrder) {
    const pid_t pid = spawn_child("own-and-exit");
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A clean exit: no crash from threads that outlive what they use.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const auto ended = trace_of(root_, pid, "miniport.ownership_end");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].value("reason", ""), "exit");
    EXPECT_EQ(read_json("run/miniport_owner.json").value("pid", -1), 0);
    // Its VD disk left the tree with it, and the adapter is free again.
    EXPECT_FALSE(find_devnode_by_model("vd0.0"));
    ASSERT_EQ(open_adapter(adapter_), 0u);
    const Bytes q = query_record(kNqn0);
    EXPECT_EQ(send(*adapter_, fn(0x904), q, 384).error, 0u);
}

TEST_F(MiniportOwnerTest, CloseWaitsForABindingChangeBeingDelivered) {
    using std::chrono::milliseconds;
    const std::string nqn1 = "nqn.2024-01.org.example.lumrasim:nvme1";
    ASSERT_NO_FATAL_FAILURE(bind("nvme1"));
    ASSERT_EQ(open_adapter(adapter_), 0u);
    std::shared_ptr<Miniport> mp = owned_miniport();
    ASSERT_TRUE(mp && mp->controller(nqn1));
    // A removed controller never finishes its shutdown, so the detach that the binding change
    // brings waits out its time-out, which the manual clock holds back.
    mp->remove_controller(nqn1);
    clock::set_manual(true);
    // The binder and the closer are both released when the delivery ends, so which of them
    // reports first is up to the scheduler; what shows that the close waited is that it ended
    // only after the clock was let go.
    std::atomic<bool> unbound{false}, closed{false}, let_go{false}, closed_after_let_go{false};
    auto n = find_devnode_by_model("nvme1");
    ASSERT_TRUE(n);
    std::thread binder([&] {
        EXPECT_EQ(set_binding(n->instance_id, system_nvme_driver()), 0u);
        unbound = true;
    });
    ASSERT_TRUE(eventually([&] { return !mp->controller(nqn1); }));  // the detach has begun
    mp.reset();
    std::thread closer([&] {
        adapter_->close();
        closed_after_let_go = let_go.load();
        closed = true;
    });
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_FALSE(closed.load());  // the end of ownership waits for the delivery
    EXPECT_FALSE(unbound.load());
    EXPECT_TRUE(owned_miniport() == nullptr);  // though new users no longer find the run-time
    let_go = true;
    clock::advance(milliseconds(5000));
    binder.join();
    closer.join();
    adapter_.reset();
    EXPECT_TRUE(unbound.load());
    EXPECT_TRUE(closed_after_let_go.load());
    EXPECT_EQ(read_json("run/miniport_owner.json").value("pid", -1), 0);
}

}  // namespace
}  // namespace lumra::sim::testing
