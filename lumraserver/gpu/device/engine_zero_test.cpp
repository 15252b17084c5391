// Zero initialisation on the simulated NVMe controllers: Write Zeroes where a controller takes
// it, writes from a zero page on a controller that answers it with Invalid Opcode, and every
// member's range zero in its backing file at the end.
#include <lumrasim/faults.h>

#include "vd_engine_host.h"

namespace lumra::vd_engine {
namespace {

class EngineZero : public ::testing::Test, public VdEngineHost {};

TEST_F(EngineZero, ZeroesEveryMemberWithWriteZeroesOrZeroPagesWhereItIsRefused) {
    constexpr uint32_t kN = 3;
    const uint64_t rows = 4096;  // 16 MiB of every member
    bring_up(kR5, kN, rows * (kN - 1), 0, 256);
    if (HasFatalFailure()) return;
    stop_engine();
    // What an earlier user left on the members.
    Bytes junk(1 << 20);
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = uint8_t(i * 7 + 1);
    for (uint32_t m = 0; m < kN; ++m) {
        const int fd =
            ::open(host_.host_.path("disks/nvme" + std::to_string(m) + "n1.img").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        for (uint64_t off = 0; off < rows * 4096; off += junk.size())
            ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), off_t(off)), ssize_t(junk.size()));
        ::close(fd);
    }
    const int refused = sim::faults::add({{"point", "nvme.io"},
                                          {"match", {{"controller", "nvme1"}, {"opcode", 8}}},
                                          {"action", {{"status", {{"sct", 0}, {"sc", 1}}}}}});
    const int zeroes_elsewhere =
        sim::faults::add({{"point", "nvme.io"},
                          {"match", {{"controller", "nvme0"}, {"opcode", 8}}},
                          {"action", {{"observe", true}}}});
    DGLaunchSlot& slot = ipc_->active[0];
    slot.zero_init = 1;
    slot.state = 7;
    slot.position = 0;
    ipc_->rebuilding_dg_id = -1;
    ASSERT_TRUE(relaunch());
    const uint64_t end = rows * 8;
    const auto t0 = std::chrono::steady_clock::now();
    while (!(__atomic_load_n(&ipc_->rebuilding_dg_id, __ATOMIC_ACQUIRE) == 0 &&
             __atomic_load_n(&ipc_->bg_pos, __ATOMIC_ACQUIRE) == end)) {
        ASSERT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(120))
            << "bg_pos " << ipc_->bg_pos << " of " << end;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop_engine();
    EXPECT_GT(sim::faults::fired(refused), 0u) << "nvme1 was asked for Write Zeroes";
    EXPECT_GT(sim::faults::fired(zeroes_elsewhere), 0u) << "nvme0 took Write Zeroes";
    sim::faults::remove(refused);
    sim::faults::remove(zeroes_elsewhere);
    const Bytes zero(1 << 20, 0);
    for (uint32_t m = 0; m < kN; ++m)
        for (uint64_t off = 0; off < rows * 4096; off += zero.size())
            ASSERT_EQ(backing(m, off, zero.size()), zero) << "member " << m << " at " << off;
}

}  // namespace
}  // namespace lumra::vd_engine
