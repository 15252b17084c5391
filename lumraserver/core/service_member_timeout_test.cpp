// A member drive that leaves a command unanswered past the engine's time-out, in a group that
// holds no other copy of its blocks (RAID 0), on the simulated host with the service's GPU
// thread, worker and engine: the request fails, the run disables the drive's controller so
// that the late answer cannot land in pages used again, and the drive is then reset with new
// queues and serves again. A drive that does not come up again is taken out of its group before
// the kernels are launched with it.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <lumrasim/clock.h>
#include <lumrasim/faults.h>

#include "handlers_test_support.h"
#include "lumraserver/drives/drive_group.h"
#include "lumraserver/gpu/device/ipc_layout.h"
#include "lumraserver/gpu/ipc_access.h"
#include "lumraserver/platform/driver_records.h"
#include "lumraserver/platform/raw_io.h"

namespace lumra {
namespace {

using Bytes = std::vector<uint8_t>;
using test::eventually;

class MemberTimeout : public test::HandlerHost {
  protected:
    // A RAID 0 group of nvme0 and nvme1 with one VD; its disk's path.
    std::string raid0_with_vd() {
        EXPECT_EQ(add_nvme(0), 0);
        EXPECT_EQ(add_nvme(1), 1);
        create(luapi::DGM_RAID0, {0, 1});
        EXPECT_TRUE(eventually([&] { return describe(0).state() == luapi::DGS_OPTIMAL; }))
            << log_.text();
        create_vd(0, 16ull << 20);
        std::string path;
        EXPECT_TRUE(eventually([&] {
            path = test::under_service_lock(
                s(), [&] { return s().dg_map.at(0)->vds.at(0).device_path(); });
            return path != "N/A";
        })) << log_.text();
        return path;
    }
    std::shared_ptr<LumraPhysicalDrive> drive(int n) {
        return test::under_service_lock(s(), [&] { return s().pd_map.at(test::sim_nvme_nqn(n)); });
    }
    static Bytes pattern(size_t len, int seed) {
        Bytes b(len);
        for (size_t i = 0; i < len; ++i) b[i] = uint8_t(i * 7 + i / 4096 + seed);
        return b;
    }
    // A write across both members whose part on nvme1 is never answered, taken past the
    // engine's time-out; its result.
    int write_left_unanswered(const std::string& path) {
        // The head of the member, where the VD lies (the service's metadata is at its tail).
        const int lost = sim::faults::add(
            {{"point", "nvme.io"},
             {"match", {{"controller", "nvme1"}, {"opcode", 1}, {"lba", {0, 4095}}}},
             {"action", "never_complete"},
             {"count", 1}});
        std::atomic<int> result{-1000};
        std::thread writer([&] {
            Bytes data = pattern(64 * 4096, 3);
            result = lumra_os_disk_rw(path, data.data(), 0, uint32_t(data.size()), false);
        });
        EXPECT_TRUE(eventually([&] { return sim::faults::fired(lost) == 1; })) << log_.text();
        // Past the 30 s time-out, in steps shorter than any other time limit of the service
        // (a S.M.A.R.T. read is taken for hung after 15 s).
        for (int i = 0; i < 4; ++i) sim::clock::advance(std::chrono::seconds(8));
        EXPECT_TRUE(eventually([&] { return result.load() != -1000; }))
            << "the write never ended\n"
            << log_.text();
        writer.join();
        sim::faults::remove(lost);
        return result.load();
    }
    // The kick that followed the log line `after` has launched the kernels again.
    bool relaunched_after(const std::string& after) {
        const std::string text = log_.text();
        const size_t at = text.find(after);
        return at != std::string::npos && text.find("kick gpu thread End", at) != std::string::npos;
    }
};

constexpr const char* kBroughtBack =
    "DG0/PD1(Inst:1): controller disabled after a command time-out; reset with new queues";

TEST_F(MemberTimeout, ARaid0MemberWhoseControllerWasDisabledIsResetAndServesAgain) {
    const std::string path = raid0_with_vd();
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(drive(1)->instance, 1);

    EXPECT_NE(write_left_unanswered(path), 0) << "a write without its member reported written";
    EXPECT_TRUE(logged("PDInst[1] did not answer a command within its time-out")) << log_.text();
    ASSERT_TRUE(eventually([&] { return relaunched_after(kBroughtBack); })) << log_.text();
    EXPECT_TRUE(logged("Resetting PD1")) << log_.text();

    // Served again at once, by both members: no request waits for another time-out.
    const Bytes data = pattern(64 * 4096, 9);
    Bytes copy = data;
    ASSERT_EQ(lumra_os_disk_rw(path, copy.data(), 0, uint32_t(copy.size()), false), 0)
        << log_.text();
    Bytes back(data.size());
    ASSERT_EQ(lumra_os_disk_rw(path, back.data(), 0, uint32_t(back.size()), true), 0);
    EXPECT_TRUE(back == data);
    EXPECT_EQ(drive(1)->state, uint32_t(kPdsOnline));
    EXPECT_EQ(describe(0).state(), luapi::DGS_OPTIMAL);
    EXPECT_EQ(test::under_service_lock(s(), [&] { return s().ipc->active[0].member_nr; }), 2);
}

// The reset that is to bring the drive back fails: the drive counts as removed, and its group
// is launched without it (offline, as a RAID 0 group without a member is) instead of with a
// member whose queues were never re-created.
TEST_F(MemberTimeout, AMemberWhoseResetFailsIsTakenOutBeforeTheLaunch) {
    const std::string path = raid0_with_vd();
    ASSERT_FALSE(HasFailure());
    char point[32];
    std::snprintf(point, sizeof point, "miniport.0x%X", IOCTL_PCI_NVME_RESET);
    ASSERT_GT(sim::faults::add({{"point", point}, {"action", {{"fail", 31}}}, {"count", 1}}), 0);

    EXPECT_NE(write_left_unanswered(path), 0);
    ASSERT_TRUE(eventually([&] { return relaunched_after(kBroughtBack); })) << log_.text();
    EXPECT_TRUE(logged("Failed to reset PD1: -5")) << log_.text();
    EXPECT_TRUE(logged("DG0: a member did not come up again; launched without it"))
        << log_.text();
    EXPECT_EQ(drive(1)->state, uint32_t(kPdsMissing));
    EXPECT_EQ(describe(0).state(), luapi::DGS_OFFLINE);
    EXPECT_EQ(test::under_service_lock(s(), [&] { return s().ipc->active[0].member_nr; }), 0)
        << "the kernels run the group with a member that did not come up";
    Bytes back(4096);
    EXPECT_NE(lumra_os_disk_rw(path, back.data(), 0, uint32_t(back.size()), true), 0);
}

}  // namespace
}  // namespace lumra
