// Groups of 32 members, the most a group has, on a simulated host with 32 NVMe controllers:
// a VD's disk written and read through the Windows API with the kernels serving the group, the
// members' backing files checked byte for byte against the layout written here and ISA-L
// parity, the VD read again with members gone, and those members rebuilt by the background
// pass. Steps of such a group carry a command for every member of every row they touch, and
// RAID 10 pass rows span 64 pages.
#include <chrono>
#include <thread>

#include "lumraserver/platform/nvme_machine_test_support.h"
#include "vd_engine_host.h"

namespace lumra::vd_engine {
namespace {

constexpr uint32_t kMembers = 32;
constexpr uint64_t kVdBlocks = 1024;

struct WideCase {
    const char* name;
    uint16_t mode;
    uint32_t missing;  // members read without, then rebuilt
};
void PrintTo(const WideCase& c, std::ostream* os) { *os << c.name; }

class EngineWide : public ::testing::TestWithParam<WideCase>, public VdEngineHost {
  protected:
    EngineWide() : VdEngineHost([](nlohmann::json& m) { m = test::nvme_machine(kMembers); }) {}

    // The kernels stopped, the staged slots made active and the kernels launched again, as the
    // GPU thread's next cycle does after the members' states changed.
    void relaunch_with_members_as_they_are() {
        stop_engine();
        group_->prepare_launch();
        std::memcpy(ipc_->active, ipc_->staged, sizeof ipc_->active);
        __atomic_store_n(&ipc_->rebuilding_dg_id, int16_t(-1), __ATOMIC_RELEASE);
        ASSERT_TRUE(relaunch());
    }

    // Waits until the background pass of the run has reached its end.
    bool pass_ended() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(300);
        auto ended = [&] {
            return __atomic_load_n(&ipc_->rebuilding_dg_id, __ATOMIC_ACQUIRE) == 0 &&
                   __atomic_load_n(&ipc_->bg_end, __ATOMIC_ACQUIRE) != 0 &&
                   __atomic_load_n(&ipc_->bg_pos, __ATOMIC_ACQUIRE) ==
                       __atomic_load_n(&ipc_->bg_end, __ATOMIC_ACQUIRE);
        };
        while (!ended() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return ended();
    }
};

TEST_P(EngineWide, WritesADegradedReadAndARebuildAreByteExact) {
    const WideCase c = GetParam();
    const uint32_t k = data_count(c.mode, kMembers);
    // 64 rows of every member (RAID 10: of every half).
    const uint64_t total = c.mode == kR10 ? kMembers * 64ull : k * 64ull;
    bring_up(c.mode, kMembers, total, 0, kVdBlocks);
    if (HasFatalFailure()) return;
    // One request over the whole VD first: steps of many rows of every member.
    Bytes whole(kVdBlocks * 4096);
    std::mt19937 rng(c.mode);
    for (auto& x : whole) x = uint8_t(rng());
    ASSERT_EQ(lumra_os_disk_rw(vd_->devpath, whole.data(), 0, whole.size(), false), 0);
    check_backing(whole, 0);
    if (HasFatalFailure()) return;
    const Bytes shadow = exercise(0, kVdBlocks, c.mode * 7 + 1);
    ASSERT_EQ(shadow.size(), kVdBlocks * 4096);
    if (c.missing == 0) return;

    // The members go; the VD reads the same from what is left.
    for (uint32_t m = 0; m < kMembers; ++m)
        if (c.missing >> m & 1u) drives_[m]->update_state(-1);
    relaunch_with_members_as_they_are();
    if (HasFatalFailure()) return;
    Bytes degraded(shadow.size());
    ASSERT_EQ(lumra_os_disk_rw(vd_->devpath, degraded.data(), 0, degraded.size(), true), 0);
    EXPECT_TRUE(degraded == shadow) << "a degraded read";

    // They come back blank and are rebuilt from the others.
    stop_engine();
    const Bytes junk(1 << 20, 0xA5);
    for (uint32_t m = 0; m < kMembers; ++m) {
        if ((c.missing >> m & 1u) == 0) continue;
        const int fd = ::open(
            host_.host_.path("disks/nvme" + std::to_string(m) + "n1.img").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), 0), ssize_t(junk.size()));
        ::close(fd);
        drives_[m]->flags |= kPdfDegraded;
        drives_[m]->rebuild_pos = 0;
        drives_[m]->update_state(1);
        ASSERT_EQ(drives_[m]->state, kPdsRebuild) << m;
    }
    relaunch_with_members_as_they_are();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pass_ended()) << "rebuild at " << ipc_->bg_pos << " of " << ipc_->bg_end;
    stop_engine();
    check_backing(shadow, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, EngineWide,
    ::testing::Values(WideCase{"Raid0", kR0, 0},
                      // One member of each of two mirrored pairs: (0, 31) and (5, 26).
                      WideCase{"Raid10", kR10, 1u << 0 | 1u << 26},
                      WideCase{"Raid5", kR5, 1u << 7},
                      WideCase{"Raid6", kR6, 1u << 3 | 1u << 20}),
    [](const ::testing::TestParamInfo<WideCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace lumra::vd_engine
