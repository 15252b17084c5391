/*
 * Drives the hot-spare registry with scripted drives, following a spare from registration through
 * group removal, hot removal and a round trip through the configuration. The fixture's drive()
 * only creates a drive and lists it in the map that load() reads; a test registers it with
 * add_spare() or load(). Expectations look at both sides, the registry's answers and the flag on
 * the drive, because the two must agree. Captured debug lines show which spares a search looked
 * at, including those it turned down.
 */
#include "lumraserver/drives/hotspare_manager.h"

#include <gtest/gtest.h>

#include "lumraserver/drives/core_links.h"
#include "lumraserver/drives/drive_group_test_support.h"
#include "lumraserver/drives/drive_test_links.h"
#include "lumraserver/gpu/device/ipc_layout.h"
#include "lumraserver/platform/platform_test_support.h"

namespace lumra {
namespace {

using Guids = std::set<std::string>;

class HotspareManagerTest : public ::testing::Test {
  protected:
    // The size defaults to 1000 sectors, so a test that asks for 1000 sits exactly on the accepted
    // limit. GUIDs have the form "test:" plus the id, which later expectations spell out.
    std::shared_ptr<test::ScriptedMember> drive(int32_t pd_id, uint64_t sectors = 1000) {
        auto d = test::scripted_member(&page_, pd_id, -1);
        d->nr_sects = sectors;
        drives_[d->guid] = d;
        return d;
    }

    test::LogCapture log_;
    test::RecordingLinks links_;
    // Declared before the drive map and the registry, so it is destroyed after them: the drives
    // are created with a pointer to this page.
    IPCPage page_{};
    HotspareManager::DriveMap drives_;
    HotspareManager spares_;
};

TEST_F(HotspareManagerTest, SpareServingTwoGroupsStaysUntilBothAreGone) {
    auto d = drive(1);
    spares_.add_spare(d, {0, 1});
    EXPECT_TRUE(d->flags & kPdfHotspare);
    std::set<int32_t> groups;
    ASSERT_EQ(spares_.get_spare_dgs(d->guid, groups), 0);
    EXPECT_EQ(groups, (std::set<int32_t>{0, 1}));

    // The spare's group set shrinks from {0, 1} to {1}; as it is not empty, the drive keeps its
    // flag and its registration.
    spares_.remove_dg(0);
    EXPECT_TRUE(d->flags & kPdfHotspare);
    ASSERT_EQ(spares_.get_spare_dgs(d->guid, groups), 0);
    EXPECT_EQ(groups, std::set<int32_t>{1});
    Guids found;
    EXPECT_EQ(spares_.find_candidates(0, 1, found), -2) << "group 0 has no entry any more";

    // Now the set becomes empty, which releases the drive and drops it from the registry.
    spares_.remove_dg(1);
    EXPECT_FALSE(d->flags & kPdfHotspare);
    EXPECT_EQ(spares_.get_spare_dgs(d->guid, groups), -2);
    EXPECT_TRUE(spares_.spares().empty());
    spares_.remove_dg(1);  // unknown now: nothing happens
}

TEST_F(HotspareManagerTest, OwnSparesComeBeforeGlobalOnes) {
    auto global = drive(1, 5000);
    auto own_small = drive(2, 100);
    spares_.add_spare(global, {HotspareManager::kAnyGroup});
    Guids found;
    // Group 2 has no list yet, so the search goes to the list under kAnyGroup.
    ASSERT_EQ(spares_.find_candidates(2, 1000, found), 0);
    EXPECT_EQ(found, Guids{global->guid});

    // Group 2 gets a spare of its own that is too small: the global one is not used instead.
    spares_.add_spare(own_small, {2});
    // The choice between own and global list depends on the state of the own spares, not on their
    // size. The 100-sector spare is good, so the own list is used, and the size filter then leaves
    // nothing.
    EXPECT_EQ(spares_.find_candidates(2, 1000, found), -2);
    ASSERT_EQ(spares_.find_candidates(3, 1000, found), 0);
    EXPECT_EQ(found, Guids{global->guid});

    // Once the group's list is empty again the global spares serve it.
    spares_.remove_spare(own_small->guid);
    // Removing the spare leaves an empty set behind for group 2. No spare in it is present, so the
    // next search falls back to the global list.
    EXPECT_FALSE(own_small->flags & kPdfHotspare);
    ASSERT_EQ(spares_.find_candidates(2, 1000, found), 0);
    EXPECT_EQ(found, Guids{global->guid});
}

TEST_F(HotspareManagerTest, OnlyFlaggedGoodSparesAreOffered) {
    auto cleared = drive(1);
    auto missing = drive(2);
    auto good = drive(3);
    spares_.add_spare(cleared, {0});
    spares_.add_spare(missing, {0});
    spares_.add_spare(good, {0});
    // Cleared behind the registry's back, so the drive stays listed for group 0 and only the flag
    // test in the search can reject it.
    cleared->flags &= ~uint32_t(kPdfHotspare);
    missing->hot_removed();
    Guids found;
    ASSERT_EQ(spares_.find_candidates(0, 1000, found), 0);
    EXPECT_EQ(found, Guids{good->guid});
    // The line is logged before the filter. It shows a good state and sufficient size for drive 1,
    // so the missing flag alone kept it out.
    EXPECT_TRUE(log_.has("debug hotspare test:1: state unconfigured good sects 1000 required 1000"))
        << log_.text();
    EXPECT_TRUE(log_.has("debug hotspare test:2: state missing sects 1000 required 1000"));
}

// A group whose own spares are all out of their bays (or failed) is served by the global
// spares, as a group without own spares is; a good own spare still comes first.
TEST_F(HotspareManagerTest, AGroupWhoseOwnSparesAreGoneFallsBackToTheGlobalOnes) {
    auto own = drive(1);
    auto global = drive(2);
    spares_.add_spare(own, {0});
    spares_.add_spare(global, {HotspareManager::kAnyGroup});
    Guids found;
    ASSERT_EQ(spares_.find_candidates(0, 1000, found), 0);
    EXPECT_EQ(found, Guids{own->guid});
    // The pulled drive stays registered; only its state changes what the search picks.
    own->hot_removed();
    ASSERT_EQ(spares_.find_candidates(0, 1000, found), 0);
    EXPECT_EQ(found, Guids{global->guid});
    global->hot_removed();
    // The global list is still found, but its one drive is missing too, so the result is empty and
    // the search returns -2.
    EXPECT_EQ(spares_.find_candidates(0, 1000, found), -2);
}

TEST_F(HotspareManagerTest, ReRegisteringReplacesTheGroupSet) {
    auto d = drive(1);
    spares_.add_spare(d, {0, 1});
    // The second call takes the drive out of the lists of groups 0 and 1 before adding it to group
    // 2; without that step group 0 would still be offered it.
    spares_.add_spare(d, {2});
    Guids found;
    EXPECT_EQ(spares_.find_candidates(0, 1, found), -2);
    EXPECT_EQ(spares_.find_candidates(2, 1, found), 0);
}

TEST_F(HotspareManagerTest, SaveAndLoadThroughTheConfiguration) {
    luapi::LumraConfig config;
    // The link refers to the local configuration, so it is reset at the end of the test, before
    // that object is destroyed.
    drive_core_links().config = [&] { return &config; };
    auto a = drive(1), b = drive(2), c = drive(3);
    spares_.add_spare(c, {1});
    spares_.add_spare(a, {1});
    spares_.add_spare(b, {HotspareManager::kAnyGroup});
    (*config.mutable_hotspares())[3].add_pd_guids("stale");
    // Saving clears the stored map first, so the entry for group 3 disappears and only groups -1
    // and 1 remain.
    spares_.save();
    ASSERT_EQ(config.hotspares().size(), 2u);
    EXPECT_EQ(config.hotspares().at(-1).pd_guids_size(), 1);
    EXPECT_EQ(config.hotspares().at(-1).pd_guids(0), "test:2");
    ASSERT_EQ(config.hotspares().at(1).pd_guids_size(), 2);
    // Drive 3 was registered before drive 1, but the GUIDs are kept in a sorted set and are saved
    // in that order.
    EXPECT_EQ(config.hotspares().at(1).pd_guids(0), "test:1");
    EXPECT_EQ(config.hotspares().at(1).pd_guids(1), "test:3");

    // A fresh registry from the stored map; a GUID without a drive is left out.
    (*config.mutable_hotspares())[1].add_pd_guids("test:9");
    // Clears what the first registry set, so that the flags seen afterwards can only come from
    // load().
    for (auto& [guid, d] : drives_) {
        d->flags &= ~uint32_t(kPdfHotspare);
        d->update_state(0);
    }
    HotspareManager loaded;
    loaded.load(drives_);
    EXPECT_EQ(loaded.spares().size(), 3u);
    EXPECT_TRUE(a->flags & kPdfHotspare);
    EXPECT_TRUE(b->flags & kPdfHotspare);
    std::set<int32_t> groups;
    EXPECT_EQ(loaded.get_spare_dgs("test:9", groups), -2);
    ASSERT_EQ(loaded.get_spare_dgs("test:2", groups), 0);
    EXPECT_EQ(groups, std::set<int32_t>{-1});
    // The GUID is logged before the drive lookup, so an entry without a drive still leaves a
    // trace.
    EXPECT_TRUE(log_.has("debug hotpare for dg 1: test:9"));
    drive_core_links().config = nullptr;
}

TEST_F(HotspareManagerTest, LoadClearsASpareFlagTheRegistryDoesNotHold) {
    luapi::LumraConfig config;
    auto listed = drive(1), stale = drive(2);
    (*config.mutable_hotspares())[0].add_pd_guids(listed->guid);
    // Sets the flag without a registry entry, as a drive record can carry it. The last pass of
    // load() has to clear it.
    stale->flags |= kPdfHotspare;
    spares_.load(drives_, config);
    EXPECT_TRUE(listed->flags & kPdfHotspare);
    EXPECT_FALSE(stale->flags & kPdfHotspare);
    EXPECT_EQ(spares_.spares().count(stale->guid), 0u);
}

}  // namespace
}  // namespace lumra
