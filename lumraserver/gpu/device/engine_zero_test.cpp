// Zero initialisation on the simulated NVMe controllers: Write Zeroes where a controller takes
// it, writes from a zero page on a controller that answers it with Invalid Opcode or whose
// Identify does not offer it, and every member's range zero in its backing file at the end.
#include <lumrasim/faults.h>

#include "vd_engine_host.h"

namespace lumra::vd_engine {
namespace {

constexpr uint32_t kN = 3;
constexpr uint64_t kRows = 4096;  // 16 MiB of every member

// A RAID5 group of three whose members hold what an earlier user left; zero_members() runs
// the zero initialisation to its end.
class ZeroInit : public VdEngineHost {
  public:
    using VdEngineHost::VdEngineHost;

    void fill_with_junk() {
        bring_up(kR5, kN, kRows * (kN - 1), 0, 256);
        if (::testing::Test::HasFatalFailure()) return;
        stop_engine();
        Bytes junk(1 << 20);
        for (size_t i = 0; i < junk.size(); ++i) junk[i] = uint8_t(i * 7 + 1);
        for (uint32_t m = 0; m < kN; ++m) {
            const int fd = ::open(
                host_.host_.path("disks/nvme" + std::to_string(m) + "n1.img").c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            for (uint64_t off = 0; off < kRows * 4096; off += junk.size())
                ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), off_t(off)), ssize_t(junk.size()));
            ::close(fd);
        }
    }

    void zero_members() {
        DGLaunchSlot& slot = ipc_->active[0];
        slot.zero_init = 1;
        slot.state = 7;
        slot.position = 0;
        ipc_->rebuilding_dg_id = -1;
        ASSERT_TRUE(relaunch());
        const uint64_t end = kRows * 8;
        const auto t0 = std::chrono::steady_clock::now();
        while (!(__atomic_load_n(&ipc_->rebuilding_dg_id, __ATOMIC_ACQUIRE) == 0 &&
                 __atomic_load_n(&ipc_->bg_pos, __ATOMIC_ACQUIRE) == end)) {
            ASSERT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(120))
                << "bg_pos " << ipc_->bg_pos << " of " << end;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        stop_engine();
    }

    void expect_members_zero() {
        const Bytes zero(1 << 20, 0);
        for (uint32_t m = 0; m < kN; ++m)
            for (uint64_t off = 0; off < kRows * 4096; off += zero.size())
                ASSERT_EQ(backing(m, off, zero.size()), zero) << "member " << m << " at " << off;
    }
};

int observe_write_zeroes(const char* controller) {
    return sim::faults::add({{"point", "nvme.io"},
                             {"match", {{"controller", controller}, {"opcode", 8}}},
                             {"action", {{"observe", true}}}});
}

class EngineZero : public ::testing::Test, public ZeroInit {};

TEST_F(EngineZero, ZeroesEveryMemberWithWriteZeroesOrZeroPagesWhereItIsRefused) {
    fill_with_junk();
    if (HasFatalFailure()) return;
    const int refused = sim::faults::add({{"point", "nvme.io"},
                                          {"match", {{"controller", "nvme1"}, {"opcode", 8}}},
                                          {"action", {{"status", {{"sct", 0}, {"sc", 1}}}}}});
    const int zeroes_elsewhere = observe_write_zeroes("nvme0");
    zero_members();
    if (HasFatalFailure()) return;
    EXPECT_GT(sim::faults::fired(refused), 0u) << "nvme1 was asked for Write Zeroes";
    EXPECT_GT(sim::faults::fired(zeroes_elsewhere), 0u) << "nvme0 took Write Zeroes";
    sim::faults::remove(refused);
    sim::faults::remove(zeroes_elsewhere);
    expect_members_zero();
}

// A controller whose Identify (ONCS) has no Write Zeroes is never asked for it.
class EngineZeroNoWriteZeroes : public ::testing::Test, public ZeroInit {
  public:
    EngineZeroNoWriteZeroes() : ZeroInit([](nlohmann::json& m) { m["nvme"][1]["oncs"] = 0x04; }) {}
};

TEST_F(EngineZeroNoWriteZeroes, AControllerWithoutWriteZeroesIsZeroedFromTheZeroPage) {
    fill_with_junk();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(drives_[1]->writes_zeroes());
    ASSERT_TRUE(drives_[0]->writes_zeroes());
    const int asked = observe_write_zeroes("nvme1");
    const int zeroes_elsewhere = observe_write_zeroes("nvme0");
    zero_members();
    if (HasFatalFailure()) return;
    EXPECT_EQ(sim::faults::fired(asked), 0u) << "nvme1 does not offer Write Zeroes";
    EXPECT_GT(sim::faults::fired(zeroes_elsewhere), 0u) << "nvme0 took Write Zeroes";
    sim::faults::remove(asked);
    sim::faults::remove(zeroes_elsewhere);
    expect_members_zero();
}

}  // namespace
}  // namespace lumra::vd_engine
