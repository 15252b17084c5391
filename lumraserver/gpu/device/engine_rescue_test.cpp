// A group the administrator put in rescue mode, end to end: the drive group derives RESCUE from
// its flags with a member missing and another still being rebuilt, the kernels run no pass,
// and rows that only the rebuilding member still holds are read from it through the VD's disk.
#include "vd_engine_host.h"

namespace lumra::vd_engine {
namespace {

class EngineRescueVd : public ::testing::Test, public VdEngineHost {};

TEST_F(EngineRescueVd, RowsOnlyTheRebuildingMemberHoldsAreReadFromIt) {
    constexpr uint64_t kVdBlocks = 256;
    bring_up(kR5, 3, 4096 * 2, 0, kVdBlocks);
    if (HasFatalFailure()) return;
    std::mt19937 rng(9);
    Bytes shadow(kVdBlocks * 4096);
    for (auto& x : shadow) x = uint8_t(rng());
    ASSERT_EQ(lumra_os_disk_rw(vd_->devpath, shadow.data(), 0, shadow.size(), false), 0);
    stop_engine();

    // Member 0 is gone; member 1 came back and its rebuild stopped a quarter into the VD. With
    // both out, a row beyond that position has one member in order: the group is lost...
    drives_[0]->update_state(-1);
    drives_[1]->flags |= kPdfDegraded;
    drives_[1]->update_state(0);
    ASSERT_EQ(drives_[1]->state, kPdsRebuild);
    const uint64_t position = (vd_offset_ + kVdBlocks / 4) / 2 * 8;  // member sectors
    drives_[1]->update_rebuild_progress(position);
    group_->flags |= luapi::DGF_INCONSISTENT;
    group_->prepare_launch();
    EXPECT_EQ(ipc_->staged[0].member_nr, 0) << "a failed group is not launched";
    // ...until the administrator turns on rescue mode, as the service's rescue_mode does.
    group_->flags |= luapi::DGF_RESCUE;
    group_->prepare_launch();
    ASSERT_EQ(ipc_->staged[0].state, luapi::DGS_RESCUE);
    ASSERT_EQ(ipc_->staged[0].members[1].state, kPdsRebuild);
    std::memcpy(ipc_->active, ipc_->staged, sizeof ipc_->active);
    __atomic_store_n(&ipc_->rebuilding_dg_id, int16_t(-1), __ATOMIC_RELEASE);
    ASSERT_TRUE(relaunch());

    Bytes all(shadow.size());
    ASSERT_EQ(lumra_os_disk_rw(vd_->devpath, all.data(), 0, all.size(), true), 0);
    EXPECT_TRUE(all == shadow) << "every block, from parity or from the rebuilding member";
    stop_engine();
    EXPECT_EQ(__atomic_load_n(&ipc_->rebuilding_dg_id, __ATOMIC_ACQUIRE), -1) << "no pass ran";
    EXPECT_EQ(ipc_->rebuild_pos[drives_[1]->instance], position);
}

}  // namespace
}  // namespace lumra::vd_engine
