// The drive-group object on drives of a scripted kind: creation rules, capacity, members,
// synchronisation bookkeeping, state events, the launch slot and the write-cache flush.
#include "lumraserver/drives/drive_group.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "lumraserver/drives/core_links.h"
#include "lumraserver/drives/drive_group_test_support.h"
#include "lumraserver/drives/drive_test_links.h"
#include "lumraserver/gpu/device/ipc_layout.h"
#include "lumraserver/platform/lumra_errno.h"
#include "lumraserver/platform/platform_test_support.h"

namespace lumra {
namespace {

using test::ScriptedMember;
using Members = std::vector<std::shared_ptr<ScriptedMember>>;

// Position of a group or member with no pass left to run: finish_sync and a successful fast
// initialisation are expected to leave it.
constexpr uint64_t kAllOnes = ~uint64_t{0};

// Holds what the groups and members of a test share. page_ has to outlive them, since they are
// created with its address.
class DriveGroupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        drive_core_links().dg_state_event_code = [](uint32_t state) {
            return state == luapi::DGS_OPTIMAL ? 20005 : state == luapi::DGS_DEGRADED ? 20002 : -1;
        };
    }
    void TearDown() override {
        // Some tests install hooks that capture their local variables by reference; left in place,
        // they would refer to dead objects in the next test.
        drive_core_links().dg_state_event_code = nullptr;
        drive_core_links().cc_current_sub_task = nullptr;
        drive_core_links().clear_dg_cc_error = nullptr;
    }

    // Members get ids 0 to n - 1 and, as the slot tests show, instances from 10 up. dg_id has to
    // match the id of the group they go into.
    Members members(int n, uint32_t pd_type = luapi::PDT_NVME_PCI, int32_t dg_id = 0) {
        Members m;
        for (int i = 0; i < n; ++i) m.push_back(test::scripted_member(&page_, i, dg_id, pd_type));
        return m;
    }
    std::shared_ptr<LumraDriveGroup> group(const Members& m, uint32_t mode, uint32_t flags,
                                           uint64_t sync_pos = 0,
                                           uint32_t init_type = luapi::DGIT_DEFAULT,
                                           int32_t dg_id = 0, uint64_t blocks = 3000) {
        // Creation already derives the state and fills the staged slot, so tests read both without
        // calling prepare_launch first. What a test wants reflected there must be set on the
        // members beforehand.
        return LumraDriveGroup::create(dg_id, mode, blocks, test::as_members(m), &page_, nullptr,
                                       flags, 77, sync_pos, init_type, luapi::RBS_NORMAL);
    }

    test::LogCapture log_;
    test::RecordingLinks links_;
    IPCPage page_{};
};

// Creation can add DIRTY, RESYNC or ZERO_INIT to the recorded flags, or settle INIT at once. INIT
// at position 0 with the default type, on NVMe members that need no zero-fill, is done by
// deallocating them: the position jumps to all ones and INIT goes.
TEST_F(DriveGroupTest, CreationFlagRules) {
    constexpr uint32_t DIRTY = luapi::DGF_DIRTY, INIT = luapi::DGF_INIT, RESYNC = luapi::DGF_RESYNC,
                       ZERO = luapi::DGF_ZERO_INIT, INCONS = luapi::DGF_INCONSISTENT;
    struct Case {
        const char* name;
        uint32_t mode, flags;
        uint64_t sync_pos;
        uint32_t init_type;
        uint32_t member_type;
        bool zero_fill;      // every member needs zero-fill
        int failing_member;  // whose deallocation fails, -1 none
        // Exact value, so an extra bit fails the row too. A clean RAID 5 record of 0 becomes
        // DIRTY, while one already DIRTY gains RESYNC and starts again from 0.
        uint32_t flags_after;
        uint64_t sync_after;
        // Number of calls seen by each member. A failing one does not spare the others: with
        // member 1 failing, the expected count is still 1 for the four of them.
        int deallocs;  // per member
    };
    const Case cases[] = {
        {"clean_record_gets_dirty", luapi::DGM_RAID5, 0, 500, luapi::DGIT_DEFAULT,
         luapi::PDT_NVME_PCI, false, -1, DIRTY, 500, 0},
        {"inconsistent_keeps_flags", luapi::DGM_RAID5, INCONS | DIRTY, 500, luapi::DGIT_DEFAULT,
         luapi::PDT_NVME_PCI, false, -1, INCONS | DIRTY, 500, 0},
        {"dirty_record_resyncs", luapi::DGM_RAID5, DIRTY, 500, luapi::DGIT_DEFAULT,
         luapi::PDT_NVME_PCI, false, -1, DIRTY | RESYNC, 0, 0},
        {"dirty_raid0_only_keeps_dirty", luapi::DGM_RAID0, DIRTY, 500, luapi::DGIT_DEFAULT,
         luapi::PDT_NVME_PCI, false, -1, DIRTY, 0, 0},
        {"fast_init_by_deallocation", luapi::DGM_RAID5, INIT, 0, luapi::DGIT_DEFAULT,
         luapi::PDT_NVME_PCI, false, -1, DIRTY, kAllOnes, 1},
        {"failed_deallocation_keeps_init", luapi::DGM_RAID5, INIT, 0, luapi::DGIT_DEFAULT,
         luapi::PDT_NVME_PCI, false, 1, INIT | DIRTY, 0, 1},
        {"no_fast_init_after_a_start", luapi::DGM_RAID5, INIT, 64, luapi::DGIT_DEFAULT,
         luapi::PDT_NVME_PCI, false, -1, INIT | DIRTY, 64, 0},
        {"zero_fill_member_makes_zero_init", luapi::DGM_RAID5, INIT, 0, luapi::DGIT_DEFAULT,
         luapi::PDT_SCSI, true, -1, INIT | ZERO | DIRTY, 0, 0},
        {"foreground_is_zero_init", luapi::DGM_RAID1, INIT, 0, luapi::DGIT_FOREGROUND,
         luapi::PDT_NVME_PCI, false, -1, INIT | ZERO | DIRTY, 0, 0},
        {"background_without_zero_init", luapi::DGM_RAID6, INIT, 0, luapi::DGIT_BACKGROUND,
         luapi::PDT_SCSI, true, -1, INIT | DIRTY, 0, 0},
        {"force_clean_without_zero_init", luapi::DGM_RAID10, INIT, 0, luapi::DGIT_FORCE_CLEAN,
         luapi::PDT_NVME_PCI, false, -1, INIT | DIRTY, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Members m = members(4, c.member_type);
        for (auto& d : m) d->zero_fill = c.zero_fill;
        if (c.failing_member >= 0) m[c.failing_member]->dealloc_result = -5;
        auto g = group(m, c.mode, c.flags, c.sync_pos, c.init_type);
        EXPECT_EQ(g->flags, c.flags_after);
        EXPECT_EQ(g->sync_pos, c.sync_after);
        for (auto& d : m) {
            EXPECT_EQ(d->deallocs, c.deallocs);
            EXPECT_EQ(d->resets, c.member_type == luapi::PDT_NVME_PCI ? 0 : 1);
        }
    }
}

// A record with virtual drives whose init is owed from the first row (fast initialisation
// failed when the group was created; then a GPU grid failure, or an unclean stop) keeps its
// members' data: the init runs in the background.
TEST_F(DriveGroupTest, FastInitLeavesTheMembersOfAGroupWithVirtualDrivesAlone) {
    struct Case {
        const char* name;
        uint32_t flags;
        uint64_t sync_pos;
    } cases[] = {
        {"restarted_init", luapi::DGF_INIT, 0},
        {"unclean_stop", luapi::DGF_INIT | luapi::DGF_DIRTY, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Members m = members(3);
        // Called directly because the group helper does not pass the last argument, the true that
        // marks a record with virtual drives.
        auto g = LumraDriveGroup::create(0, luapi::DGM_RAID5, 3000, test::as_members(m), &page_,
                                         nullptr, c.flags, 77, c.sync_pos, luapi::DGIT_DEFAULT,
                                         luapi::RBS_NORMAL, true);
        EXPECT_EQ(g->flags, uint32_t(luapi::DGF_INIT | luapi::DGF_DIRTY));
        // The second case goes from 500 back to 0 with INIT kept and no RESYNC added: the
        // initialisation itself starts over.
        EXPECT_EQ(g->sync_pos, 0u);
        EXPECT_EQ(g->state, uint32_t(luapi::DGS_INIT));
        for (auto& d : m) EXPECT_EQ(d->deallocs, 0);
    }
}

TEST_F(DriveGroupTest, FastInitNeedsEveryMemberOnline) {
    Members m = members(3);
    m[2]->flags |= kPdfDisabled;  // OFFLINE: it cannot deallocate
    m[2]->update_state(0);
    auto g = group(m, luapi::DGM_RAID5, luapi::DGF_INIT);
    // INIT has to survive, as the work is still owed. A FAILED verdict would have cleared it,
    // whereas an OFFLINE one keeps it for when the member returns.
    EXPECT_TRUE(g->flags & luapi::DGF_INIT);
    EXPECT_FALSE(g->flags & luapi::DGF_ZERO_INIT);
    EXPECT_EQ(m[2]->deallocs, 0);
}

// With DGF_SKIP_HEAD_STRIPE the reserve is taken from the free blocks at creation: RAID 5 on four
// members uses 4 - 1 = 3 of the 3000 and leaves 2997.
TEST_F(DriveGroupTest, HeadStripeReserveIsOneBlockPerDataDrive) {
    struct Case {
        uint32_t mode;
        int n;
        uint64_t reserved;
    };
    // RAID 10 counts its four members as data drives although they hold two copies of the data;
    // RAID 1 counts one.
    const Case cases[] = {{luapi::DGM_RAID5, 4, 3},
                          {luapi::DGM_RAID1, 2, 1},
                          {luapi::DGM_RAID10, 4, 4},
                          {luapi::DGM_RAID0, 3, 3},
                          {luapi::DGM_RAID6, 5, 3}};
    for (const Case& c : cases) {
        auto g = group(members(c.n), c.mode, luapi::DGF_SKIP_HEAD_STRIPE, kAllOnes);
        EXPECT_EQ(g->used_blocks, c.reserved) << c.mode;
        EXPECT_EQ(g->free_blocks, 3000 - c.reserved) << c.mode;
        EXPECT_EQ(g->max_vd_id, -1);
    }
    auto plain = group(members(3), luapi::DGM_RAID5, 0, kAllOnes);
    EXPECT_EQ(plain->used_blocks, 0u);
    EXPECT_EQ(plain->free_blocks, 3000u);
}

TEST_F(DriveGroupTest, MemberAndSyncSectorsPerMode) {
    struct Case {
        uint32_t mode;
        int n;
        uint32_t flags;
        int32_t data_drives;
        // A block is 8 sectors here. RAID 0 on four members: 3001 / 4 = 750 blocks, then 6000
        // sectors; converting first would give 24008 / 4 = 6002. A RAID 10 member holds twice its
        // 750-block share, and a pass covers that double length only with ZERO_INIT, 12000 sectors
        // instead of 6000.
        uint64_t member_sectors, sync_sectors;
    };
    // 3001 blocks: the division by the data drives comes before the conversion to sectors.
    const Case cases[] = {
        {luapi::DGM_RAID0, 4, 0, 4, 750 * 8, 750 * 8},
        {luapi::DGM_RAID1, 3, 0, 1, 3001 * 8, 3001 * 8},
        {luapi::DGM_RAID10, 4, 0, 4, 1500 * 8, 750 * 8},
        {luapi::DGM_RAID10, 4, luapi::DGF_ZERO_INIT | luapi::DGF_INIT, 4, 1500 * 8, 1500 * 8},
        {luapi::DGM_RAID5, 4, 0, 3, 1000 * 8, 1000 * 8},
        {luapi::DGM_RAID6, 5, 0, 3, 1000 * 8, 1000 * 8},
    };
    for (const Case& c : cases) {
        auto g = group(members(c.n), c.mode, c.flags, kAllOnes, luapi::DGIT_FOREGROUND, 0, 3001);
        EXPECT_EQ(g->data_drive_count(), c.data_drives) << c.mode;
        EXPECT_EQ(g->member_sectors(), c.member_sectors) << c.mode;
        EXPECT_EQ(g->sync_total_sectors(), c.sync_sectors) << c.mode;
    }
}

TEST_F(DriveGroupTest, MemberInsertRemoveReplace) {
    Members m = members(3);
    auto g = group(m, luapi::DGM_RAID5, 0, kAllOnes);
    auto spare = test::scripted_member(&page_, 7, -1);

    EXPECT_EQ(g->remove_member(spare), -2);
    EXPECT_EQ(g->members.size(), 3u);

    // Replacement happens in place: the spare takes index 1, so the order that RAID 10 pairing
    // relies on is not disturbed.
    EXPECT_EQ(g->replace_member(m[1], spare), 0);
    EXPECT_EQ(g->members[1], spare);
    EXPECT_EQ(spare->state, kPdsRebuild) << "a new member joins to be rebuilt";
    EXPECT_EQ(spare->dg_id, 0);
    EXPECT_EQ(m[1]->state, kPdsUnconfiguredGood);
    EXPECT_EQ(m[1]->dg_id, -1);
    // m[1] left the group in the step above, so there is no place for the spare to take.
    EXPECT_EQ(g->replace_member(m[1], spare), -2);

    EXPECT_EQ(g->remove_member(m[0]), 0);
    EXPECT_EQ(g->members[0], spare) << "later members move down";
    // The list is now spare, m[2]; inserting at 0 puts m[0] back in front of them. It returns for
    // a rebuild although it was online before, since the group may have been written meanwhile.
    g->insert_member(m[0], 0);
    EXPECT_EQ(g->members[0], m[0]);
    EXPECT_EQ(m[0]->state, kPdsRebuild);
    EXPECT_EQ(m[0]->resets, 1);

    EXPECT_EQ(g->find_member_by_instance(spare->instance), spare);
    EXPECT_EQ(g->find_member_by_instance(99), nullptr);
}

TEST_F(DriveGroupTest, DeleteRefusedWhileAVirtualDriveExists) {
    std::vector<int32_t> cleared;
    // Collects the group ids the hook is called with, so the test can see both that a refused
    // deletion does not reach it and that a successful one calls it once.
    drive_core_links().clear_dg_cc_error = [&](int32_t dg) { cleared.push_back(dg); };
    Members m = members(3, luapi::PDT_NVME_PCI, 2);
    auto g = group(m, luapi::DGM_RAID5, 0, kAllOnes, luapi::DGIT_DEFAULT, 2);
    ASSERT_EQ(page_.staged[2].member_nr, 3);
    luapi::VirtualDriveConfig vd;
    vd.set_vd_id(0);
    vd.set_nqn("n");
    vd.set_model("m");
    vd.set_serial("1");
    vd.set_fw_rev("f");
    vd.set_block_num(10);
    ASSERT_NE(g->create_vd(vd), nullptr);

    // Refusal must come before anything is released: members, slot and hook are checked to be as
    // they were.
    g->delete_dg();
    EXPECT_TRUE(log_.has("error DG2: Deleting DG which contains VD"));
    EXPECT_EQ(g->members.size(), 3u);
    EXPECT_EQ(page_.staged[2].member_nr, 3);
    EXPECT_TRUE(cleared.empty());

    ASSERT_EQ(g->delete_vd(0), 0);
    g->delete_dg();
    EXPECT_TRUE(g->members.empty());
    EXPECT_EQ(page_.staged[2].member_nr, 0);
    EXPECT_EQ(cleared, std::vector<int32_t>{2});
    for (auto& d : m) {
        EXPECT_EQ(d->dg_id, -1);
        EXPECT_EQ(d->state, kPdsUnconfiguredGood);
    }
}

TEST_F(DriveGroupTest, FinishSyncEndsInitResyncAndRebuild) {
    std::vector<int32_t> cleared;
    drive_core_links().clear_dg_cc_error = [&](int32_t dg) { cleared.push_back(dg); };
    Members m = members(3);
    // Assigned for a rebuild before the group exists, so the first derivation finds RAID 5 with
    // one rebuilding member and yields RECOVERY.
    m[2]->assign_to_dg(0, true);
    m[2]->rebuild_pos = 800;
    auto g = group(m, luapi::DGM_RAID5, 0, kAllOnes);
    ASSERT_EQ(g->state, uint32_t(luapi::DGS_RECOVERY));
    g->sync_pos = 400;
    // Set by hand with no derivation before finish_sync is called; under INIT or RESYNC the
    // rebuilding member would be stale and fail the group.
    g->flags |= luapi::DGF_INIT | luapi::DGF_RESYNC | luapi::DGF_ZERO_INIT;
    g->finish_sync();
    EXPECT_EQ(g->sync_pos, kAllOnes);
    EXPECT_EQ(g->flags, uint32_t(luapi::DGF_DIRTY));
    EXPECT_EQ(m[2]->state, kPdsOnline);
    EXPECT_EQ(m[2]->rebuild_pos, kAllOnes);
    // The page keeps its own copy by instance number; both have to end at all ones, or the two
    // would disagree about the rebuild.
    EXPECT_EQ(page_.rebuild_pos[m[2]->instance], kAllOnes);
    EXPECT_EQ(cleared, std::vector<int32_t>{0});

    // A resync restarted from 0 by an edit keeps its new position.
    g->sync_pos = 0;
    g->flags |= luapi::DGF_RESYNC;
    // update_state clears this mark, so it is set right before finish_sync.
    g->resync_restarted = true;
    g->finish_sync();
    EXPECT_EQ(g->sync_pos, 0u);
    EXPECT_FALSE(g->flags & luapi::DGF_RESYNC);
}

TEST_F(DriveGroupTest, RebuildSpeedChangeAsksForARelaunchOnlyWhenAPassRuns) {
    auto g = group(members(3), luapi::DGM_RAID5, 0, kAllOnes);
    ASSERT_EQ(g->state, uint32_t(luapi::DGS_OPTIMAL));
    EXPECT_FALSE(g->set_rebuild_speed(luapi::RBS_NORMAL));
    // A real change, yet with no pass running there is nothing to relaunch; the new speed is just
    // stored.
    EXPECT_FALSE(g->set_rebuild_speed(luapi::RBS_HIGH));
    EXPECT_EQ(g->rebuild_speed, luapi::RBS_HIGH);
    page_.active[0].cc_policy = 1;  // a check runs on the GPU
    EXPECT_TRUE(g->set_rebuild_speed(luapi::RBS_LOW));
    page_.active[0].cc_policy = 0;
    for (uint32_t s : {luapi::DGS_RECOVERY, luapi::DGS_INIT, luapi::DGS_RESYNC}) {
        g->state = s;
        // Picks 4 when the speed is 1 and 1 otherwise, so each call is a real change; an unchanged
        // speed would not put the state to the test.
        EXPECT_TRUE(g->set_rebuild_speed(g->rebuild_speed == 1 ? 4 : 1)) << s;
    }
    // A degraded group has a member out but no pass under way, so a new speed needs no relaunch.
    g->state = luapi::DGS_DEGRADED;
    EXPECT_FALSE(g->set_rebuild_speed(luapi::RBS_EXTREME));
}

TEST_F(DriveGroupTest, StateChangesAreRecordedOnce) {
    Members m = members(3);
    // Copies under the lock, and keeps only events with a dg_id key so that those of other objects
    // do not upset the counts.
    auto group_events = [&] {
        std::vector<test::RecordedEvent> out;
        std::lock_guard lock(links_.events->mutex);
        for (const auto& e : links_.events->events)
            if (e.keys.count("dg_id")) out.push_back(e);
        return out;
    };
    auto g = group(m, luapi::DGM_RAID5, 0, kAllOnes, luapi::DGIT_DEFAULT, 1);
    auto events = group_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, 20005);
    EXPECT_EQ(events[0].keys.at("dg_id"), "1");
    EXPECT_EQ(events[0].keys.at("st_old"), "unknown");

    g->prepare_launch();  // no change: nothing recorded
    EXPECT_EQ(group_events().size(), 1u);

    // prepare_launch has to derive the state again to notice the removal; one RAID 5 member out
    // makes the group DEGRADED.
    m[1]->hot_removed();
    g->prepare_launch();
    events = group_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].code, 20002);
    EXPECT_EQ(events[1].keys.at("st_old"), "optimal");
    EXPECT_EQ(g->state, uint32_t(luapi::DGS_DEGRADED));
}

TEST_F(DriveGroupTest, FailedGroupLeavesItsSlotUnused) {
    // A recognisable fill shows which bytes creation writes; a zeroed slot would hide a stray
    // zero.
    std::memset(&page_.staged[0], 0xAB, sizeof(DGLaunchSlot));
    Members m = members(3);
    // Two of three RAID 5 members out exceed its single parity, so the group is OFFLINE from its
    // first derivation.
    m[0]->hot_removed();
    m[1]->hot_removed();
    auto g = group(m, luapi::DGM_RAID5, 0, kAllOnes, luapi::DGIT_DEFAULT, 0, 1234);
    ASSERT_EQ(g->state, uint32_t(luapi::DGS_OFFLINE));
    DGLaunchSlot want;
    std::memset(&want, 0xAB, sizeof want);
    want.mode = luapi::DGM_RAID5;
    want.total_blocks = 1234;
    want.member_nr = 0;
    EXPECT_EQ(std::memcmp(&page_.staged[0], &want, sizeof want), 0);
    EXPECT_EQ(m[0]->state, kPdsMissing);
    // Marked DEGRADED, the two would count as stale at the next derivation and turn OFFLINE, which
    // can end when they return, into a lasting FAILED.
    EXPECT_FALSE(m[0]->flags & kPdfDegraded) << "members of an unlaunched group are left alone";
}

TEST_F(DriveGroupTest, LaunchSlotOfAnActiveGroup) {
    Members m = members(4, luapi::PDT_NVME_PCI, 1);
    m[0]->kmem = true;
    m[0]->param = 0x12345678;
    auto scsi = test::scripted_member(&page_, 5, 1, luapi::PDT_SCSI);
    scsi->zero_fill = true;
    scsi->lba_shift = 12;
    scsi->qlen = 0x13;
    m[3] = scsi;
    m[2]->hot_removed();
    // Host and GPU share this byte: READONLY sets the low bit, giving 0xF1, while the upper four
    // bits must be left alone.
    page_.staged[1].flags = 0xF0;  // GPU-owned bits
    std::memset(page_.staged[1].gpu_private, 0x5A, sizeof page_.staged[1].gpu_private);
    auto g = group(m, luapi::DGM_RAID6, luapi::DGF_READONLY, 4096, luapi::DGIT_DEFAULT, 1, 6000);
    const DGLaunchSlot& s = page_.staged[1];
    EXPECT_EQ(s.mode, luapi::DGM_RAID6);
    EXPECT_EQ(s.state, luapi::DGS_PARTIALLY_DEGRADED);
    EXPECT_EQ(s.member_nr, 4);
    EXPECT_EQ(s.cc_policy, 0);
    EXPECT_EQ(s.flags, 0xF1);
    EXPECT_EQ(s.zero_init, 0);
    EXPECT_EQ(s.rebuild_speed, luapi::RBS_NORMAL);
    EXPECT_EQ(s.gpu_private[6], 0x5A);
    EXPECT_EQ(s.total_blocks, 6000u);
    EXPECT_EQ(s.position, 4096u);
    EXPECT_EQ(s.members[0].instance, 10);
    EXPECT_EQ(s.members[0].state, kPdsOnline);
    EXPECT_EQ(s.members[0].type_flags, 0x41) << "NVMe with queues forced into host memory";
    EXPECT_EQ(s.members[0].shift_qlen, 0x99);
    EXPECT_EQ(s.members[0].gpu_param, 0x12345678u);
    EXPECT_EQ(s.members[2].state, kPdsMissing) << "the state the derivation saw";
    EXPECT_EQ(s.members[3].type_flags, 0x83) << "SCSI that needs zero-fill";
    // lba_shift 12 fills the upper half as 0xC, and of qlen 0x13 only the low four bits, 3, fit in
    // the other half.
    EXPECT_EQ(s.members[3].shift_qlen, 0xC3);
    // The group runs on without this member and its data goes out of date, so it is marked and its
    // rebuild starts at 0. Member 1 is online and stays unmarked.
    EXPECT_TRUE(m[2]->flags & kPdfDegraded) << "the missing member is rebuilt when it returns";
    EXPECT_EQ(m[2]->rebuild_pos, 0u);
    EXPECT_FALSE(m[1]->flags & kPdfDegraded);
}

TEST_F(DriveGroupTest, LaunchSlotPerModeAndMemberKind) {
    struct Case {
        uint32_t mode;
        std::vector<uint32_t> kinds;
        std::vector<bool> zero_fill;
        std::vector<uint8_t> type_bytes;
    };
    const Case cases[] = {
        {luapi::DGM_RAID0, {luapi::PDT_NVME_PCI}, {false}, {0x01}},
        {luapi::DGM_RAID1, {luapi::PDT_SCSI, luapi::PDT_SCSI}, {true, false}, {0x83, 0x03}},
        {luapi::DGM_RAID10,
         {luapi::PDT_FAKE, luapi::PDT_FAKE, luapi::PDT_GENERIC_BLK, luapi::PDT_GENERIC_BLK},
         {false, false, true, false},
         {0x04, 0x04, 0x85, 0x05}},
        {luapi::DGM_RAID5,
         {luapi::PDT_NVME_FABRIC, luapi::PDT_NVME_PCI, luapi::PDT_SCSI},
         {false, false, false},
         {0x02, 0x01, 0x03}},
        {luapi::DGM_RAID6, std::vector<uint32_t>(6, luapi::PDT_NVME_PCI),
         std::vector<bool>(6, false), std::vector<uint8_t>(6, 0x01)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // Wiped between cases so that leftovers of a larger group cannot upset the check past the
        // last member.
        std::memset(&page_.staged[0], 0, sizeof(DGLaunchSlot));
        Members m;
        for (size_t i = 0; i < c.kinds.size(); ++i) {
            m.push_back(test::scripted_member(&page_, int32_t(i), 0, c.kinds[i]));
            m.back()->zero_fill = c.zero_fill[i];
        }
        auto g = group(m, c.mode, 0, kAllOnes);
        const DGLaunchSlot& s = page_.staged[0];
        EXPECT_EQ(s.mode, c.mode);
        EXPECT_EQ(s.state, luapi::DGS_OPTIMAL);
        EXPECT_EQ(s.member_nr, c.kinds.size());
        EXPECT_EQ(s.position, kAllOnes);
        for (size_t i = 0; i < c.kinds.size(); ++i) {
            EXPECT_EQ(s.members[i].instance, 10 + i);
            // Zero-fill adds 0x80 to the kind: two SCSI members, the first of them with it, expect
            // 0x83 and 0x03.
            EXPECT_EQ(s.members[i].type_flags, c.type_bytes[i]) << i;
        }
        EXPECT_EQ(s.members[c.kinds.size()].instance, 0) << "entries past the members untouched";
    }
}

TEST_F(DriveGroupTest, ZeroInitRunsAtHighSpeed) {
    auto g = group(members(3), luapi::DGM_RAID5, luapi::DGF_INIT, 0, luapi::DGIT_FOREGROUND);
    // A low setting makes the override visible: while zero-initialisation is pending the slot is
    // expected to carry 16 instead.
    g->set_rebuild_speed(luapi::RBS_LOW);
    g->prepare_launch();
    EXPECT_EQ(page_.staged[0].state, luapi::DGS_INIT);
    EXPECT_EQ(page_.staged[0].zero_init, 1);
    EXPECT_EQ(page_.staged[0].rebuild_speed, 16);
    EXPECT_EQ(page_.staged[0].position, 0u);
}

TEST_F(DriveGroupTest, ConsistencyCheckOnlyInItsGroupsSlotWhileHealthy) {
    CcCurrentSubTask cc{true, 2, 1, 555};
    // Returns the present value of the local, so later changes to cc reach the groups through the
    // hook.
    drive_core_links().cc_current_sub_task = [&] { return cc; };
    Members a = members(3, luapi::PDT_NVME_PCI, 0);
    Members b;
    for (int i = 3; i < 6; ++i) b.push_back(test::scripted_member(&page_, i, 1));
    auto g0 = group(a, luapi::DGM_RAID5, 0, kAllOnes, luapi::DGIT_DEFAULT, 0);
    auto g1 = group(b, luapi::DGM_RAID5, 0, kAllOnes, luapi::DGIT_DEFAULT, 1);
    // Group 0 is just as healthy but not the one being checked, so its slot keeps its own
    // position.
    EXPECT_EQ(page_.staged[0].cc_policy, 0);
    EXPECT_EQ(page_.staged[0].position, kAllOnes);
    EXPECT_EQ(page_.staged[1].cc_policy, 2);
    EXPECT_EQ(page_.staged[1].position, 555u);

    // With one RAID 5 member out there is no redundancy left to compare, so the slot falls back
    // from 555 to the group's own position.
    b[0]->hot_removed();  // group 1 DEGRADED: no check
    g1->prepare_launch();
    EXPECT_EQ(page_.staged[1].cc_policy, 0);
    EXPECT_EQ(page_.staged[1].position, kAllOnes);

    cc.running = false;
    g0->prepare_launch();
    EXPECT_EQ(page_.staged[0].cc_policy, 0);
}

TEST_F(DriveGroupTest, FlushVwcOfActiveMembersWithTheCacheOn) {
    Members m = members(4);
    m[0]->vwc_on = true;
    m[1]->vwc_on = false;
    m[2]->vwc_on = true;
    m[3]->vwc_on = true;
    auto g = group(m, luapi::DGM_RAID6, 0, kAllOnes);
    // Removed although its cache is on: RAID 6 bears the loss, and a missing member must not be
    // flushed.
    m[3]->hot_removed();
    EXPECT_EQ(g->flush_vwc(), 0);
    EXPECT_EQ(m[0]->flushes, 1);
    EXPECT_EQ(m[1]->flushes, 0);
    EXPECT_EQ(m[2]->flushes, 1);
    EXPECT_EQ(m[3]->flushes, 0);
    EXPECT_TRUE(log_.has("info DG0: flush vwc-on PD2"));
    m[2]->flush_result = -5;
    EXPECT_EQ(g->flush_vwc(), -1);
}

// A background pass's position is taken only once what it wrote is on the media: every active
// member whose cache may hold it is flushed, also one whose cache state cannot be read.
TEST_F(DriveGroupTest, FlushForAPassCoversMembersWhoseCacheStateIsUnknown) {
    Members m = members(5);
    m[0]->vwc_on = true;
    m[1]->vwc_result = -5;                // unknown: flushed for a pass only
    m[2]->vwc_result = -lumra::kENOTSUP;  // a kind without such a cache
    m[3]->vwc_on = false;
    m[4]->vwc_on = true;
    auto g = group(m, luapi::DGM_RAID6, 0, kAllOnes);
    m[4]->hot_removed();
    EXPECT_EQ(g->flush_vwc(), 0);
    EXPECT_EQ(m[0]->flushes, 1);
    EXPECT_EQ(m[1]->flushes, 0);
    // Counters add up across both calls: member 0 goes from 1 to 2, member 1 from 0 to 1.
    EXPECT_EQ(g->flush_pass_writes(), 0);
    EXPECT_EQ(m[0]->flushes, 2);
    EXPECT_EQ(m[1]->flushes, 1);
    EXPECT_EQ(m[2]->flushes, 0);
    EXPECT_EQ(m[3]->flushes, 0);
    EXPECT_EQ(m[4]->flushes, 0);
    // A failure on the member with the unknown cache state counts too, since its writes may not be
    // on the media.
    m[1]->flush_result = -5;
    EXPECT_EQ(g->flush_pass_writes(), -1);
}

// The kernels end a pass at once when its position is at or past its end: a member to be
// rebuilt would count as rebuilt, a group as initialised or resynchronised, with nothing
// written. Such a position (a record of another layout, all ones left with the member still
// to be rebuilt) starts the pass from the first row again; one below the end is kept.
TEST_F(DriveGroupTest, LaunchStartsAPassAgainWhosePositionIsNotBelowItsEnd) {
    Members m = members(3);
    auto g = group(m, luapi::DGM_RAID5, 0, kAllOnes);
    // Two data drives share 3000 blocks, which makes 1500 blocks or 12000 sectors for a member.
    const uint64_t end = g->sync_total_sectors();
    ASSERT_GT(end, 16u);
    struct Position {
        uint64_t given, kept;
    };
    const Position positions[] = {
        {0, 0}, {end - 8, end - 8}, {end, 0}, {end + 8, 0}, {kAllOnes, 0}};

    m[2]->assign_to_dg(0, true);
    ASSERT_EQ(m[2]->state, kPdsRebuild);
    for (const Position& p : positions) {
        m[2]->rebuild_pos = p.given;
        page_.rebuild_pos[m[2]->instance] = p.given;
        g->prepare_launch();
        EXPECT_EQ(g->state, uint32_t(luapi::DGS_RECOVERY));
        EXPECT_EQ(m[2]->rebuild_pos, p.kept) << p.given;
        EXPECT_EQ(page_.rebuild_pos[m[2]->instance], p.kept) << p.given;
    }
    // Back online, because under INIT or RESYNC a rebuilding RAID 5 member would fail the group
    // and neither pass would be derived.
    m[2]->rebuild_done();

    for (uint32_t flag : {uint32_t(luapi::DGF_INIT), uint32_t(luapi::DGF_RESYNC)}) {
        for (const Position& p : positions) {
            g->flags |= flag;
            g->sync_pos = p.given;
            g->prepare_launch();
            EXPECT_EQ(g->state,
                      uint32_t(flag == luapi::DGF_INIT ? luapi::DGS_INIT : luapi::DGS_RESYNC));
            EXPECT_EQ(g->sync_pos, p.kept) << flag << " " << p.given;
            EXPECT_EQ(page_.staged[0].position, p.kept) << flag << " " << p.given;
            // Removed by hand, as no pass runs to its end here; otherwise INIT would still be
            // pending when RESYNC is tried.
            g->flags &= ~flag;
        }
    }
    // Nothing pending: a fully synchronised group stays so.
    g->sync_pos = kAllOnes;
    // The same all-ones position that was reset above is kept here, because no flag asks for a
    // pass.
    g->prepare_launch();
    EXPECT_EQ(g->state, uint32_t(luapi::DGS_OPTIMAL));
    EXPECT_EQ(g->sync_pos, kAllOnes);
}

}  // namespace
}  // namespace lumra
