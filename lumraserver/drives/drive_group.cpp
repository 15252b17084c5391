/*
 * Builds a RAID group from its record and then manages its members, capacity and synchronisation
 * position. create settles the synchronisation flags, and may deallocate the members, before the
 * object exists; prepare_launch comes last because it works on the filled fields. start and resume
 * hand the kernel driver a fresh snapshot of the members' instances and states, while launch data
 * goes through the group's staged and active slots in the IPC page. finish_sync closes an
 * initialisation, resync or rebuild.
 */
#include "lumraserver/drives/drive_group.h"

#include <algorithm>

#include "lumraapi_private.pb.h"
#include "lumraapi_public.pb.h"
#include "lumraserver/core/task_group.h"
#include "lumraserver/drives/core_links.h"
#include "lumraserver/drives/drive_group_records.h"
#include "lumraserver/drives/drive_text.h"
#include "lumraserver/drives/physical_drive.h"
#include "lumraserver/gpu/device/ipc_layout.h"
#include "lumraserver/gpu/ipc_access.h"
#include "lumraserver/platform/driver_commands.h"
#include "lumraserver/platform/logger.h"

namespace {

constexpr uint64_t kFullySynced = ~uint64_t{0};

// The first step of creation: what the record's flags say about synchronisation.
void apply_record_sync_flags(uint32_t mode, uint32_t& flags, uint64_t& sync_pos) {
    // An inconsistent group stays exactly as recorded. A cleanly stopped one keeps its position
    // and only gains DGF_DIRTY. One that is already dirty starts again from position 0, and owes a
    // resync unless its initialisation is still pending or it is RAID 0, which has no redundancy
    // to bring into line.
    if (flags & luapi::DGF_INCONSISTENT) return;
    if (!(flags & luapi::DGF_DIRTY)) {
        // Marked dirty while the service runs; an unclean stop leaves it set in the record.
        flags |= luapi::DGF_DIRTY;
        return;
    }
    sync_pos = 0;
    if (!(flags & luapi::DGF_INIT) && mode != luapi::DGM_RAID0) flags |= luapi::DGF_RESYNC;
}

// Deallocates every member at once: a deallocated NVMe drive reads zeros, which makes every
// stripe consistent without the GPU writing it. 0 when every member did it.
int deallocate_members(const std::vector<LumraDriveGroup::DrivePtr>& members) {
    lumra::TaskGroup tasks;
    for (const auto& drive : members) {
        // A member that is not online counts as a failure, so the group keeps its pending
        // initialisation instead of being declared zeroed with one member untouched.
        tasks.add(
            [drive] { return drive->state == kPdsOnline ? drive->dealloc() : -lumra::kENOENT; });
    }
    return tasks.wait_all();
}

void reset_non_nvme_members(const std::vector<LumraDriveGroup::DrivePtr>& members) {
    lumra::TaskGroup tasks;
    for (const auto& drive : members) {
        tasks.add([drive] { return drive->pd_type == kPdtNvmePci ? 0 : drive->reset(); });
    }
    tasks.wait_all();  // a failed reset is handled by the drive itself
}

}  // namespace

std::shared_ptr<LumraDriveGroup> LumraDriveGroup::create(
    int32_t dg_id, uint32_t mode, uint64_t block_num, std::vector<DrivePtr> members,
    lumra::IPCPage* ipc_page, KernelPtr kernel, uint32_t flags, uint64_t uuid, uint64_t sync_pos,
    uint32_t init_type, int32_t rebuild_speed, bool holds_vds) {
    lumra::log()->info("DG{}: Create DG{} start", dg_id, dg_id);
    apply_record_sync_flags(mode, flags, sync_pos);

    const bool no_zero_fill = std::none_of(members.begin(), members.end(),
                                           [](const DrivePtr& d) { return d->needs_zero_fill(); });
    if (flags & luapi::DGF_INIT) {
        // Deallocated members read zeros: a group with virtual drives may already hold data
        // there (its init owed from the first row again after an unclean stop or a GPU grid
        // failure), which the background init keeps and a deallocation would wipe.
        if (sync_pos == 0 && init_type == luapi::DGIT_DEFAULT && no_zero_fill && !holds_vds &&
            deallocate_members(members) == 0) {
            // Members that all read zeros agree already, so no pass is owed; with DGF_INIT cleared
            // the zero-fill decision below is skipped too.
            sync_pos = kFullySynced;
            flags &= ~uint32_t(luapi::DGF_INIT | luapi::DGF_ZERO_INIT);
        }
        // Initialisation is still owed here. Zeros are written when the request asks for a
        // foreground run, or by default when some member needs the fill; otherwise DGF_ZERO_INIT
        // stays as recorded.
        if ((flags & luapi::DGF_INIT) && (init_type == luapi::DGIT_FOREGROUND ||
                                          (init_type == luapi::DGIT_DEFAULT && !no_zero_fill)))
            flags |= luapi::DGF_ZERO_INIT;
    }
    reset_non_nvme_members(members);
    lumra::log()->info("DG{}: Create DG{} end", dg_id, dg_id);

    std::shared_ptr<LumraDriveGroup> g(new LumraDriveGroup());
    g->dg_id = dg_id;
    g->mode = mode;
    g->parity = lumra::dg_parity(mode);
    g->total_blocks = block_num;
    g->free_blocks = block_num;
    g->used_blocks = 0;
    g->max_vd_id = -1;
    g->state = luapi::DGS_UNKNOWN;
    g->members = std::move(members);
    g->ipc_page = ipc_page;
    g->kernel = std::move(kernel);
    g->flags = flags;
    g->rebuild_speed = rebuild_speed;
    g->sync_pos = sync_pos;
    // Looks at g->members because the parameter was moved from above.
    g->kmem_member = std::any_of(g->members.begin(), g->members.end(),
                                 [](const DrivePtr& d) { return d->kmem; });
    g->uuid = uuid;
    if (flags & luapi::DGF_SKIP_HEAD_STRIPE) {
        // The first stripe stays unused: one block on every data drive.
        const int32_t head = std::max(g->data_drive_count(), 0);
        // used_blocks is also where the next virtual drive begins: a RAID 5 group of 4 members
        // skips 3 blocks, so its first virtual drive starts at block 3. The max above turns the -1
        // of an unknown mode into 0.
        g->used_blocks += head;
        g->free_blocks -= std::min<uint64_t>(head, g->free_blocks);
    }
    g->prepare_launch();
    return g;
}

std::vector<uint32_t> LumraDriveGroup::member_words() const {
    std::vector<uint32_t> words;
    words.reserve(members.size());
    // Taken anew for every request, since a member's instance and state change when it is removed
    // or plugged in again.
    for (const auto& m : members) words.push_back(lumra::dg_member_word(m->instance, m->state));
    return words;
}

int LumraDriveGroup::start() {
    lumra::log()->info("DG{}: Start DG{} start", dg_id, dg_id);
    const auto words = member_words();
    const DGCreateRequest request =
        lumra::make_dg_create_request(dg_id, total_blocks, mode, state, words);
    const int r = lumra_os_dg_create(kernel, request);
    if (r != 0) {
        lumra::log()->error("DG{}: Can not create DG in kernel module: {}", dg_id, r);
        return r;
    }
    lumra::log()->info("DG{}: Start DG{} end (mode {} size {} bytes)", dg_id, dg_id,
                       dg_mode_to_string(static_cast<int32_t>(mode)), total_blocks * 4096);
    return 0;
}

int LumraDriveGroup::start(const std::shared_ptr<DMASpace>&) { return start(); }

int LumraDriveGroup::stop() {
    lumra::log()->info("DG{}: Stop DG{} start", dg_id, dg_id);
    const int r = lumra_os_dg_destroy(kernel, static_cast<uint32_t>(dg_id));
    if (r != 0) {
        lumra::log()->error("DG{}: Can not destroy DG in kernel module", dg_id);
        return r;
    }
    lumra::log()->info("DG{}: Stop DG{} end", dg_id, dg_id);
    return 0;
}

int LumraDriveGroup::reset() {
    lumra::log()->info("DG{}: Reset DG{} start", dg_id, dg_id);
    const int r = lumra_os_dg_reset(kernel, static_cast<uint32_t>(dg_id));
    // Only a negative result is a failure here and in resume, and a positive one is reported as 0;
    // start and stop pass on any non-zero result.
    if (r < 0) {
        lumra::log()->error("DG{}: Can not reset DG in kernel module", dg_id);
        return r;
    }
    lumra::log()->info("DG{}: Reset DG{} end", dg_id, dg_id);
    return 0;
}

int LumraDriveGroup::resume() {
    lumra::log()->debug("DG{}: Resume start", dg_id);
    const auto words = member_words();
    const DGResumeRequest request = lumra::make_dg_resume_request(dg_id, state, flags, words);
    const int r = lumra_os_dg_resume(kernel, request);
    if (r < 0) {
        lumra::log()->error("DG{}: Failed to resume : {}", dg_id, r);
        return r;
    }
    lumra::log()->debug("DG{}: Resume end", dg_id);
    return 0;
}

void LumraDriveGroup::delete_dg() {
    lumra::log()->info("DG{}: Delete DG{} start", dg_id, dg_id);
    // The refusal is only logged, as there is no return value; members and slot are then left as
    // they were.
    if (!vds.empty()) {
        lumra::log()->error("DG{}: Deleting DG which contains VD", dg_id);
        return;
    }
    for (const auto& m : members) m->unassign();
    members.clear();
    // Only the staged slot is emptied, and only if the group has one; the active slot is not
    // written here.
    if (lumra::DGLaunchSlot* slot = staged_slot()) slot->member_nr = 0;
    lumra::clear_dg_cc_error(dg_id);
    lumra::log()->info("DG{}: Delete DG{} end", dg_id, dg_id);
}

void LumraDriveGroup::insert_member(const DrivePtr& drive, size_t index) {
    // A member that joins an existing group always starts out to be rebuilt.
    drive->assign_to_dg(dg_id, true);
    drive->reset();
    // An index past the end appends: 9 in a group of 4 becomes 4. The position matters, because
    // RAID 10 pairs member i with member n-1-i.
    members.insert(members.begin() + std::min(index, members.size()), drive);
}

// Matches by guid, not by pointer. The returned index is the place the member had, which
// insert_member accepts to fill the same position; later members move down by one until then.
int LumraDriveGroup::remove_member(const DrivePtr& drive) {
    for (size_t i = 0; i < members.size(); ++i) {
        if (members[i]->guid != drive->guid) continue;
        members[i]->unassign();
        members.erase(members.begin() + i);
        return static_cast<int>(i);
    }
    return -lumra::kENOENT;
}

// Overwrites the entry in place, so the member count, the positions of the others and the RAID 10
// pairing do not change. The new drive is assigned as one to be rebuilt.
int LumraDriveGroup::replace_member(const DrivePtr& old_drive, const DrivePtr& new_drive) {
    for (auto& m : members) {
        if (m->guid != old_drive->guid) continue;
        new_drive->assign_to_dg(dg_id, true);
        m->unassign();
        m = new_drive;
        return 0;
    }
    return -lumra::kENOENT;
}

// A block-device member that has gone missing has instance -1, so looking up -1 can return such a
// member instead of null.
LumraDriveGroup::DrivePtr LumraDriveGroup::find_member_by_instance(int32_t instance) const {
    for (const auto& m : members)
        if (m->instance == instance) return m;
    return nullptr;
}

// Counts in blocks per full stripe, hence all n for RAID 10. An unknown mode gives -1, and RAID 5
// or 6 with too few members can also go negative, so callers must allow for that.
int32_t LumraDriveGroup::data_drive_count() const {
    const auto n = static_cast<int32_t>(members.size());
    switch (mode) {
        case luapi::DGM_RAID0:
        case luapi::DGM_RAID10:
            return n;
        case luapi::DGM_RAID1:
            return 1;
        case luapi::DGM_RAID5:
            return n - 1;
        case luapi::DGM_RAID6:
            return n - 2;
        default:
            return -1;
    }
}

// Derives one member's share from the group's capacity, in 512-byte sectors, 8 to a block. RAID 5
// with 4 members and 3000 blocks: 3000 / 3 * 8 = 8000. RAID 10 with 4 members and 2000 blocks:
// 4000 / 4 * 8 = 8000. Dividing first rounds down to whole blocks, and the member checks prevent a
// division by zero or an unsigned wrap.
uint64_t LumraDriveGroup::member_sectors() const {
    const uint64_t n = members.size();
    switch (mode) {
        case luapi::DGM_RAID0:
            return n ? total_blocks / n * 8 : 0;
        case luapi::DGM_RAID1:
            return total_blocks * 8;
        case luapi::DGM_RAID10:
            return n ? total_blocks * 2 / n * 8 : 0;
        case luapi::DGM_RAID5:
            return n > 1 ? total_blocks / (n - 1) * 8 : 0;
        case luapi::DGM_RAID6:
            return n > 2 ? total_blocks / (n - 2) * 8 : 0;
        default:
            return 0;  // only groups of the five modes are built
    }
}

// The length of a pass per member, against which sync_pos is measured. A RAID 10 member of 8000
// sectors gives 4000 for a resync, but the full 8000 for a zero fill, which has to write both
// halves.
uint64_t LumraDriveGroup::sync_total_sectors() const {
    const uint64_t sectors = member_sectors();
    // A RAID 10 resync copies each primary half onto its mirror: half a member's sectors.
    if (mode == luapi::DGM_RAID10 && !(flags & luapi::DGF_ZERO_INIT)) return sectors / 2;
    return sectors;
}

void LumraDriveGroup::finish_sync() {
    // With resync_restarted set the position is kept, so that a resync begun anew is not recorded
    // as complete.
    if (!resync_restarted) sync_pos = kFullySynced;
    flags &= ~uint32_t(luapi::DGF_INIT | luapi::DGF_RESYNC | luapi::DGF_ZERO_INIT);
    for (const auto& m : members)
        if (m->state == kPdsRebuild) m->rebuild_done();
    lumra::clear_dg_cc_error(dg_id);
}

// Stores the speed and returns true only if it changed while a rebuild, initialisation, resync or
// consistency check is under way. The check does not show in the group's state, so it is
// recognised by a non-zero policy in the active slot.
bool LumraDriveGroup::set_rebuild_speed(int32_t speed) {
    if (speed == rebuild_speed) return false;
    rebuild_speed = speed;
    if (state == luapi::DGS_RECOVERY || state == luapi::DGS_INIT || state == luapi::DGS_RESYNC)
        return true;
    const lumra::DGLaunchSlot* slot = active_slot();
    return slot && lumra::ipc_load(slot->cc_policy) != 0;
}

// Null without an IPC page or for an id outside 0 to kMaxDriveGroups - 1, which would index past
// the slot array; callers have to test the result.
lumra::DGLaunchSlot* LumraDriveGroup::staged_slot() const {
    if (!ipc_page || dg_id < 0 || dg_id >= lumra::kMaxDriveGroups) return nullptr;
    return &ipc_page->staged[dg_id];
}

lumra::DGLaunchSlot* LumraDriveGroup::active_slot() const {
    if (!ipc_page || dg_id < 0 || dg_id >= lumra::kMaxDriveGroups) return nullptr;
    return &ipc_page->active[dg_id];
}
