// A GPU grid failure while a RAID 5 group of simulated NVMe drives is being initialised or
// rebuilt, with the service's GPU thread, worker and engine. A write the failed grids cut
// short can leave a row behind the pass position whose parity no longer matches its data (the
// data reached its member, the parity did not); the pass that goes on from its position never
// comes back to it, and a later read-modify-write keeps the parity wrong. Every row must be
// consistent once the group is optimal again, also when the service is stopped in order and
// started again before the pass has ended.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <lumrasim/faults.h>
#include <simt/control.h>

#include "handlers_test_support.h"
#include "lumraserver/drives/drive_group.h"
#include "lumraserver/gpu/device/ipc_layout.h"
#include "lumraserver/gpu/ipc_access.h"

namespace lumra {
namespace {

using Bytes = std::vector<uint8_t>;
using test::eventually;

struct PassCase {
    const char* name;
    bool rebuild;
    bool restart;             // a clean restart of the service while the pass goes on
    const char* repaired_by;  // the log line of the repair chosen at the relaunch
};

class GridFailureDuringPass : public test::HandlerHost,
                              public ::testing::WithParamInterface<PassCase> {
  protected:
    std::string member_path(int n) { return host_.path("disks/nvme" + std::to_string(n) + "n1.img"); }
    Bytes member_block(int n, uint64_t row) {
        Bytes b(4096, 0);
        const int fd = ::open(member_path(n).c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::pread(fd, b.data(), b.size(), off_t(row * 4096)), ssize_t(b.size()));
        ::close(fd);
        return b;
    }
    void write_member_block(int n, uint64_t row, const Bytes& b) {
        const int fd = ::open(member_path(n).c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, b.data(), b.size(), off_t(row * 4096)), ssize_t(b.size()));
        ::close(fd);
    }
    // RAID 5 of three with 4 KiB strips: a row is one block per member, its parity the XOR.
    bool row_consistent(uint64_t row) {
        Bytes x(4096, 0);
        for (int n = 0; n < 3; ++n) {
            const Bytes b = member_block(n, row);
            for (size_t i = 0; i < x.size(); ++i) x[i] ^= b[i];
        }
        return x == Bytes(4096, 0);
    }
    bool pass_at_or_after(uint64_t sectors) {
        return ipc_load(s().ipc->rebuilding_dg_id) == 0 && ipc_load(s().ipc->bg_pos) >= sectors;
    }
};

TEST_P(GridFailureDuringPass, RowsWrittenInPartBeforeThePassPositionAreRepaired) {
    for (int n = 0; n < 3; ++n) ASSERT_EQ(add_nvme(n), n);
    create(luapi::DGM_RAID5, {0, 1, 2});
    ASSERT_TRUE(eventually([&] { return describe(0).state() == luapi::DGS_OPTIMAL; }))
        << log_.text();
    // The group holds a VD, so its members hold data that a restart must keep.
    create_vd(0, 16ull << 20);
    // Rows of data: the members' first blocks are made different from one another, with the
    // parity right.
    constexpr uint64_t kRows = 64;
    for (uint64_t r = 0; r < kRows; ++r) {
        Bytes a(4096), b(4096), p(4096);
        for (size_t i = 0; i < a.size(); ++i) {
            a[i] = uint8_t(i * 3 + r);
            b[i] = uint8_t(i * 5 + 7 * r + 1);
            p[i] = a[i] ^ b[i];
        }
        const int parity = 2 - int(r % 3);
        write_member_block((parity + 1) % 3, r, a);
        write_member_block((parity + 2) % 3, r, b);
        write_member_block(parity, r, p);
        if (HasFatalFailure()) return;
    }

    // Every member write takes 30 ms (a rule fires once unless told otherwise), so that the
    // pass, one chunk of 8 rows at a time, needs minutes for the 65536 rows of a member: it is
    // in the middle when the failure comes and when the service stops, however slowly the
    // test gets there.
    const int slow = sim::faults::add({{"point", "nvme.io"},
                                       {"match", {{"controller", "nvme*"}, {"opcode", 1}}},
                                       {"action", {{"delay", 30}}},
                                       {"count", 0}});
    test::under_service_lock(s(), [&] { s().dg_map.at(0)->rebuild_speed = luapi::RBS_LOW; });
    test::start_pass_from_start(s(), 0, GetParam().rebuild, test::sim_nvme_nqn(2));
    if (HasFatalFailure()) return;
    constexpr uint64_t kRowsPassed = 40;
    ASSERT_TRUE(eventually([&] { return pass_at_or_after(kRowsPassed * 8); })) << log_.text();

    // A write that the grids cut short: the new data of row 10 on its member, the parity old.
    constexpr uint64_t kTorn = 10;
    const int parity = 2 - int(kTorn % 3);
    Bytes torn = member_block((parity + 1) % 3, kTorn);
    for (auto& b : torn) b = uint8_t(~b);
    write_member_block((parity + 1) % 3, kTorn, torn);
    if (HasFatalFailure()) return;
    ASSERT_FALSE(row_consistent(kTorn));

    lumra::sim::cuda::fail_call("cudaStreamQuery", 719, 1);
    ASSERT_TRUE(eventually([&] {
        return logged("GPU engine relaunched after a grid failure (1 of 3 within 10 minutes)");
    })) << log_.text();
    // The relaunch names the repair of each group right after its own line.
    EXPECT_TRUE(eventually([&] { return logged(GetParam().repaired_by); })) << log_.text();
    // The pass is still owed: the member is not taken for rebuilt, the init not for done.
    EXPECT_EQ(test::under_service_lock(
                  s(), [&] { return s().pd_map.at(test::sim_nvme_nqn(2))->state; }),
              uint32_t(GetParam().rebuild ? kPdsRebuild : kPdsOnline))
        << log_.text();
    EXPECT_EQ(describe(0).state(), GetParam().rebuild ? luapi::DGS_RECOVERY : luapi::DGS_INIT)
        << log_.text();
    if (GetParam().restart) {
        // The slow writes stay: the pass is still under way when the service stops. It goes
        // on after the start (an init owed from the first row is no fast initialisation for a
        // group with a VD: deallocating the members would wipe its data).
        restart_service();
        if (HasFatalFailure()) return;
        ASSERT_EQ(describe(0).state(),
                  GetParam().rebuild ? luapi::DGS_RECOVERY : luapi::DGS_INIT)
            << log_.text();
    }
    sim::faults::remove(slow);
    {
        std::lock_guard<std::mutex> lock(s().service_mutex);
        s().dg_map.at(0)->rebuild_speed = luapi::RBS_HIGH;
        s().kick_gpu_thread(false);
    }
    ASSERT_TRUE(eventually([&] { return describe(0).state() == luapi::DGS_OPTIMAL; }))
        << log_.text();
    EXPECT_EQ(test::under_service_lock(
                  s(), [&] { return s().pd_map.at(test::sim_nvme_nqn(2))->state; }),
              uint32_t(kPdsOnline));
    for (uint64_t r = 0; r < kRows; ++r) EXPECT_TRUE(row_consistent(r)) << "row " << r;
}

INSTANTIATE_TEST_SUITE_P(
    Passes, GridFailureDuringPass,
    ::testing::Values(
        PassCase{"Init", false, false, "DG0: init restarted after a GPU grid failure"},
        PassCase{"Rebuild", true, false, "DG0: resync after the rebuild, for a GPU grid failure"},
        PassCase{"InitAcrossRestart", false, true, "DG0: init restarted after a GPU grid failure"},
        PassCase{"RebuildAcrossRestart", true, true,
                 "DG0: resync after the rebuild, for a GPU grid failure"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumra
