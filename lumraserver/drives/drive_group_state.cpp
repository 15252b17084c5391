/*
 * Works out a drive group's state and its flags afterwards from the RAID mode, the group's flags
 * and a snapshot of its members. derive_dg_state settles an inconsistent group first, then lets
 * the loop of the mode turn the members into a candidate state, and last adjusts that candidate
 * for RESCUE, INIT and RESYNC in that order. update_state takes the snapshot, writes the result
 * back to the group and records an event on a change. A FAILED result leaves with INCONSISTENT set
 * and so lasts into later derivations, while OFFLINE sets no flag and can pass once members
 * return.
 */
#include "lumraserver/drives/drive_group_state.h"

#include <string>
#include <vector>

#include "lumraserver/drives/core_links.h"
#include "lumraserver/drives/drive_group.h"
#include "lumraserver/drives/drive_text.h"
#include "lumraserver/drives/physical_drive.h"

#include "lumraapi_private.pb.h"
#include "lumraapi_public.pb.h"
#include "lumraserver/platform/logger.h"

namespace lumra {
namespace {

using luapi::DGF_INCONSISTENT;
using luapi::DGF_INIT;
using luapi::DGF_RESCUE;
using luapi::DGF_RESYNC;
using luapi::DGF_ZERO_INIT;

constexpr uint32_t kOffline = luapi::DGS_OFFLINE;
constexpr uint32_t kOptimal = luapi::DGS_OPTIMAL;
constexpr uint32_t kDegraded = luapi::DGS_DEGRADED;
constexpr uint32_t kPartiallyDegraded = luapi::DGS_PARTIALLY_DEGRADED;
constexpr uint32_t kRecovery = luapi::DGS_RECOVERY;
constexpr uint32_t kFailed = luapi::DGS_FAILED;
constexpr uint32_t kInit = luapi::DGS_INIT;
constexpr uint32_t kResync = luapi::DGS_RESYNC;
constexpr uint32_t kRescue = luapi::DGS_RESCUE;

bool online(const DgMemberStatus& m) { return m.state == luapi::PDS_ONLINE; }
bool rebuilding(const DgMemberStatus& m) { return m.state == luapi::PDS_REBUILD; }
bool degraded_flag(const DgMemberStatus& m) { return (m.flags & luapi::PDF_DEGRADED) != 0; }

// A lost member without a usable copy makes the group degraded; an earlier recovery stays.
uint32_t degraded_unless_recovering(uint32_t candidate) {
    return candidate == kRecovery ? kRecovery : kDegraded;
}

// Outcome of a member loop: the candidate and what the resync rule needs to know.
struct LoopResult {
    uint32_t candidate = kOptimal;
    bool can_resync = false;  // a mirror group still has a partner to resynchronise from
};

struct Context {
    uint32_t flags;
    std::span<const DgMemberStatus> members;
    bool rescue() const { return flags & DGF_RESCUE; }
    bool init() const { return flags & DGF_INIT; }
    bool resync() const { return flags & DGF_RESYNC; }
    // Stale: not online with out-of-date data; outside RAID 10 it counts only without RESCUE.
    bool stale(const DgMemberStatus& m) const {
        // Without RESCUE a stale member is bad as well, so raid1 and raid_parity test stale first:
        // two stale RAID 5 members give FAILED, two absent ones OFFLINE.
        return !online(m) && degraded_flag(m) && !rescue();
    }
    // Bad: not online, except a rebuilding member under RESCUE while the group is not offline.
    bool bad(const DgMemberStatus& m, uint32_t candidate) const {
        if (online(m)) return false;
        return !(rebuilding(m) && rescue() && candidate != kOffline);
    }
};

LoopResult raid0(const Context& c) {
    LoopResult r;
    for (const DgMemberStatus& m : c.members) {
        if (online(m)) continue;
        if (rebuilding(m) && c.rescue()) continue;
        if (c.stale(m)) {
            r.candidate = kFailed;
            return r;
        }
        // No return here: a later stale member must still be able to turn OFFLINE into FAILED, as
        // with an absent member followed by a stale one.
        r.candidate = kOffline;
    }
    return r;
}

LoopResult raid1(const Context& c) {
    LoopResult r;
    const size_t n = c.members.size();
    size_t online_nr = 0, usable_nr = 0;
    for (const DgMemberStatus& m : c.members) {
        if (online(m)) ++online_nr;
        if (online(m) || rebuilding(m)) ++usable_nr;
    }
    // A rebuilding partner counts too: one online and one rebuilding member give 2 and allow a
    // resync, one online and one missing give 1.
    r.can_resync = usable_nr >= 2;
    size_t stale_nr = 0, bad_nr = 0;
    for (const DgMemberStatus& m : c.members) {
        if (online(m)) continue;
        if (c.stale(m)) {
            ++stale_nr;
            if (c.init()) {
                r.candidate = kFailed;
                return r;
            }
        }
        if (c.bad(m, r.candidate)) {
            ++bad_nr;
            if (c.init()) {
                // The loop goes on instead of returning, so that a stale member further on can
                // still make the group FAILED.
                r.candidate = kOffline;
                continue;
            }
        }
        if (stale_nr == n) {
            r.candidate = kFailed;
            return r;
        }
        if (bad_nr == n) {
            r.candidate = kOffline;
            return r;
        }
        r.candidate = rebuilding(m) ? kRecovery : degraded_unless_recovering(r.candidate);
    }
    // Three members with one absent leave online_nr at 2, so another loss can be borne and the
    // group is only partially degraded. With two members online_nr is 1 and it stays degraded.
    if (r.candidate == kDegraded && online_nr >= 2) r.candidate = kPartiallyDegraded;
    return r;
}

LoopResult raid_parity(const Context& c, size_t parity) {
    LoopResult r;
    // Until INIT or RESYNC is finished parity cannot stand in for a member, so a single loss
    // decides: RAID 6 with RESYNC and one absent member is OFFLINE, not degraded.
    const bool syncing = c.init() || c.resync();
    size_t not_online_nr = 0, stale_nr = 0, bad_nr = 0;
    for (const DgMemberStatus& m : c.members) {
        if (online(m)) continue;
        ++not_online_nr;
        if (c.stale(m)) {
            ++stale_nr;
            if (syncing) {
                r.candidate = kFailed;
                return r;
            }
        }
        if (c.bad(m, r.candidate)) {
            ++bad_nr;
            if (syncing) {
                r.candidate = kOffline;
                continue;
            }
        }
        if (stale_nr > parity) {
            r.candidate = kFailed;
            return r;
        }
        if (bad_nr > parity) {
            r.candidate = kOffline;
            return r;
        }
        r.candidate = rebuilding(m) ? kRecovery : degraded_unless_recovering(r.candidate);
    }
    // Only RAID 6 gets here with redundancy left: one member out gives 1 < 2, while RAID 5 has 1 <
    // 1 and stays degraded.
    if (r.candidate == kDegraded && not_online_nr < parity) r.candidate = kPartiallyDegraded;
    return r;
}

// Which members are out matters more than how many: of four, losing 0 and 1 leaves the group
// degraded, losing 0 and 3 takes a whole pair and makes it OFFLINE.
LoopResult raid10(const Context& c) {
    LoopResult r;
    const size_t n = c.members.size();
    size_t intact_nr = 0;
    for (size_t i = 0; i < n / 2; ++i) {
        const DgMemberStatus& a = c.members[i];
        const DgMemberStatus& b = c.members[n - 1 - i];
        if (c.init()) {
            // Tested regardless of RESCUE and of the online state, and ahead of the OFFLINE case,
            // so that stale data in a later pair still yields FAILED.
            if (degraded_flag(a) || degraded_flag(b)) {
                r.candidate = kFailed;
                return r;
            }
            if (r.candidate == kOffline || !(online(a) && online(b))) {
                r.candidate = kOffline;
                continue;
            }
        }
        bool pair_lost = false;
        if (online(a) && online(b)) {
            ++intact_nr;
        } else if (online(a)) {
            r.candidate = rebuilding(b) ? kRecovery : degraded_unless_recovering(r.candidate);
        } else if (c.rescue() && !rebuilding(a)) {
            if (online(b)) {
                r.candidate = degraded_unless_recovering(r.candidate);
            } else if (rebuilding(b)) {
                pair_lost = true;
            } else {
                r.candidate = kOffline;
            }
        } else if (!online(b)) {
            pair_lost = true;
        } else {
            r.candidate = rebuilding(a) ? kRecovery : degraded_unless_recovering(r.candidate);
        }
        if (pair_lost) {
            // Two stale halves are a lasting loss. If one half is merely absent its data may come
            // back, so the group is OFFLINE.
            r.candidate = degraded_flag(a) && degraded_flag(b) ? kFailed : kOffline;
            return r;
        }
    }
    if (r.candidate == kDegraded && intact_nr >= 1) r.candidate = kPartiallyDegraded;
    // RECOVERY counts even when no pair is intact, because a rebuilding half then has an online
    // partner to copy from.
    r.can_resync = intact_nr >= 1 || r.candidate == kRecovery;
    return r;
}

}  // namespace

uint32_t dg_mark_inconsistent(uint32_t flags) {
    return (flags & ~uint32_t(DGF_INIT | DGF_RESYNC | DGF_ZERO_INIT)) | DGF_INCONSISTENT;
}

uint32_t dg_state_class(uint32_t state) {
    switch (state) {
        case kOffline:
        case kFailed:
            return 3;
        case kOptimal:
            return 1;
        case kInit:
        case kResync:
            return 4;
        default:
            return 2;
    }
}

DgStateResult derive_dg_state(int32_t dg_id, uint32_t mode, uint32_t flags,
                              std::span<const DgMemberStatus> members) {
    DgStateResult out;
    out.flags = flags;
    // Failure is sticky: the loops do not run even if the members are online again, and the flags
    // come back unchanged. RESCUE is the way past it.
    if ((flags & DGF_INCONSISTENT) && !(flags & DGF_RESCUE)) {
        out.state = kFailed;
        return out;
    }

    const Context c{flags, members};
    LoopResult loop;
    switch (mode) {
        case luapi::DGM_RAID0:
            loop = raid0(c);
            break;
        case luapi::DGM_RAID1:
            loop = raid1(c);
            break;
        case luapi::DGM_RAID5:
            loop = raid_parity(c, 1);
            break;
        case luapi::DGM_RAID6:
            loop = raid_parity(c, 2);
            break;
        case luapi::DGM_RAID10:
            loop = raid10(c);
            break;
        default:
            log()->error("Unknown DG{} mode: {}", dg_id, mode);
            out.derived = false;
            return out;
    }

    uint32_t state = loop.candidate;
    // Under RESCUE an OFFLINE candidate fails the group, while a FAILED one becomes RESCUE like
    // the rest, as for a RAID 10 pair of one stale and one rebuilding member. The result is never
    // OPTIMAL, so the INIT step below cannot apply to it.
    if (flags & DGF_RESCUE) state = state == kOffline ? kFailed : kRescue;
    if ((flags & DGF_INIT) && state == kOptimal) state = kInit;
    if (flags & DGF_RESYNC) {
        if (state == kFailed) {
            out.flags = dg_mark_inconsistent(out.flags);
        } else if (state == kOffline || state == kRescue) {
            // stays: nothing to resynchronise until members return
        } else if (mode == luapi::DGM_RAID5 || mode == luapi::DGM_RAID6) {
            if (state == kOptimal) {
                state = kResync;
            } else {
                // Parity being rebuilt cannot also cover a lost member.
                state = kFailed;
                out.flags = dg_mark_inconsistent(out.flags);
            }
        } else if (loop.can_resync) {
            // Takes the place of RECOVERY and degraded states too: RAID 1 with two online members
            // and one missing goes from partially degraded to RESYNC.
            state = kResync;
        } else if (state == kDegraded) {
            // With one copy left there is nothing to resynchronise from, so the request is dropped
            // and the group runs on degraded. A partially degraded mirror does not get here, as
            // its two online members or intact pair already allowed the resync.
            out.flags &= ~uint32_t(DGF_RESYNC);
        } else {
            // Reached for instance by RAID 0 with RESYNC and its members online; state and flag
            // then stay as they are.
            log()->error("Unexpected DG{} state: {}", dg_id, state);
        }
    } else if (state == kFailed) {
        out.flags = dg_mark_inconsistent(out.flags);
    }
    out.state = state;
    return out;
}

}  // namespace lumra

// ---------------------------------------------------------------------------------------
// The group's own state.

uint32_t LumraDriveGroup::update_state() {
    resync_restarted = false;
    std::vector<lumra::DgMemberStatus> status;
    status.reserve(members.size());
    // Member order has to be kept, since raid10 pairs by index.
    for (const auto& m : members) status.push_back({m->state, m->flags});
    const lumra::DgStateResult result = lumra::derive_dg_state(dg_id, mode, flags, status);
    if (!result.derived) return state;
    // Stored even if the state is unchanged: a RAID 1 group that stays degraded may have lost just
    // its RESYNC bit.
    flags = result.flags;
    if (result.state != state) {
        // Recorded before state is overwritten, because st_old is read from it.
        lumra::record_drive_event(lumra::dg_state_event_code(result.state),
                                  {{"dg_id", std::to_string(dg_id)},
                                   {"st_old", dg_state_to_string(static_cast<int32_t>(state))}});
        state = result.state;
    }
    return state;
}
