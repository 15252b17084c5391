/*
 * Runs a virtual drive through its life in the kernel driver: start creates it from the stored
 * record and the group's present layout, resume passes on a new group state, and stop destroys it.
 * The running flag gates all three, and changes only after the driver call succeeded. The system
 * disk appears some time after a start, so its path is cleared at start and stop and searched by
 * NQN when needed. Path and state reporting also take a linked stripe cache into account.
 */
#include "lumraserver/drives/virtual_drive.h"

#include "lumraapi_private.pb.h"
#include "lumraapi_public.pb.h"
#include "lumraserver/drives/drive_group.h"
#include "lumraserver/drives/drive_group_records.h"
#include "lumraserver/drives/drive_text.h"
#include "lumraserver/platform/disk_enum.h"
#include "lumraserver/platform/driver_commands.h"
#include "lumraserver/platform/logger.h"

// Only copies the record and derives the kernel index; nothing reaches the driver before start().
// The owner is dereferenced here and kept as a plain pointer, so it must not be null and must
// outlive the drive.
LumraVirtualDrive::LumraVirtualDrive(LumraDriveGroup* owner, const luapi::VirtualDriveConfig& r,
                                     std::shared_ptr<LumraHandle> handle)
    : group(owner),
      dg_id(owner->dg_id),
      vd_id(r.vd_id()),
      kernel_index(lumra::vd_kernel_index(owner->dg_id, r.vd_id())),
      block_offset(r.block_offset()),
      block_num(r.block_num()),
      nqn(r.nqn()),
      model(r.model()),
      serial(r.serial()),
      fw_rev(r.fw_rev()),
      kernel(std::move(handle)),
      uuid(r.uuid()) {}

namespace {

// Whether the group lets its drives run now; logs why not.
bool group_lets_run(const LumraDriveGroup& g, int32_t vd_id, const char* verb) {
    // A refusal is not an error: start and resume both return 0 after it. A caller that must know
    // whether the drive really runs has to look at running.
    const auto state = static_cast<int32_t>(g.state);
    if (!dg_state_active(state)) {
        lumra::log()->warn("DG{}: Cannot {} VD{} in state {}", g.dg_id, verb, vd_id,
                           dg_state_to_string(state));
        return false;
    }
    if (g.flags & luapi::DGF_ZERO_INIT) {
        // The GPU engine zeroes the group first; a later kick starts the drive.
        lumra::log()->info("DG{}: Skip {} VD{} in state {}(ZERO)", g.dg_id, verb, vd_id,
                           dg_state_to_string(state));
        return false;
    }
    return true;
}

}  // namespace

int LumraVirtualDrive::start() {
    lumra::log()->info("DG{}: Start VD{} start", dg_id, vd_id);
    if (running) {
        lumra::log()->warn("DG{}: VD{} already started", dg_id, vd_id);
        return 0;
    }
    if (!group_lets_run(*group, vd_id, "start")) return 0;

    // Mode, state and member count are read from the group at this moment, so the driver sees the
    // layout as of this start and not as of construction.
    lumra::VdCreateFields f;
    f.block_offset = block_offset;
    f.block_num = block_num;
    f.dg_id = dg_id;
    f.vd_id = vd_id;
    f.group_mode = group->mode;
    f.group_state = group->state;
    f.member_nr = static_cast<uint32_t>(group->members.size());
    f.kmem_member = group->kmem_member;
    f.nqn = nqn;
    f.model = model;
    f.serial = serial;
    f.fw_rev = fw_rev;
    VDCreateRequest request = lumra::make_vd_create_request(f);
    const int r = lumra_os_vd_create(kernel, request);
    if (r != 0) {
        lumra::log()->error("DG{}: Can not start VD{}: {}", dg_id, vd_id, r);
        return r;
    }
    devpath.clear();  // the disk shows up later and is found on its arrival
    running = true;
    lumra::log()->info("DG{}: Start VD{} end, NQN {}", dg_id, vd_id, nqn);
    return 0;
}

int LumraVirtualDrive::stop() {
    lumra::log()->info("DG{}: Stop VD{} start", dg_id, vd_id);
    if (!running) {
        lumra::log()->warn("DG{}: VD{} has not started yet", dg_id, vd_id);
        return 0;
    }
    const int r = lumra_os_vd_destroy(kernel, kernel_index);
    if (r != 0) {
        // running stays true on failure, so stop can be called again and the drive still counts as
        // live.
        lumra::log()->error("DG{}: Can not stop VD{}: {}", dg_id, vd_id, r);
        return r;
    }
    devpath.clear();
    running = false;
    lumra::log()->info("DG{}: Stop VD{} end", dg_id, vd_id);
    return 0;
}

int LumraVirtualDrive::resume() {
    lumra::log()->debug("DG{}: Resume VD{} start", dg_id, vd_id);
    if (!running) {
        lumra::log()->debug("DG{}: VD{} has not started yet", dg_id, vd_id);
        return 0;
    }
    if (!group_lets_run(*group, vd_id, "resume")) return 0;
    // One word carries both the kernel index and the group's state, which is how the driver learns
    // of a state change without the drive being created again. Only negative results fail here,
    // whereas start and stop fail on any non-zero one.
    const int r = lumra_os_vd_resume(kernel, lumra::vd_resume_word(kernel_index, group->state));
    if (r < 0) {
        lumra::log()->error("DG{}: Failed to resume VD{}: {}", dg_id, vd_id, r);
        return r;
    }
    lumra::log()->debug("DG{}: Resume VD{} end", dg_id, vd_id);
    return 0;
}

// Only reports the condition; it does not stop the drive, so callers must do that before
// destroying it.
void LumraVirtualDrive::check_not_running() const {
    if (running) lumra::log()->error("DG{}: Destroying running VD{}!!!!!!!!!!!!!!!!", dg_id, vd_id);
}

// A known path is returned as is; otherwise the disk is searched by NQN on each call and the
// result is not kept, since the method is const. Failure gives the text "N/A", which callers must
// test for along with an empty string.
std::string LumraVirtualDrive::device_path() const {
    if (!devpath.empty() && devpath != "N/A") return devpath;
    std::string found;
    if (lumra_os_scsi_get_physicaldrive(nqn, found) != 0) return "N/A";
    return found;
}

void LumraVirtualDrive::refresh_device_path() {
    // A failed search stores "N/A", which counts as unknown here, so the next refresh searches
    // again.
    if (devpath.empty() || devpath == "N/A") devpath = device_path();
}

// A drive serving as a cache shows a label instead of a path. A drive with a cache shows the
// mapper device, or nothing until the target is active, so its bare disk is not offered in place
// of the stacked one. With stored set, a plain drive's path comes without a disk search.
std::string LumraVirtualDrive::display_path(bool stored) const {
    if (cached_vd) return "= Stripe Cache =";
    if (cache_vd) {
        if (running && cache_active)
            return "/dev/mapper/dg" + std::to_string(dg_id) + "vd" + std::to_string(vd_id);
        return "";
    }
    return stored ? devpath : device_path();
}

// A cache that is not optimal decides the result, even when the drive's own group is in a
// different bad state. With an optimal cache, or none, the group's state counts.
uint32_t LumraVirtualDrive::state() const {
    if (cache_vd) {
        const uint32_t cache_state = cache_vd->state();
        if (cache_state != luapi::DGS_OPTIMAL) return cache_state;
    }
    return group->state;
}
