// Virtual drives inside their group: placement, accounting, names, and the start and resume
// rules that need no driver.
#include "lumraserver/drives/virtual_drive.h"

#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

#include "lumraserver/drives/drive_group.h"
#include "lumraserver/drives/drive_group_test_support.h"
#include "lumraserver/drives/drive_test_links.h"
#include "lumraserver/drives/drive_text.h"
#include "lumraserver/gpu/device/ipc_layout.h"
#include "lumraserver/platform/platform_test_support.h"

namespace lumra {
namespace {

constexpr uint64_t kAllOnes = ~uint64_t{0};

// Builds a record that meets the name limits, so a test can spoil or place one thing at a time.
// The id ends the NQN and the serial and shifts the uuid, which keeps two drives of one group
// distinct.
luapi::VirtualDriveConfig vd_record(int32_t vd_id, uint64_t offset, uint64_t blocks) {
    luapi::VirtualDriveConfig r;
    r.set_vd_id(vd_id);
    r.set_block_offset(offset);
    r.set_block_num(blocks);
    r.set_nqn("nqn.2026-01.org.example.lumra:SER0001" + std::to_string(vd_id));
    r.set_model("SER0001");
    r.set_serial("00000000000000F" + std::to_string(vd_id));
    r.set_fw_rev("0.01");
    r.set_uuid(900 + vd_id);
    return r;
}

// Fixture whose group() builds a 10000-block group over scripted members. The tests hold the
// groups as locals, so page_, whose address each group receives, outlives them.
class VirtualDriveTest : public ::testing::Test {
  protected:
    std::shared_ptr<LumraDriveGroup> group(uint32_t mode, int n, uint32_t flags = 0,
                                           int32_t dg_id = 0) {
        std::vector<std::shared_ptr<test::ScriptedMember>> mine;
        for (int i = 0; i < n; ++i) {
            // Numbering uses the count over all groups built so far, so indexes run on from group
            // to group: after a three-member group the next one starts at members_[3].
            mine.push_back(test::scripted_member(&page_, int32_t(members_.size()), dg_id));
            members_.push_back(mine.back());
        }
        return LumraDriveGroup::create(dg_id, mode, 10000, test::as_members(mine), &page_, nullptr,
                                       flags, 5, kAllOnes, luapi::DGIT_DEFAULT, luapi::RBS_HIGH);
    }

    test::LogCapture log_;
    test::RecordingLinks links_;
    IPCPage page_{};
    std::vector<std::shared_ptr<test::ScriptedMember>> members_;
};

// With four members a RAID5 stripe carries three data blocks, so skipping the head stripe leaves 3
// blocks used before any drive exists. Each drive then has to begin at used_blocks: VD0 covers 3
// to 1002 and VD1 covers 1003 to 1502.
TEST_F(VirtualDriveTest, DrivesAreLaidBackToBackAndRemovedLastFirst) {
    auto g = group(luapi::DGM_RAID5, 4, luapi::DGF_SKIP_HEAD_STRIPE);
    ASSERT_EQ(g->used_blocks, 3u);
    LumraVirtualDrive* vd0 = g->create_vd(vd_record(0, 3, 1000));
    ASSERT_NE(vd0, nullptr);
    EXPECT_EQ(vd0->kernel_index, 0u);
    EXPECT_EQ(vd0->group, g.get());
    EXPECT_FALSE(vd0->running);
    LumraVirtualDrive* vd1 = g->create_vd(vd_record(1, 1003, 500));
    ASSERT_NE(vd1, nullptr);
    EXPECT_EQ(g->used_blocks, 1503u);
    EXPECT_EQ(g->free_blocks, 10000u - 1503);
    EXPECT_EQ(g->max_vd_id, 1);
    EXPECT_TRUE(log_.has("info VD1: offb 1003 lenb 500"));
    EXPECT_TRUE(log_.has("info DG0: Create VD1 end, DG0 free: 8497 blocks, 34803712 bytes"));

    // The lookups probe the edges of the ranges, whose ends are exclusive: 1002 still belongs to
    // VD0, 1003 is already VD1's, and 1503 belongs to no drive.
    EXPECT_EQ(g->find_vd_by_block(2), nullptr) << "the reserved head stripe";
    EXPECT_EQ(g->find_vd_by_block(3), vd0);
    EXPECT_EQ(g->find_vd_by_block(1002), vd0);
    EXPECT_EQ(g->find_vd_by_block(1003), vd1);
    EXPECT_EQ(g->find_vd_by_block(1503), nullptr);

    EXPECT_EQ(g->delete_vd(7), -1);
    EXPECT_TRUE(log_.has("error DG0: Can not remove nonexistent VD7"));
    // Deleting the last drive moves used_blocks back to that drive's offset, 1003. Drives live by
    // value in the group's map, so vd1 must not be used after this call.
    EXPECT_EQ(g->delete_vd(1), 0);
    EXPECT_EQ(g->used_blocks, 1003u);
    EXPECT_EQ(g->max_vd_id, 0);
    EXPECT_TRUE(log_.has("info DG0: Delete VD1 end, DG free = " +
                         std::to_string((10000 - 1003) * 4096ull) + " bytes"));
    EXPECT_NE(g->create_vd(vd_record(1, 1003, 20)), nullptr) << "the next drive starts there";
}

// Each case spoils one field of an otherwise acceptable VD1 record, then checks that the refusal
// left the drive count and the block accounting untouched.
TEST_F(VirtualDriveTest, MalformedRecordsAreRefusedWithoutChange) {
    auto g = group(luapi::DGM_RAID1, 2);
    ASSERT_NE(g->create_vd(vd_record(0, 0, 100)), nullptr);
    struct Case {
        const char* name;
        luapi::VirtualDriveConfig record;
        const char* line;
    };
    std::vector<Case> cases;
    // Starts from a record that fits right behind VD0 (blocks 0 to 99), so the changed field is
    // the only possible cause of a refusal.
    auto with = [](auto change) {
        luapi::VirtualDriveConfig r = vd_record(1, 100, 50);
        change(r);
        return r;
    };
    const char* names = "error create_vd: Invalid nvme name size";
    // The name cases sit just outside the accepted lengths: 1 to 222 characters for the NQN and at
    // most 40, 20 and 8 for model, serial and firmware.
    cases.push_back({"nqn_223", with([](auto& r) { r.set_nqn(std::string(223, 'n')); }), names});
    cases.push_back({"nqn_empty", with([](auto& r) { r.set_nqn(""); }), names});
    cases.push_back({"model_empty", with([](auto& r) { r.set_model(""); }), names});
    cases.push_back({"model_41", with([](auto& r) { r.set_model(std::string(41, 'm')); }), names});
    cases.push_back(
        {"serial_21", with([](auto& r) { r.set_serial(std::string(21, '1')); }), names});
    cases.push_back({"fw_9", with([](auto& r) { r.set_fw_rev("123456789"); }), names});
    cases.push_back({"gap", with([](auto& r) { r.set_block_offset(101); }),
                     "error DG0: VD1 block offset 101 != 100"});
    // A null line means that only the refusal is checked, not the log text.
    cases.push_back({"duplicate_id", with([](auto& r) { r.set_vd_id(0); }), nullptr});
    // Offset 100 plus 9901 blocks ends at 10001, one block past the group's 10000.
    cases.push_back({"beyond_the_group", with([](auto& r) { r.set_block_num(9901); }), nullptr});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Six cases expect the same name-size line, so without clearing, an earlier case's line
        // would satisfy a later check.
        log_.clear();
        EXPECT_EQ(g->create_vd(c.record), nullptr);
        if (c.line) {
            EXPECT_TRUE(log_.has(c.line)) << log_.text();
        }
        EXPECT_EQ(g->vds.size(), 1u);
        EXPECT_EQ(g->used_blocks, 100u);
        EXPECT_EQ(g->free_blocks, 9900u);
    }
    // Counterpart at the limits: every name has its greatest accepted length, and 100 + 9900 fills
    // the group to its last block. It also shows that the refusals did not block VD1's id or
    // offset.
    luapi::VirtualDriveConfig longest = vd_record(1, 100, 9900);
    longest.set_nqn(std::string(222, 'n'));
    longest.set_model(std::string(40, 'm'));
    longest.set_serial(std::string(20, '1'));
    longest.set_fw_rev("12345678");
    EXPECT_NE(g->create_vd(longest), nullptr);
}

TEST_F(VirtualDriveTest, SizesAlignToWholeStripes) {
    auto g = group(luapi::DGM_RAID5, 5);
    // Five RAID5 members give four data blocks, or 16384 bytes, per stripe. 1000000 bytes need
    // 61.04 stripes, so they round up to 62, which is 248 blocks or 1015808 bytes.
    EXPECT_EQ(g->align_vd_size(1000000), 248u);
    EXPECT_TRUE(log_.has("info Align VD size from 1000000 bytes to 1015808 bytes"));
    log_.clear();
    // Ten whole stripes are already aligned, so the size stays at 40 blocks and nothing is logged.
    EXPECT_EQ(g->align_vd_size(16384 * 10), 40u);
    EXPECT_EQ(log_.text(), "");
    auto mirror = group(luapi::DGM_RAID1, 2, 0, 1);
    EXPECT_EQ(mirror->align_vd_size(1), 1u);
}

// The parts are joined without separators, so the text ends in member GUID "test:3", drive id "3"
// and size "4096". Reordering members or changing the text form of a part would change the name.
TEST_F(VirtualDriveTest, NameIsTheHashOfModeMembersIdAndSize) {
    auto g = group(luapi::DGM_RAID6, 4);
    // FNV-1a written out here on its own, over "5" + the member GUIDs + "3" + "4096".
    std::string text =
        "5test:0test:1test:2test:33"
        "4096";
    uint64_t h = 0xcbf29ce484222325ull;
    // Xor before multiply is what makes this the 1a variant. The unsigned char keeps a byte from
    // being sign-extended into the 64-bit hash.
    for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ull;
    char want[17];
    // Zero padding keeps the name at 16 uppercase digits even for a small hash; the buffer's 17th
    // byte holds the terminator.
    std::snprintf(want, sizeof want, "%016llX", static_cast<unsigned long long>(h));
    EXPECT_EQ(g->make_vd_name(3, 4096), want);
    EXPECT_EQ(g->make_vd_name(3, 4096).size(), 16u);
    EXPECT_NE(g->make_vd_name(3, 4097), want);
}

// A skipped start or resume returns 0 just like a successful one, so callers have to read running
// to learn whether the drive was started.
TEST_F(VirtualDriveTest, StartAndResumeWaitForAnActiveGroupAndZeroInit) {
    auto failed = group(luapi::DGM_RAID0, 2);
    // RAID0 has no redundancy, so losing one member takes the whole group offline. prepare_launch
    // runs after the removal so that the state reflects it.
    members_[0]->hot_removed();
    failed->prepare_launch();
    ASSERT_FALSE(dg_state_active(int32_t(failed->state)));
    LumraVirtualDrive* vd = failed->create_vd(vd_record(0, 0, 10));
    ASSERT_NE(vd, nullptr);
    EXPECT_EQ(vd->start(), 0);  // no driver handle: nothing may be sent
    EXPECT_FALSE(vd->running);
    EXPECT_TRUE(log_.has("warning DG0: Cannot start VD0 in state offline")) << log_.text();

    auto zeroing = group(luapi::DGM_RAID5, 3, luapi::DGF_INIT, 1);
    zeroing->flags |= luapi::DGF_ZERO_INIT;
    LumraVirtualDrive* z = zeroing->create_vd(vd_record(0, 0, 10));
    EXPECT_EQ(z->start(), 0);
    EXPECT_FALSE(z->running);
    EXPECT_TRUE(log_.has("info DG1: Skip start VD0 in state init(ZERO)")) << log_.text();
    z->running = true;  // as if started before the zeroing began
    EXPECT_EQ(z->resume(), 0);
    EXPECT_TRUE(log_.has("info DG1: Skip resume VD0 in state init(ZERO)")) << log_.text();
}

TEST_F(VirtualDriveTest, DisplayPathAndStateFollowTheCacheRelation) {
    auto a = group(luapi::DGM_RAID5, 3, 0, 0);
    auto b = group(luapi::DGM_RAID1, 2, 0, 1);
    LumraVirtualDrive* user = a->create_vd(vd_record(2, 0, 10));
    LumraVirtualDrive* cache = b->create_vd(vd_record(0, 0, 10));
    user->devpath = "\\\\.\\PHYSICALDRIVE3";
    EXPECT_EQ(user->display_path(true), "\\\\.\\PHYSICALDRIVE3");
    // Both directions of the relation are set: the cache drive is labelled through cached_vd,
    // while the user drive's path and state depend on cache_vd.
    user->cache_vd = cache;
    cache->cached_vd = user;
    EXPECT_EQ(cache->display_path(true), "= Stripe Cache =");
    // The stored devpath is hidden while a cache is attached but not yet active; once running and
    // cache_active are set, the mapper path built from group 0 and drive 2 takes its place.
    EXPECT_EQ(user->display_path(true), "");
    user->running = user->cache_active = true;
    EXPECT_EQ(user->display_path(false), "/dev/mapper/dg0vd2");

    EXPECT_EQ(user->state(), uint32_t(luapi::DGS_OPTIMAL));
    // Group a keeps all its members, so the degraded state reported for its drive can only come
    // from the cache drive's group.
    members_[3]->hot_removed();  // a member of the cache's group
    b->prepare_launch();
    EXPECT_EQ(user->state(), uint32_t(luapi::DGS_DEGRADED));
}

}  // namespace
}  // namespace lumra
