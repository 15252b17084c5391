// The manager over real drive groups (of scripted members): what it reads of them, and the
// hand-off of the current sub-task to the groups' launch slots.
#include <gtest/gtest.h>

#include "lumraserver/core/cc_manager.h"
#include "lumraserver/core/cc_test_support.h"
#include "lumraserver/drives/drive_group.h"
#include "lumraserver/drives/drive_group_test_support.h"

namespace lumra {
namespace {

constexpr uint64_t kSynchronised = ~uint64_t{0};

class CcGroupMapTest : public test::CcTest {
  protected:
    // The link's lambda captures this fixture and calls its manager, so it is cleared before
    // either goes. The groups hold a pointer to the page and are dropped before the base fixture
    // is torn down.
    void TearDown() override {
        drive_core_links().cc_current_sub_task = nullptr;
        groups_.clear();
        CcTest::TearDown();
    }
    // Member ids are dg_id * 8 + i, so group 1 with four members gets 8 to 11 and cannot collide
    // with group 0. This holds for up to eight members. A failed creation still stores the null
    // group, so callers assert on the result.
    std::shared_ptr<LumraDriveGroup> add_group(int32_t dg_id, uint32_t mode, int members) {
        std::vector<std::shared_ptr<test::ScriptedMember>> m;
        for (int i = 0; i < members; ++i)
            m.push_back(test::scripted_member(&page_, dg_id * 8 + i, dg_id));
        auto group =
            LumraDriveGroup::create(dg_id, mode, 3000, test::as_members(m), &page_, nullptr, 0, 77,
                                    kSynchronised, luapi::DGIT_DEFAULT, luapi::RBS_NORMAL);
        EXPECT_TRUE(group) << log_.text();
        groups_[dg_id] = group;
        return group;
    }
    static luapi::VirtualDriveConfig vd_record(int32_t vd_id, uint64_t offset, uint64_t blocks) {
        luapi::VirtualDriveConfig vd;
        vd.set_vd_id(vd_id);
        vd.set_block_offset(offset);
        vd.set_block_num(blocks);
        vd.set_nqn("nqn.2026-01.org.example.lumra:cc" + std::to_string(vd_id));
        vd.set_model("CC");
        vd.set_serial("CC" + std::to_string(vd_id));
        vd.set_fw_rev("0.01");
        return vd;
    }

    std::map<int32_t, std::shared_ptr<LumraDriveGroup>> groups_;
};

TEST_F(CcGroupMapTest, ViewCarriesWhatTheManagerReadsOfEachGroup) {
    auto raid5 = add_group(1, luapi::DGM_RAID5, 4);
    ASSERT_TRUE(raid5);
    ASSERT_NE(raid5->create_vd(vd_record(0, 0, 600)), nullptr) << log_.text();
    ASSERT_TRUE(add_group(0, luapi::DGM_RAID1, 2));

    const CcGroupMap view = cc_group_map(groups_);
    ASSERT_EQ(view.size(), 2u);
    const CcGroup& g = view.at(1);
    EXPECT_EQ(g.mode, uint32_t(luapi::DGM_RAID5));
    EXPECT_EQ(g.state, raid5->state);
    EXPECT_EQ(g.data_drive_count, 3);
    EXPECT_EQ(g.sync_total_sectors, raid5->sync_total_sectors());
    ASSERT_EQ(g.vds.size(), 1u);
    const LumraVirtualDrive& vd = raid5->vds.begin()->second;
    // The range is half open: its first and last block find the drive, the block after it finds
    // none. Offset and size are read back from the created drive, and the expected pointer lies in
    // the view's own vector.
    EXPECT_EQ(g.find_vd_by_block(vd.block_offset), &g.vds[0]);
    EXPECT_EQ(g.find_vd_by_block(vd.block_offset + vd.block_num - 1), &g.vds[0]);
    EXPECT_EQ(g.find_vd_by_block(vd.block_offset + vd.block_num), nullptr);
}

TEST_F(CcGroupMapTest, OnlyTheCurrentSubTasksGroupGetsThePolicyAndPosition) {
    ASSERT_TRUE(add_group(0, luapi::DGM_RAID1, 2));
    ASSERT_TRUE(add_group(1, luapi::DGM_RAID10, 4));
    drive_core_links().cc_current_sub_task = [this] { return manager().current_sub_task(); };
    for (auto& [id, g] : groups_) ASSERT_EQ(g->state, uint32_t(luapi::DGS_OPTIMAL)) << id;

    // An empty request takes both groups in ascending id, so group 0 is the current one.
    ASSERT_EQ(manager().start_manual_task({}, luapi::CCP_AUTO_FIX, cc_group_map(groups_)), 0);
    // 1234 lies below the end, so the tick only records progress and returns false.
    gpu_checks(0, 1234, groups_[0]->sync_total_sectors());
    ASSERT_FALSE(manager().tick(cc_group_map(groups_), &page_, nullptr));
    for (auto& [id, g] : groups_) g->prepare_launch();
    EXPECT_EQ(page_.staged[0].cc_policy, kCcpAutoFix);
    EXPECT_EQ(page_.staged[0].position, 1234u);
    EXPECT_EQ(page_.staged[1].cc_policy, kCcpNone);

    // The first group done: the check moves to the second at the next launch.
    gpu_checks(0, groups_[0]->sync_total_sectors(), groups_[0]->sync_total_sectors());
    // Position equals end, which completes the first sub-task and makes the second current.
    ASSERT_TRUE(manager().tick(cc_group_map(groups_), &page_, nullptr));
    for (auto& [id, g] : groups_) g->prepare_launch();
    EXPECT_EQ(page_.staged[0].cc_policy, kCcpNone);
    EXPECT_EQ(page_.staged[1].cc_policy, kCcpAutoFix);
    // Each sub-task has its own position, so the second group starts at 0.
    EXPECT_EQ(page_.staged[1].position, 0u);

    // Stopping leaves the policy in the task, so the groups must not go by the policy alone.
    ASSERT_EQ(manager().stop_current_task(), 0);
    for (auto& [id, g] : groups_) g->prepare_launch();
    EXPECT_EQ(page_.staged[1].cc_policy, kCcpNone);
}

}  // namespace
}  // namespace lumra
