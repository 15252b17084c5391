/*
 * Runs the editing methods of LumraConfig on a store built directly in the fixture and reads the
 * results back from its protobuf message, without going through LumraConfig::instance(). Live
 * drives and groups serve as the source: the test changes one, hands it to an update method and
 * expects the record to match. Records must exist before a drive update has an effect, so the
 * drives() helper creates both sides together. IDs follow one rule for drives, groups and virtual
 * drives: the lowest free number is taken, and a removed one is used again.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lumraserver/core/config_store.h"
#include "lumraserver/core/config_test_support.h"
#include "lumraserver/drives/drive_group.h"
#include "lumraserver/drives/drive_group_test_support.h"
#include "lumraserver/drives/virtual_drive.h"
#include "lumraserver/gpu/device/ipc_layout.h"

namespace lumra {
namespace {

// All 64 bits set. Records carry it as rebuild_pos on a new drive and as sync_pos on a group that
// starts without a sync, whereas a group that has to sync starts at 0.
constexpr uint64_t kAll = ~uint64_t{0};

using Drives = std::vector<std::shared_ptr<LumraPhysicalDrive>>;

class ConfigEditorsTest : public test::StoreTest {
  protected:
    // Live drives 0 .. count-1 ("test:<id>") with records in the store; drive 0 is the
    // smallest, with the given usable sectors.
    Drives drives(int count, uint64_t sectors, bool zero_fill_last = false) {
        Drives out;
        for (int i = 0; i < count; ++i) {
            auto drive = test::scripted_member(&page_, i, -1);
            // Drive 0 is 800 sectors, or 100 blocks of 8 sectors, smaller than the others, so a
            // group size computed from any other member comes out too large and fails the test.
            drive->nr_sects = sectors + (i == 0 ? 0 : 800);
            drive->zero_fill = zero_fill_last && i == count - 1;
            drive->flags = 1;
            drive->timeout_ms = 30000;
            // The record starts with flags 0 and timeout 1 while the live drive has 1 and 30000.
            // The difference is what lets a later check tell whether a record was really refreshed
            // from the live drive.
            store_.add_pd_config(drive->guid, luapi::PDT_NVME_PCI, 0, i, 1, 0, 0);
            out.push_back(drive);
        }
        return out;
    }

    LumraConfig store_;
    // Its address goes to the live drives and groups, so it is a fixture member and outlasts the
    // locals of a test body.
    lumra::IPCPage page_{};
};

// An ID of -1 asks the store to choose. With 0, 1 and 3 taken the first choice is 2, then 4 to 31
// follow, which fills the 32 possible IDs.
TEST_F(ConfigEditorsTest, NewDriveTakesTheLowestFreeIdUntilAllAreTaken) {
    for (int32_t id : {0, 1, 3}) {
        ASSERT_EQ(store_.add_pd_config("nqn.d" + std::to_string(id), luapi::PDT_NVME_PCI, 0, id,
                                       30000, 0, 0),
                  id);
    }
    EXPECT_EQ(store_.add_pd_config("nqn.new", luapi::PDT_SCSI, 0x100, -1, 1000, 77, 0), 2);
    for (int32_t id = 4; id < 32; ++id) {
        // The same GUID is added 28 times and gets a new ID each time: add_pd_config does not look
        // for an existing record by GUID.
        ASSERT_EQ(store_.add_pd_config("nqn.more", luapi::PDT_NVME_PCI, 0, -1, 1, 0, 0), id);
    }
    // Comparing the serialized message before and after shows that a refused add leaves no partial
    // record behind.
    const std::string before = store_.message().SerializeAsString();
    EXPECT_EQ(store_.add_pd_config("nqn.one-too-many", luapi::PDT_NVME_PCI, 0, -1, 1, 0, 0), -28);
    EXPECT_EQ(store_.message().SerializeAsString(), before);

    const luapi::PhysicalDriveConfig& drive = store_.message().pd_map_v3().at(2);
    EXPECT_EQ(drive.pd_id(), 2);
    EXPECT_EQ(drive.dg_id(), -1);
    EXPECT_EQ(drive.guid(), "nqn.new");
    EXPECT_EQ(drive.flags(), 0x100u);
    EXPECT_EQ(drive.rebuild_pos(), kAll);
    EXPECT_EQ(drive.pd_type(), luapi::PDT_SCSI);
    EXPECT_EQ(drive.timeout_ms(), 1000u);
    EXPECT_EQ(drive.restricted_nr_sects(), 77u);
    // The low six bits of a generated identifier tell the kind of object: 0 for a drive, 1 for a
    // group, 2 for a virtual drive. Passing 0 as the last argument asks for a generated one.
    EXPECT_EQ(drive.uuid() & 0x3F, 0u);
    EXPECT_NE(drive.uuid(), 0u);
}

// Adding under an ID that is already taken is not an error: the existing record is edited. The
// GUID is replaced, the slot noted earlier survives, and a nonzero identifier is stored as given.
TEST_F(ConfigEditorsTest, ReusedDriveIdKeepsTheOtherFieldsAndAGivenIdentifier) {
    ASSERT_EQ(store_.add_pd_config("nqn.old", luapi::PDT_NVME_PCI, 0, 5, 1, 0, 0), 5);
    auto live = test::scripted_member(&page_, 5, -1);
    live->slot_location = 0x01320801;  // segment 1, bus 0x32, device 8, function 1
    // The slot is split in the record: the top byte of 0x01320801 becomes the domain, 1, and the
    // low 24 bits become 0x320801.
    store_.update_pd_slot(*live);
    EXPECT_EQ(store_.add_pd_config("nqn.replacement", luapi::PDT_NVME_PCI, 4, 5, 2, 0, 0xABC0), 5);
    const luapi::PhysicalDriveConfig& drive = store_.message().pd_map_v3().at(5);
    EXPECT_EQ(drive.guid(), "nqn.replacement");
    EXPECT_EQ(drive.uuid(), 0xABC0u);
    EXPECT_EQ(drive.backup_slot_domain(), 1u);
    EXPECT_EQ(drive.backup_slot_bdf(), 0x320801u);

    // The preset text shows what happens to the output argument: it is overwritten when the drive
    // is found and left alone when the lookup fails.
    std::string guid = "unchanged";
    EXPECT_EQ(store_.pd_guid(5, guid), 0);
    EXPECT_EQ(guid, "nqn.replacement");
    guid = "unchanged";
    EXPECT_EQ(store_.pd_guid(6, guid), -2);
    EXPECT_EQ(guid, "unchanged");

    live->dg_id = 2;
    live->flags = 0x81;
    live->rebuild_pos = 4096;
    live->timeout_ms = 9000;
    // The record is edited in place, so the reference taken above sees the new values.
    store_.update_pd_config(*live);
    EXPECT_EQ(drive.dg_id(), 2);
    EXPECT_EQ(drive.flags(), 0x81u);
    EXPECT_EQ(drive.rebuild_pos(), 4096u);
    EXPECT_EQ(drive.timeout_ms(), 9000u);
    // Drive updates and removals never create a record, which the size check below confirms. Group
    // updates differ: update_dg_config adds a missing record.
    auto unknown = test::scripted_member(&page_, 9, -1);
    store_.update_pd_config(*unknown);  // no record: ignored
    store_.update_pd_slot(*unknown);
    store_.remove_pd_config(9);
    EXPECT_EQ(store_.message().pd_map_v3().size(), 1u);
    store_.remove_pd_config(5);
    EXPECT_TRUE(store_.message().pd_map_v3().empty());
}

// Keys are filed by GUID and range, and may be set before the drive has a record. Adding the drive
// then copies the key of range 0 into it; a key for range 1 alone is not carried over.
TEST_F(ConfigEditorsTest, NewDriveCarriesItsRangeZeroKeyInMemory) {
    ASSERT_EQ(store_.set_sed_key("nqn.sed", 0, "range-zero-key"), 0);
    ASSERT_EQ(store_.set_sed_key("nqn.other-ranges", 1, "range-one-key"), 0);
    ASSERT_EQ(store_.add_pd_config("nqn.sed", luapi::PDT_NVME_PCI, 0, -1, 1, 0, 0), 0);
    ASSERT_EQ(store_.add_pd_config("nqn.other-ranges", luapi::PDT_NVME_PCI, 0, -1, 1, 0, 0), 1);
    EXPECT_EQ(store_.message().pd_map_v3().at(0).sed_key(), "range-zero-key");
    EXPECT_EQ(store_.message().pd_map_v3().at(1).sed_key(), "");
}

// With 125,001 blocks per member, RAID0 of two and RAID5 of three both give 2 x 125,001 = 250,002,
// as does RAID6 of four. RAID10 of four gives 250,000, two blocks less than that product, so its
// size is also rounded down.
TEST_F(ConfigEditorsTest, GroupSizeFollowsModeAndSmallestMember) {
    struct Case {
        luapi::DriveGroupMode mode;
        int count;
        uint64_t blocks;
    };
    // 1,000,008 usable sectors: 125,001 blocks per member.
    const Case cases[] = {
        {luapi::DGM_RAID0, 2, 250002},  {luapi::DGM_RAID1, 2, 125001},
        {luapi::DGM_RAID10, 4, 250000}, {luapi::DGM_RAID5, 3, 250002},
        {luapi::DGM_RAID6, 4, 250002},
    };
    for (const Case& c : cases) {
        // Empties the store so that the records of the previous case do not linger; drives() then
        // writes fresh ones from ID 0 before add_dg_config runs.
        store_.message().Clear();
        const luapi::DriveGroupConfig& group =
            store_.add_dg_config(c.mode, luapi::DGIT_DEFAULT, drives(c.count, 1000008));
        EXPECT_EQ(group.block_num(), c.blocks) << luapi::DriveGroupMode_Name(c.mode);
        EXPECT_EQ(group.mode(), c.mode);
        EXPECT_EQ(group.rebuild_speed(), luapi::RBS_HIGH);
        ASSERT_EQ(group.physical_drives_map().size(), static_cast<size_t>(c.count));
        EXPECT_EQ(group.physical_drives_map().at(c.count - 1),
                  "test:" + std::to_string(c.count - 1));
    }
}

// 65538 is 65536 with the bit of value 2 added, and it goes together with sync_pos 0. RAID0 gets
// neither even with DGIT_DEFAULT, the same setting that makes RAID1 start a sync.
TEST_F(ConfigEditorsTest, GroupInitialisationFlagsAndIds) {
    struct Case {
        luapi::DriveGroupMode mode;
        luapi::DriveGroupInitType init;
        uint32_t flags;
        uint64_t sync_pos;
    };
    const Case cases[] = {
        {luapi::DGM_RAID1, luapi::DGIT_FORCE_CLEAN, 65536, kAll},
        {luapi::DGM_RAID1, luapi::DGIT_DEFAULT, 65538, 0},
        {luapi::DGM_RAID5, luapi::DGIT_BACKGROUND, 65538, 0},
        {luapi::DGM_RAID0, luapi::DGIT_DEFAULT, 65536, kAll},
    };
    int32_t expected_id = 0;
    // One set of drives serves all the groups, since add_dg_config does not refuse members that
    // another group record already names.
    const Drives members = drives(3, 800);
    for (const Case& c : cases) {
        const luapi::DriveGroupConfig& group = store_.add_dg_config(c.mode, c.init, members);
        EXPECT_EQ(group.dg_id(), expected_id++);
        EXPECT_EQ(group.flags(), c.flags) << expected_id;
        EXPECT_EQ(group.sync_pos(), c.sync_pos) << expected_id;
        EXPECT_EQ(group.init_type(), c.init);
        EXPECT_EQ(group.uuid() & 0x3F, 1u);
    }
    // Groups 0, 2 and 3 remain, so the gap at 1 is filled before 4 is used.
    store_.remove_dg_config(1);
    EXPECT_EQ(store_.add_dg_config(luapi::DGM_RAID1, luapi::DGIT_DEFAULT, members).dg_id(), 1);
}

TEST_F(ConfigEditorsTest, GroupMembersRecordsFollowTheLiveDrives) {
    const Drives members = drives(3, 8000, true);
    // The live drives join group 0 first, because their state is what add_dg_config writes into
    // the member records.
    for (const auto& drive : members) drive->assign_to_dg(0, false);
    const luapi::DriveGroupConfig& group =
        store_.add_dg_config(luapi::DGM_RAID5, luapi::DGIT_DEFAULT, members);
    // One zero-filling member out of three is enough to lower the speed from the RBS_HIGH seen in
    // groups without one.
    EXPECT_EQ(group.rebuild_speed(), luapi::RBS_LOW);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(store_.message().pd_map_v3().at(i).dg_id(), 0);
        EXPECT_EQ(store_.message().pd_map_v3().at(i).flags(), members[i]->flags);
        EXPECT_EQ(store_.message().pd_map_v3().at(i).timeout_ms(), 30000u);
    }

    // The live group, its members in another order, with its own state.
    auto live = LumraDriveGroup::create(
        0, luapi::DGM_RAID5, group.block_num(), {members[2], members[1], members[0]}, &page_,
        nullptr, luapi::DGF_DIRTY, 77, 4242, luapi::DGIT_DEFAULT, luapi::RBS_NORMAL);
    ASSERT_TRUE(live);
    members[1]->rebuild_pos = 64;
    live->resync_after_rebuild = true;
    // A group update also refreshes the records of its members, which is how the rebuild position
    // of drive 1 reaches the store below.
    store_.update_dg_config(*live);
    const luapi::DriveGroupConfig& updated = store_.message().dg_map().at(0);
    // Flags and sync position are compared with the live group instead of the arguments given to
    // create, so any adjustment made there is accepted.
    EXPECT_EQ(updated.flags(), live->flags);
    EXPECT_TRUE(updated.resync_after_rebuild()) << "the resync owed after the rebuild";
    EXPECT_EQ(updated.rebuild_speed(), luapi::RBS_NORMAL);
    EXPECT_EQ(updated.sync_pos(), live->sync_pos);
    // Member positions follow the live order. Position 1 holds the same drive in both orders and
    // would prove nothing.
    EXPECT_EQ(updated.physical_drives_map().at(0), "test:2");
    EXPECT_EQ(updated.physical_drives_map().at(2), "test:0");
    EXPECT_EQ(store_.message().pd_map_v3().at(1).rebuild_pos(), 64u);
    live->resync_after_rebuild = false;
    store_.update_dg_config(*live);
    EXPECT_FALSE(store_.message().dg_map().at(0).resync_after_rebuild()) << "once it has begun";

    // A group without a record gets one.
    store_.remove_dg_config(0);
    store_.update_dg_config(*live);
    EXPECT_EQ(store_.message().dg_map().at(0).physical_drives_map().size(), 3u);
}

TEST_F(ConfigEditorsTest, VirtualDriveTakesTheLowestFreeIdAndItsNames) {
    const Drives members = drives(2, 80000);
    for (const auto& drive : members) drive->assign_to_dg(0, false);
    store_.add_dg_config(luapi::DGM_RAID1, luapi::DGIT_FORCE_CLEAN, members);
    auto group = LumraDriveGroup::create(0, luapi::DGM_RAID1, 10000, members, &page_, nullptr,
                                         luapi::DGF_SKIP_HEAD_STRIPE, 77, ~uint64_t{0},
                                         luapi::DGIT_FORCE_CLEAN, luapi::RBS_HIGH);
    ASSERT_TRUE(group);
    // The caller chooses the offsets; the store only records them. Sizes 10, 20 and 30 are laid
    // end to end at base, base + 10 and base + 30.
    const uint64_t base = group->used_blocks;  // behind the group's head stripe
    ASSERT_NE(store_.add_vd_config(*group, base, 10), nullptr);
    ASSERT_NE(store_.add_vd_config(*group, base + 10, 20), nullptr);
    ASSERT_NE(store_.add_vd_config(*group, base + 30, 30), nullptr);
    store_.remove_vd_config(0, 1);
    store_.remove_vd_config(0, 7);  // missing: ignored
    store_.remove_vd_config(9, 0);

    const luapi::VirtualDriveConfig* vd = store_.add_vd_config(*group, base + 10, 20);
    ASSERT_NE(vd, nullptr);
    const std::string name = group->make_vd_name(1, 20);
    ASSERT_EQ(name.size(), 16u);
    EXPECT_EQ(vd->vd_id(), 1);
    EXPECT_EQ(vd->dg_id(), 0);
    EXPECT_EQ(vd->block_offset(), base + 10);
    EXPECT_EQ(vd->block_num(), 20u);
    EXPECT_EQ(vd->serial(), name);
    EXPECT_EQ(vd->model(), "SER0001");
    EXPECT_EQ(vd->fw_rev(), "0.01");
    EXPECT_EQ(vd->nqn(), "nqn.2021-01.org.lumra-sys:SER0001" + name);
    // The prefix up to the colon has 26 characters, the model 7 and the name 16, 49 in total.
    EXPECT_EQ(vd->nqn().size(), 26u + 7 + 16);
    EXPECT_EQ(vd->cache_dg_vd_id(), -1);
    EXPECT_EQ(vd->uuid() & 0x3F, 2u);
    EXPECT_TRUE(vd->name().empty() && vd->vender().empty() && vd->dev_path().empty());
    EXPECT_FALSE(vd->exported());

    // The stripe-cache link of the live VD 1, cached by VD 2.
    ASSERT_NE(group->create_vd(store_.message().dg_map().at(0).virtual_drives_map().at(0)),
              nullptr);
    ASSERT_NE(group->create_vd(store_.message().dg_map().at(0).virtual_drives_map().at(1)),
              nullptr);
    LumraVirtualDrive* cache =
        group->create_vd(store_.message().dg_map().at(0).virtual_drives_map().at(2));
    ASSERT_NE(cache, nullptr);
    LumraVirtualDrive& cached = group->vds.at(1);
    cached.cache_vd = cache;
    store_.update_vd_cache_link(cached);
    EXPECT_EQ(vd->cache_dg_vd_id(), 2);
    cached.cache_vd = nullptr;
    store_.update_vd_cache_link(cached);
    EXPECT_EQ(vd->cache_dg_vd_id(), -1);
    // The record takes the live drive's exported mark, whichever way it points.
    for (const bool exported : {true, false}) {
        cached.exported = exported;
        store_.update_vd_cache_link(cached);
        EXPECT_EQ(vd->exported(), exported);
    }
    // cached refers to an element of this container and must not be used from here on.
    group->vds.clear();
}

TEST_F(ConfigEditorsTest, LedAndSubscriptionSettings) {
    EXPECT_FALSE(store_.subscription_enabled());
    store_.set_subscription(true);
    EXPECT_TRUE(store_.subscription_enabled());
    store_.set_subscription(false);
    EXPECT_FALSE(store_.subscription_enabled());
    // Switching the subscription off keeps the sub-message, so a setting that was turned off can
    // be told from one never made.
    EXPECT_TRUE(store_.message().has_subscription_conf());

    luapi::LedConfig led;
    led.set_auto_import(true);
    store_.set_led_config(led);
    // Changing the local object after the call shows that the store kept a copy.
    led.set_auto_import(false);
    EXPECT_TRUE(store_.message().led_conf().auto_import());
}

}  // namespace
}  // namespace lumra
