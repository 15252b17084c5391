/*
 * Checks derive_dg_state and dg_state_class on tables of cases, with no drive or group object
 * involved. A row gives a mode, group flags and a string of member letters; members turns the
 * string into statuses and check_rows compares the derived state and flags exactly. One table
 * covers groups without flags, the other the effect of INIT, RESYNC, RESCUE and INCONSISTENT.
 * Separate tests feed the flags of one derivation into the next, try a mode the derivation does
 * not know and walk through the state numbers.
 */
#include "lumraserver/drives/drive_group_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumraapi_private.pb.h"
#include "lumraapi_public.pb.h"

namespace lumra {
namespace {

// Member shorthands: O online, M missing (no stale data), R rebuilding (always DEGRADED),
// S missing with stale data (DEGRADED), F failed, X offline.
DgMemberStatus member(char c) {
    switch (c) {
        case 'O':
            return {luapi::PDS_ONLINE, luapi::PDF_USED};
        case 'M':
            return {luapi::PDS_MISSING, luapi::PDF_USED};
        // The DEGRADED bit makes a rebuilding member stale outside RESCUE, which is why one of
        // them fails RAID 0, while a single one in a redundant mode gives RECOVERY.
        case 'R':
            return {luapi::PDS_REBUILD, luapi::PDF_USED | luapi::PDF_DEGRADED};
        case 'S':
            return {luapi::PDS_MISSING, luapi::PDF_USED | luapi::PDF_DEGRADED};
        case 'F':
            return {luapi::PDS_FAILED, luapi::PDF_USED | luapi::PDF_ERROR};
        case 'X':
            return {luapi::PDS_OFFLINE, luapi::PDF_USED | luapi::PDF_DISABLED};
    }
    // Marks the test as failed without ending it; the default status returned next has state 0 and
    // no flags.
    ADD_FAILURE() << "unknown member letter " << c;
    return {};
}

// A letter's position is the member index, which matters for RAID 10: in "MOOM" the first and last
// letters form one pair.
std::vector<DgMemberStatus> members(const std::string& letters) {
    std::vector<DgMemberStatus> out;
    for (char c : letters) out.push_back(member(c));
    return out;
}

struct Row {
    const char* name;
    uint32_t mode;
    uint32_t flags;
    const char* members;
    uint32_t state;
    // Compared as a whole, so a bit that should have been dropped shows up just like a missing
    // one.
    uint32_t flags_after;
};

constexpr uint32_t R0 = luapi::DGM_RAID0, R1 = luapi::DGM_RAID1, R10 = luapi::DGM_RAID10,
                   R5 = luapi::DGM_RAID5, R6 = luapi::DGM_RAID6;
constexpr uint32_t INCONS = luapi::DGF_INCONSISTENT, INIT = luapi::DGF_INIT,
                   RESYNC = luapi::DGF_RESYNC, RESCUE = luapi::DGF_RESCUE,
                   ZERO = luapi::DGF_ZERO_INIT, DIRTY = luapi::DGF_DIRTY;
// SINIT, SRESYNC and SRESCUE are group states; the S keeps them apart from the flags INIT, RESYNC
// and RESCUE above.
constexpr uint32_t OFFLINE = luapi::DGS_OFFLINE, OPTIMAL = luapi::DGS_OPTIMAL,
                   DEGRADED = luapi::DGS_DEGRADED, PARTIAL = luapi::DGS_PARTIALLY_DEGRADED,
                   RECOVERY = luapi::DGS_RECOVERY, FAILED = luapi::DGS_FAILED,
                   SINIT = luapi::DGS_INIT, SRESYNC = luapi::DGS_RESYNC,
                   SRESCUE = luapi::DGS_RESCUE;

// Groups without flags: the summary table row by row.
const Row kPlainRows[] = {
    {"raid0_all_online", R0, 0, "OOO", OPTIMAL, 0},
    {"raid0_one_absent", R0, 0, "OMO", OFFLINE, 0},
    {"raid0_one_stale", R0, 0, "OSO", FAILED, INCONS},
    {"raid0_one_rebuilding_is_stale", R0, 0, "ORO", FAILED, INCONS},
    {"raid1x2_all_online", R1, 0, "OO", OPTIMAL, 0},
    {"raid1x2_one_absent", R1, 0, "OM", DEGRADED, 0},
    {"raid1x2_one_rebuilding", R1, 0, "RO", RECOVERY, 0},
    {"raid1x2_all_bad", R1, 0, "MF", OFFLINE, 0},
    {"raid1x2_all_stale", R1, 0, "SR", FAILED, INCONS},
    {"raid1x3_one_absent", R1, 0, "OMO", PARTIAL, 0},
    {"raid1x3_one_rebuilding", R1, 0, "ORO", RECOVERY, 0},
    {"raid5_all_online", R5, 0, "OOO", OPTIMAL, 0},
    {"raid5_one_absent", R5, 0, "OOM", DEGRADED, 0},
    {"raid5_one_rebuilding", R5, 0, "ROO", RECOVERY, 0},
    {"raid5_two_bad", R5, 0, "MOX", OFFLINE, 0},
    {"raid5_two_stale_rebuilding_included", R5, 0, "ROS", FAILED, INCONS},
    {"raid6_all_online", R6, 0, "OOOO", OPTIMAL, 0},
    {"raid6_one_absent", R6, 0, "OMOO", PARTIAL, 0},
    {"raid6_one_rebuilding", R6, 0, "OORO", RECOVERY, 0},
    {"raid6_missing_then_rebuilding", R6, 0, "MROO", RECOVERY, 0},
    {"raid6_rebuilding_then_missing", R6, 0, "RMOO", RECOVERY, 0},
    {"raid6_two_out", R6, 0, "OMFO", DEGRADED, 0},
    {"raid6_three_bad", R6, 0, "MMFO", OFFLINE, 0},
    {"raid10_all_online", R10, 0, "OOOO", OPTIMAL, 0},
    {"raid10_one_absent_other_pair_intact", R10, 0, "MOOO", PARTIAL, 0},
    {"raid10_one_absent_per_pair", R10, 0, "MMOO", DEGRADED, 0},
    {"raid10_one_rebuilding", R10, 0, "OOOR", RECOVERY, 0},
    {"raid10_whole_pair_absent", R10, 0, "MOOM", OFFLINE, 0},
    {"raid10_whole_pair_stale", R10, 0, "SOOR", FAILED, INCONS},
};

// Flag steps and the edge cases of initialisation, resynchronisation and rescue.
const Row kFlagRows[] = {
    {"inconsistent_is_failed_at_once", R5, INCONS, "OOO", FAILED, INCONS},
    {"inconsistent_under_rescue_is_rescue", R5, INCONS | RESCUE, "OOO", SRESCUE, INCONS | RESCUE},
    {"init_optimal_is_init", R5, INIT, "OOO", SINIT, INIT},
    {"init_zero_optimal_is_init", R6, INIT | ZERO, "OOOO", SINIT, INIT | ZERO},
    {"raid5_init_one_missing_is_offline", R5, INIT, "OMO", OFFLINE, INIT},
    {"raid5_init_one_stale_fails", R5, INIT | ZERO, "OSO", FAILED, INCONS},
    {"raid1_init_one_missing_is_offline", R1, INIT, "OM", OFFLINE, INIT},
    {"raid10_init_one_missing_is_offline", R10, INIT, "OOMO", OFFLINE, INIT},
    {"raid10_init_degraded_member_fails", R10, INIT, "OORO", FAILED, INCONS},
    {"raid5_resync_optimal_is_resync", R5, RESYNC | DIRTY, "OOO", SRESYNC, RESYNC | DIRTY},
    {"raid5_resync_rebuilding_fails_for_good", R5, RESYNC, "ORO", FAILED, INCONS},
    {"raid6_resync_one_absent_is_offline", R6, RESYNC, "OMOO", OFFLINE, RESYNC},
    {"raid5_resync_two_absent_stays_offline", R5, RESYNC, "MOM", OFFLINE, RESYNC},
    {"raid1_resync_online_and_missing_drops_resync", R1, RESYNC, "OM", DEGRADED, 0},
    {"raid1_resync_two_online_is_resync", R1, RESYNC, "OOM", SRESYNC, RESYNC},
    {"raid1_resync_with_rebuilding_partner_is_resync", R1, RESYNC, "OR", SRESYNC, RESYNC},
    {"raid10_resync_intact_pair_is_resync", R10, RESYNC, "MOOO", SRESYNC, RESYNC},
    {"raid10_resync_recovery_is_resync", R10, RESYNC, "OOOR", SRESYNC, RESYNC},
    {"raid10_resync_no_intact_pair_drops_resync", R10, RESYNC, "MMOO", DEGRADED, 0},
    {"rescue_turns_optimal_into_rescue", R5, RESCUE, "OOO", SRESCUE, RESCUE},
    {"rescue_turns_degraded_into_rescue", R1, RESCUE, "OM", SRESCUE, RESCUE},
    {"rescue_turns_offline_into_failed", R5, RESCUE, "MMO", FAILED, RESCUE | INCONS},
    {"rescue_counts_stale_raid5_members_as_bad", R5, RESCUE, "SSO", FAILED, RESCUE | INCONS},
    {"rescue_tolerates_rebuilding_raid0", R0, RESCUE, "ORO", SRESCUE, RESCUE},
    {"rescue_raid5_two_rebuilding_are_not_bad", R5, RESCUE, "RRO", SRESCUE, RESCUE},
    {"rescue_raid10_whole_pair_absent_is_failed", R10, RESCUE, "SOOS", FAILED, RESCUE | INCONS},
    {"rescue_raid10_stale_pair_with_rebuilding_partner", R10, RESCUE, "SOOR", SRESCUE, RESCUE},
    {"rescue_raid10_absent_with_online_partner", R10, RESCUE, "MOOO", SRESCUE, RESCUE},
    {"resync_under_rescue_stays_rescue", R1, RESCUE | RESYNC, "OO", SRESCUE, RESCUE | RESYNC},
};

void check_rows(const Row* begin, const Row* end) {
    for (const Row* r = begin; r != end; ++r) {
        // Names the row in a failure message. The expectations below do not stop the loop, so the
        // remaining rows still run.
        SCOPED_TRACE(r->name);
        // Held in a variable because derive_dg_state only views the array through a span.
        const auto m = members(r->members);
        const DgStateResult got = derive_dg_state(0, r->mode, r->flags, m);
        EXPECT_TRUE(got.derived);
        EXPECT_EQ(got.state, r->state);
        EXPECT_EQ(got.flags, r->flags_after);
    }
}

// With no flags on input just a FAILED outcome changes them, to INCONS. In RAID 6 "MROO" the bad
// count reaches 2 but does not exceed the parity of 2, so the rebuilding member leads to RECOVERY.
TEST(DriveGroupStateTest, GroupsWithoutFlagsFollowTheSummaryTable) {
    check_rows(std::begin(kPlainRows), std::end(kPlainRows));
}

// Rows in which the flags change the verdict on the members. RAID 5 "MMO" under RESCUE leaves the
// loop as OFFLINE and ends as FAILED; "RRO" has no bad member there and ends as RESCUE.
TEST(DriveGroupStateTest, FlagStepsInitResyncAndRescue) {
    check_rows(std::begin(kFlagRows), std::end(kFlagRows));
}

TEST(DriveGroupStateTest, ResyncFailureStaysFailedOnTheNextDerivation) {
    const auto m = members("ORO");
    // Under RESYNC the one stale member is enough to fail RAID 5. Marking the group inconsistent
    // then clears RESYNC and ZERO, so INCONS is the only bit left.
    const DgStateResult first = derive_dg_state(1, R5, RESYNC | ZERO, m);
    // Has to hold before going on, since the second derivation starts from these flags.
    ASSERT_EQ(first.state, FAILED);
    ASSERT_EQ(first.flags, INCONS);
    // The member finishes its rebuild: the group stays failed through the inconsistent flag.
    const auto healed = members("OOO");
    const DgStateResult second = derive_dg_state(1, R5, first.flags, healed);
    EXPECT_EQ(second.state, FAILED);
    EXPECT_EQ(second.flags, INCONS);
}

TEST(DriveGroupStateTest, UnknownModeKeepsTheStoredState) {
    const auto m = members("OO");
    // Mode 9 is not one the switch knows. RESYNC has to come back untouched, as no rule for it was
    // applied.
    const DgStateResult got = derive_dg_state(2, 9, RESYNC, m);
    EXPECT_FALSE(got.derived);
    EXPECT_EQ(got.flags, RESYNC);
}

TEST(DriveGroupStateTest, StateClassOfEveryState) {
    // The index is the state number: 1 and 6 expect class 3, 2 expects class 1, 7 and 8 expect
    // class 4, and the rest, 0 included, class 2.
    const uint32_t expected[] = {2, 3, 1, 2, 2, 2, 3, 4, 4, 2};  // UNKNOWN .. RESCUE
    for (uint32_t s = 0; s < 10; ++s) EXPECT_EQ(dg_state_class(s), expected[s]) << s;
}

}  // namespace
}  // namespace lumra
