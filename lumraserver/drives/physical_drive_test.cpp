// The state machine, markers and the disable/reset frame of the drive model, on a drive kind
// of the test whose device operations are scripted.
#include <deque>

#include <gtest/gtest.h>
#include <lumraapi_private.pb.h>

#include "drive_test_links.h"
#include "lumraserver/gpu/device/ipc_layout.h"
#include "lumraserver/platform/platform_test_support.h"
#include "physical_drive.h"

namespace {

// Each scripted queue holds the return codes for successive device calls, front first, and an
// exhausted queue answers 0. A test therefore only lists the failures it wants, then reads the
// counters to learn how often the base class tried. The remaining operations succeed without doing
// anything.
class ScriptedDrive : public LumraPhysicalDrive {
  public:
    ScriptedDrive(lumra::IPCPage* page, const luapi::PhysicalDriveConfig& config)
        : LumraPhysicalDrive(nullptr, nullptr, nullptr, nullptr, page, config) {}

    bool needs_zero_fill() const override { return false; }
    void update_led() override { update_bay_led(); }
    int reset_device() override { return next(reset_results, resets); }
    int disable_device() override { return next(disable_results, disables); }
    int dealloc() override { return 0; }
    int get_vwc(bool& enabled) override {
        enabled = false;
        return 0;
    }
    int set_vwc(bool enabled) override {
        vwc_sets.push_back(enabled);
        return 0;
    }
    int internal_io(InternalIoRequest&) override { return 0; }
    // update_state answers with positive codes for changes, so any non-negative result is folded
    // into 0 for callers that expect a plain success code.
    int hot_plugged() override { return update_state(1) >= 0 ? 0 : -1; }
    // The count shows that a failed reset went through removal. Hint -1 is what turns the state
    // into missing.
    int hot_removed() override {
        ++removals;
        update_state(-1);
        return 0;
    }

    std::deque<int> reset_results, disable_results;
    int resets = 0, disables = 0, removals = 0;
    std::vector<bool> vwc_sets;

  private:
    // The call is counted before the queue is looked at, so unscripted calls count too. With {-16,
    // -16, 0} the first two calls return -16, and the third and all later ones return 0.
    static int next(std::deque<int>& results, int& calls) {
        ++calls;
        if (results.empty()) return 0;
        const int rc = results.front();
        results.pop_front();
        return rc;
    }
};

class DriveModelTest : public ::testing::Test {
  protected:
    // The drive comes back with its state still unknown, because nothing here calls update_state;
    // tests that need a derived state must do that first. The default instance 2 selects the slot
    // of page_ that the assertions read.
    std::unique_ptr<ScriptedDrive> drive(uint32_t flags, int32_t instance = 2) {
        luapi::PhysicalDriveConfig config;
        config.set_pd_id(5);
        config.set_guid("test:5");
        config.set_flags(flags);
        config.set_pd_type(luapi::PDT_SCSI);
        auto d = std::make_unique<ScriptedDrive>(&page_, config);
        d->instance = instance;
        return d;
    }

    lumra::test::LogCapture log_;
    lumra::test::RecordingLinks links_;
    // Zeroed for each test and shared by all drives of that test. Drives write into it, and they
    // are locals of the test bodies, so they are gone before the page is.
    lumra::IPCPage page_{};
};

TEST_F(DriveModelTest, FlagsDeriveTheStateFirstMatchWins) {
    struct Case {
        uint32_t flags;
        uint32_t state;
    } cases[] = {
        {kPdfDisabled | kPdfUsed, kPdsOffline},
        {kPdfUsed | kPdfError | kPdfDegraded, kPdsFailed},
        {kPdfUsed | kPdfDegraded, kPdsRebuild},
        {kPdfUsed | kPdfVwcOff | kPdfHotspare | kPdfLocating, kPdsOnline},
        {kPdfError, kPdsUnconfiguredBad},
        {kPdfDegraded, kPdsUnconfiguredGood},
        {0, kPdsUnconfiguredGood},
    };
    // The rows pair flags that compete: disabled beats used, error beats degraded, and degraded
    // turns a used drive into rebuild but leaves an unused one unconfigured good. Hotspare,
    // locating and cache-off do not affect the outcome. A new drive per row makes each derivation
    // start from unknown.
    for (const Case& c : cases) {
        auto d = drive(c.flags);
        d->update_state(0);
        EXPECT_EQ(d->state, c.state) << c.flags;
        EXPECT_EQ(page_.pd_state[2], c.state) << "published to the GPU by instance";
    }
}

TEST_F(DriveModelTest, ResultsEventsAndNoticesOfStateChanges) {
    auto d = drive(0);
    EXPECT_EQ(d->update_state(0), 1) << "unknown to unconfigured good";
    // Joining a group sets the used flag and derives the state in one call, so the result is that
    // of the change from unconfigured good to online.
    EXPECT_EQ(d->assign_to_dg(1, false), 2);
    EXPECT_EQ(d->state, kPdsOnline);
    EXPECT_EQ(d->update_state(0), 0);
    EXPECT_EQ(d->assign_to_dg(1, true), 1) << "online to rebuild";
    EXPECT_EQ(d->rebuild_pos, 0u);
    EXPECT_EQ(d->update_state(-1), 3);
    EXPECT_EQ(d->state, kPdsMissing);
    EXPECT_EQ(d->update_state(0), 0) << "missing is sticky";
    // The flags still say used and degraded from the second assign_to_dg, so leaving missing leads
    // to rebuild and not to online.
    EXPECT_EQ(d->update_state(1), 2) << "hint 1 derives from the flags again";
    EXPECT_EQ(d->state, kPdsRebuild);

    // Seven calls derive a state above: five return non-zero and two return 0. Events and LED
    // requests follow the five changes, while notices follow all seven calls. Index 1 is the step
    // to online and index 3 the step from rebuild to missing.
    ASSERT_EQ(links_.events->events.size(), 5u) << "no event for the calls without change";
    EXPECT_EQ(links_.events->events[1].code, 10004);
    EXPECT_EQ(links_.events->events[1].keys, (std::map<std::string, std::string>{
                                                 {"pd_id", "5"}, {"st_old", "unconfigured good"}}));
    EXPECT_EQ(links_.events->events[3].code, 10003);
    EXPECT_EQ(links_.events->events[3].keys.at("st_old"), "rebuild");
    EXPECT_EQ(links_.notices->marks.size(), 7u) << "every call marks LUMRA_PD changed";
    EXPECT_EQ(links_.leds->requests.size(), 5u);
    EXPECT_TRUE(log_.has("debug PD5: rebuild pos 0"));
}

TEST_F(DriveModelTest, MarkersAndTheirRefusals) {
    auto d = drive(0);
    // Assigned as a healthy member, so the drive starts online and the rebuild seen further down
    // comes from the bad marker alone.
    d->assign_to_dg(0, false);
    EXPECT_EQ(d->apply_marker(kPdmBad), 3);
    EXPECT_EQ(d->state, kPdsFailed);
    // Repeating a marker that already holds is refused with -1 and not treated as a silent
    // success. The same goes for offline and online below.
    EXPECT_EQ(d->apply_marker(kPdmBad), -1);
    EXPECT_EQ(d->apply_marker(kPdmGood), 2);
    EXPECT_EQ(d->state, kPdsRebuild) << "a degraded member rebuilds after good";
    EXPECT_EQ(d->rebuild_pos, 0u);
    EXPECT_EQ(d->apply_marker(kPdmOffline), 3);
    EXPECT_EQ(d->apply_marker(kPdmOffline), -1);
    EXPECT_EQ(d->state, kPdsOffline);
    EXPECT_EQ(d->apply_marker(kPdmOnline), 2);
    EXPECT_EQ(d->apply_marker(kPdmOnline), -1);
    // An unknown marker gets -2, which keeps it apart from the -1 of a known marker that does not
    // fit the drive's present condition.
    EXPECT_EQ(d->apply_marker(7), -2);
    // The error was already cleared by the earlier good marker, so there is nothing left to clear
    // and the request is refused.
    EXPECT_EQ(d->apply_marker(kPdmGood), -1);
}

TEST_F(DriveModelTest, RebuildBookkeeping) {
    auto d = drive(0);
    // No state has been derived yet, so the drive is not rebuilding: the position is refused with
    // an error and stays 0.
    d->update_rebuild_progress(100);
    EXPECT_TRUE(log_.has("error Update rebuild progress on PD state: unknown"));
    EXPECT_EQ(d->rebuild_pos, 0u);
    d->assign_to_dg(2, true);
    // An accepted position goes both to the drive and to the page slot of its instance, where the
    // GPU side reads it.
    d->update_rebuild_progress(4096);
    EXPECT_EQ(page_.rebuild_pos[2], 4096u);
    d->rebuild_done();
    EXPECT_EQ(d->state, kPdsOnline);
    EXPECT_EQ(d->rebuild_pos, kRebuildDone);
    EXPECT_EQ(page_.rebuild_pos[2], kRebuildDone);
    EXPECT_TRUE(d->degrade_if_inactive());

    // Instance 3 keeps the spare away from slot 2. Being unconfigured good it is not active, so
    // the call returns false and leaves the degraded flag set, whereas the online drive above
    // returned true.
    auto spare = drive(0, 3);
    spare->update_state(0);
    EXPECT_FALSE(spare->degrade_if_inactive());
    EXPECT_TRUE(spare->flags & kPdfDegraded);
}

// The end of a pass of several members, one of which failed after the pass had written its last
// row (given up by the engine before the worker looked), leaves that one to be rebuilt: it
// missed the writes after it failed, and marked good again it rebuilds from the first row
// instead of coming back online.
TEST_F(DriveModelTest, AMemberThatFailedIsNotTakenForRebuiltAtThePassEnd) {
    auto d = drive(0);
    d->assign_to_dg(2, true);
    // Moves the position off 0 first, so that the zeros checked at the end prove a restart and not
    // a value that was never written.
    d->update_rebuild_progress(4096);
    ASSERT_EQ(d->apply_marker(kPdmBad), 3);
    d->rebuild_done();
    EXPECT_EQ(d->state, kPdsFailed);
    EXPECT_TRUE(d->flags & kPdfDegraded);
    EXPECT_TRUE(log_.has("error Rebuild done on PD state: failed")) << log_.text();
    EXPECT_EQ(d->apply_marker(kPdmGood), 2);
    EXPECT_EQ(d->state, kPdsRebuild);
    EXPECT_EQ(d->rebuild_pos, 0u);
    EXPECT_EQ(page_.rebuild_pos[2], 0u);
}

TEST_F(DriveModelTest, DisableRetriesBusyTwiceThenSucceeds) {
    auto d = drive(kPdfVwcOff);
    d->update_state(0);
    // Two busy answers and then success make three calls, the most that disable and reset are seen
    // to make. The cache flag on this drive adds one set_vwc(false), not one per attempt.
    d->disable_results = {-16, -16, 0};
    EXPECT_EQ(d->disable(), 0);
    EXPECT_EQ(d->disables, 3);
    EXPECT_EQ(d->vwc_sets, std::vector<bool>{false}) << "the cache is switched off again";
    EXPECT_TRUE(log_.has("debug Disable PD5 done"));
}

TEST_F(DriveModelTest, ResetGivesUpAfterThreeCallsAndRemovesTheDrive) {
    auto d = drive(0);
    d->update_state(0);
    // The fourth entry would succeed if it were reached, so a result of -16 with three calls shows
    // that the limit, not the script, ended the attempts.
    d->reset_results = {-16, -16, -16, 0};
    EXPECT_EQ(d->reset(), -16);
    EXPECT_EQ(d->resets, 3);
    EXPECT_EQ(d->removals, 1);
    EXPECT_EQ(d->state, kPdsMissing);
    EXPECT_TRUE(log_.has("error Failed to reset PD5: -16"));

    // The missing state is checked before any device call: both operations report 0, and the
    // counters stay at 3 resets and 0 disables.
    EXPECT_EQ(d->reset(), 0) << "a missing drive is not reset";
    EXPECT_EQ(d->disable(), 0);
    EXPECT_EQ(d->resets, 3);
    EXPECT_EQ(d->disables, 0);
    EXPECT_TRUE(log_.has("debug Cannot reset missing PD"));
    EXPECT_TRUE(log_.has("debug Cannot disable missing PD"));
}

TEST_F(DriveModelTest, ConstructionDropsForwardingOfOtherKindsAndLocatingLightsLocate) {
    auto d = drive(kPdfDblfwd | kPdfLocating | kPdfHotspare);
    // Checked before update_state, so it is the constructor that drops the flag; the config of
    // this fixture names a SCSI drive.
    EXPECT_FALSE(d->flags & kPdfDblfwd);
    d->update_state(0);
    // One state change gives one LED request, and locating decides its kind even though the
    // hotspare flag is set as well.
    ASSERT_EQ(links_.leds->requests.size(), 1u);
    EXPECT_EQ(links_.leds->requests[0].first, "locate");
    const PdLedInfo info = d->led_info();
    EXPECT_TRUE(info.hotspare);
    EXPECT_TRUE(info.locating);
    EXPECT_EQ(info.slot_location, kUnknownSlotLocation);
    EXPECT_EQ(info.controller_location, kUnknownLocation);
}

TEST_F(DriveModelTest, NoInstanceNoPublication) {
    // A sentinel no state derivation here produces. It must survive both instance -1 and instance
    // 40, which shows that neither is clamped or wrapped onto slot 0.
    page_.pd_state[0] = 77;
    auto d = drive(0, -1);
    d->update_state(0);
    for (uint32_t s : page_.pd_state) EXPECT_NE(s, kPdsUnconfiguredGood);
    auto wild = drive(0, 40);
    wild->update_state(0);
    EXPECT_EQ(page_.pd_state[0], 77u);
}

}  // namespace
