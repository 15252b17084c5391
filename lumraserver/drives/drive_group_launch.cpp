// What the GPU thread does with a group around a launch: the staged launch slot, the group's
// queue pairs and, after the engine stopped, the members' write-cache flush; and the flush
// that makes a background pass's rows durable before its position is taken.
#include <cstring>

#include "lumraapi_private.pb.h"
#include "lumraapi_public.pb.h"
#include "lumraserver/core/task_group.h"
#include "lumraserver/drives/core_links.h"
#include "lumraserver/drives/drive_group.h"
#include "lumraserver/drives/drive_text.h"
#include "lumraserver/drives/physical_drive.h"
#include "lumraserver/gpu/device/ipc_layout.h"
#include "lumraserver/gpu/dma_space.h"
#include "lumraserver/gpu/nvme_qp_table.h"
#include "lumraserver/platform/logger.h"
#include "lumraserver/platform/lumra_errno.h"

namespace {

// Packs a drive into the compact entry of the launch slot, narrowing instance, state and type to
// one byte each. The type byte also carries the flag bits set below.
lumra::DGMemberEntry member_entry(const LumraPhysicalDrive& d) {
    lumra::DGMemberEntry e{};
    e.instance = static_cast<uint8_t>(d.instance);
    e.state = static_cast<uint8_t>(d.state);
    e.type_flags = static_cast<uint8_t>(d.pd_type);
    // Zero fill is requested both when the drive asks for it and when it cannot write zeroes
    // itself.
    if (d.needs_zero_fill() || !d.writes_zeroes()) e.type_flags |= lumra::kMemberNeedsZeroFill;
    if (d.kmem) e.type_flags |= lumra::kMemberKmem;
    // The upper four bits hold the LBA shift and the lower four the queue length: shift 12 with
    // length 7 gives 0xC7.
    e.shift_qlen = static_cast<uint8_t>((d.lba_shift << 4) | (d.qlen & 0xF));
    e.gpu_param = static_cast<uint32_t>(d.gpu_param());
    return e;
}

}  // namespace

// Brings the group's state and positions up to date and then copies them to the staged slot.
// Without a slot the first half still runs, so the group's own fields stay current. An inactive
// group returns with member_nr 0, before the loop that degrades inactive members.
void LumraDriveGroup::prepare_launch() {
    lumra::DGLaunchSlot* slot = staged_slot();
    if (slot) {
        slot->mode = static_cast<uint16_t>(mode);
        slot->total_blocks = total_blocks;
    }
    uint32_t derived = update_state();
    // Setting the resync flag changes what update_state derives, so the state is computed a second
    // time; otherwise the slot would carry OPTIMAL while a resync from row 0 is pending.
    if (resync_after_rebuild && derived == luapi::DGS_OPTIMAL) {
        lumra::log()->warn("DG{}: rebuilt; resync of the rows written in part before", dg_id);
        resync_after_rebuild = false;
        flags |= luapi::DGF_RESYNC;
        sync_pos = 0;
        derived = update_state();
    }
    // Must come before sync_pos is copied to the slot, since it may set it back to 0.
    restart_positions_past_the_end();
    if (!slot) return;
    if (!dg_state_active(static_cast<int32_t>(derived))) {
        slot->member_nr = 0;  // not launched
        return;
    }
    slot->member_nr = static_cast<uint8_t>(members.size());
    slot->state = static_cast<uint16_t>(derived);
    slot->position = sync_pos;
    // Bit 0 is the host's; the GPU code keeps its own in the other bits.
    slot->flags = static_cast<uint8_t>((slot->flags & ~lumra::kSlotReadOnly) |
                                       ((flags & luapi::DGF_READONLY) ? lumra::kSlotReadOnly : 0));
    const bool zero_init = flags & luapi::DGF_ZERO_INIT;
    slot->zero_init = zero_init ? 1 : 0;

    const lumra::CcCurrentSubTask cc = lumra::current_cc_sub_task();
    // A running check of this group replaces the sync position with its own, but only in the two
    // states that allow it; in other states the policy is 0 and sync_pos stands.
    if (cc.running && cc.dg_id == dg_id &&
        (derived == luapi::DGS_OPTIMAL || derived == luapi::DGS_PARTIALLY_DEGRADED)) {
        slot->cc_policy = cc.policy;
        slot->position = cc.cur_pos;
    } else {
        slot->cc_policy = 0;
    }
    // Zero initialisation runs at high speed whatever rebuild speed is configured.
    slot->rebuild_speed =
        static_cast<uint8_t>(zero_init ? uint32_t(luapi::RBS_HIGH) : uint32_t(rebuild_speed));

    for (size_t i = 0; i < members.size() && i < size_t(lumra::kMaxGroupMembers); ++i) {
        // The entry shows the state the derivation saw; a member that is gone is then marked
        // to be rebuilt when it returns.
        slot->members[i] = member_entry(*members[i]);
        members[i]->degrade_if_inactive();
    }
}

void LumraDriveGroup::restart_positions_past_the_end() {
    const uint64_t end = sync_total_sectors();
    // With an end of 0 no position could be below it, and each would be reset.
    if (end == 0) return;
    for (const auto& m : members) {
        if (m->state != kPdsRebuild || m->rebuild_pos < end) continue;
        lumra::log()->warn(
            "DG{}: PD{} rebuild position {} is not below the end {}; rebuilt "
            "from the first row",
            dg_id, m->pd_id, m->rebuild_pos, end);
        m->update_rebuild_progress(0);
    }
    // sync_pos counts as progress only while INIT or RESYNC is set. A finished group may hold an
    // all-ones position, which must not be taken for one that ran past the end.
    if (mode == luapi::DGM_RAID0 || !(flags & (luapi::DGF_INIT | luapi::DGF_RESYNC))) return;
    if (sync_pos < end) return;
    lumra::log()->warn("DG{}: {} position {} is not below the end {}; started from the first row",
                       dg_id, (flags & luapi::DGF_INIT) ? "init" : "resync", sync_pos, end);
    sync_pos = 0;
}

void LumraDriveGroup::setup_qps(const DMASpace& dma_space, QueuePairChanges& changed) {
    const DMAMapping doorbells = dma_space.dg_doorbell_page(dg_id);
    // Clears the old doorbell values, so that the queues set up below start with head and tail at
    // 0.
    if (auto* page = doorbells.host<uint8_t>()) std::memset(page, 0, lumra::kDoorbellPageBytes);
    lumra::NVMeQueuePair* table = host_nvme_qps();
    for (int qid = 1; qid <= lumra::kGroupQueues; ++qid) {
        const int index = lumra::group_qp_index(dg_id, qid);
        init_nvme_qp(&table[index], static_cast<uint16_t>(qid), lumra::kGroupDoorbellStride,
                     doorbells, dma_space.dg_sq_buffer(dg_id, qid),
                     dma_space.dg_cq_buffer(dg_id, qid), 0);
        // Collects the table index of each rewritten entry for the caller; group 2 yields 2336 to
        // 2463 in the kernel test.
        changed.add(index);
    }
}

int LumraDriveGroup::flush_vwc() { return flush_members(false); }

int LumraDriveGroup::flush_pass_writes() { return flush_members(true); }

// Returns -1 when wait_all reports a failure, else 0, also when no member needed a flush. Inactive
// members are skipped in both uses.
int LumraDriveGroup::flush_members(bool for_pass) {
    lumra::TaskGroup tasks;
    for (const auto& m : members) {
        if (!pd_state_active(static_cast<int32_t>(m->state))) continue;
        if (for_pass) {
            // A cache whose state could not be read may hold the pass's rows.
            if (!m->writes_may_be_cached()) continue;
        } else {
            bool enabled = false;
            // Here an unreadable cache state means no flush, the opposite of the pass case above,
            // where the position may only be taken once the rows are durable.
            if (m->get_vwc(enabled) != 0 || !enabled) continue;
        }
        if (for_pass)
            lumra::log()->debug("DG{}: flush vwc-on PD{} for the pass position", dg_id, m->pd_id);
        else
            lumra::log()->info("DG{}: flush vwc-on PD{}", dg_id, m->pd_id);
        // Captures m by value, because the loop's reference must not be relied on after the
        // iteration ends.
        tasks.add([m] { return m->flush(); });
    }
    return tasks.wait_all() != 0 ? -1 : 0;
}
