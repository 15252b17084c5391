/*
 * Brings up an NVMe namespace as a drive on top of a driver block device. init() finds the
 * namespace in a fresh listing, reads its capabilities, creates the block device and derives
 * geometry and state; a hot plug runs the same path again. The capability bits it leaves behind
 * steer deallocation and the write cache calls. Flushes go straight to the disk, while other
 * internal requests take the base class's way.
 */
#include "nvme_fabric_drive.h"

#include "nvme_write_cache.h"
#include "lumraserver/platform/driver_handle.h"
#include "lumraserver/platform/logger.h"
#include "lumraserver/platform/lumra_errno.h"
#include "lumraserver/platform/nvme_query.h"
#include "lumraserver/platform/nvme_subsystem.h"
#include "lumraserver/platform/win_api.h"

NVMeFabricDrive::NVMeFabricDrive(const KernelPtr& kernel_handle, const DmaSpacePtr& dma,
                                 const GpuPtr& gpu_device, const LedPtr& leds_in,
                                 lumra::IPCPage* page, const luapi::PhysicalDriveConfig& config)
    : BlockBackedDrive(kernel_handle, dma, gpu_device, leds_in, page, config) {}

NVMeFabricDrive::~NVMeFabricDrive() {
    destroy_block_device();
    lumra::log()->info("PD{} destroyed: guid {}", pd_id, guid);
}

// A missing drive counts as done and returns 0 without touching the disk. Otherwise the disk must
// promise that deallocated blocks read as zeros, or the call ends with -ENOTSUP.
int NVMeFabricDrive::dealloc() {
    lumra::log()->debug("Dealloc PD{}", pd_id);
    if (state == kPdsMissing) {
        lumra::log()->warn("Cannot dealloc missing PD");
        return 0;
    }
    if (!(caps & lumra::kNvmeCapDeallocReadsZero)) {
        lumra::log()->debug("PD{} does not support dealloc", pd_id);
        return -lumra::kENOTSUP;
    }
    if (const int rc = lumra_os_nvme_dealloc(devpath); rc < 0) return rc;
    lumra::log()->debug("Dealloc PD{} done", pd_id);
    return 0;
}

int NVMeFabricDrive::get_vwc(bool& enabled) { return nvme_drive_get_vwc(*this, caps, enabled); }

int NVMeFabricDrive::set_vwc(bool enabled) { return nvme_drive_set_vwc(*this, caps, enabled); }

int NVMeFabricDrive::internal_io(InternalIoRequest& request) {
    if (request.type != kInternalIoFlush) return BlockBackedDrive::internal_io(request);
    // A namespace with a volatile write cache must be flushed when the engine stops.
    auto device = lumra_os_open_device_handle(devpath);
    // A failed open and a failed flush both end as -EIO, so callers cannot tell them apart.
    if (!device || !FlushFileBuffers(device->get())) {
        const int rc = -lumra::kEIO;
        lumra::log()->error("PD{}: Failed to do internal IO: {}", pd_id, rc);
        return rc;
    }
    return 0;
}

int NVMeFabricDrive::hot_plugged() {
    // The namespace is looked up anew, so the device path may differ from the one before the
    // removal.
    const int rc = init(1);
    if (rc < 0) {
        lumra::log()->error("PD{} hot_plugged: failed to init drive", pd_id);
        return rc;
    }
    lumra::log()->info("PD{} hot_plugged: guid {} devpath {} state {}", pd_id, guid, devpath,
                       pd_state_text());
    return 0;
}

int NVMeFabricDrive::init(int state_hint) {
    // Cleared before anything can fail, so a failed bring-up does not show the sizes or
    // capabilities of an earlier one.
    instance = -1;
    nrq = qlen = lba_shift = 0;
    nr_sects = 0;
    caps = 0;

    NVMeSubsystemList list;
    if (const int rc = lumra_os_nvme_list_subsystems(list); rc < 0) return fail_init(rc);

    // The GUID names a namespace by its WWID, or a subsystem by its NQN (its first namespace).
    const NVMeSubsystem* subsystem = nullptr;
    const NVMeNamespace* ns = nullptr;
    // A WWID leads to an NQN and a namespace id, and both must be in the listing. If either is
    // absent the search ends with -ENOENT; the NQN branch is tried only when the GUID is no known
    // WWID.
    if (auto ref = list.wwid_index.find(guid); ref != list.wwid_index.end()) {
        if (auto s = list.subsystems.find(ref->second.nqn); s != list.subsystems.end()) {
            subsystem = &s->second;
            if (auto n = subsystem->namespaces.find(ref->second.nsid);
                n != subsystem->namespaces.end())
                ns = &n->second;
        }
    } else if (auto s = list.subsystems.find(guid);
               s != list.subsystems.end() && !s->second.namespaces.empty()) {
        subsystem = &s->second;
        ns = &subsystem->namespaces.begin()->second;
    }
    if (!ns) return fail_init(-lumra::kENOENT);

    // Copied out because ns and subsystem point into the local list and end with it.
    devpath = ns->path;
    nsid = ns->nsid;
    model = subsystem->model;
    lumra::log()->debug("blk dev: {}", devpath);
    if (!disk_big_enough(ns->size)) return fail_init(-lumra::kEINVAL);
    // Before the block device, which a failure here would otherwise leave behind on a missing
    // drive: a namespace that does not answer its identify is not brought up, and partial
    // capabilities (the controller's without the namespace's) are not kept.
    uint64_t found_caps = 0;
    if (const int rc = lumra_os_nvme_get_caps(devpath, found_caps); rc != 0) {
        lumra::log()->error("nvme {} failed to get capabilities: {}", guid, rc);
        return fail_init(rc);
    }
    if (const int rc = create_block_device(); rc != 0) return fail_init(rc);
    // Part of the namespace is kept back from nr_sects: 1 GiB gives (1073741824 - 67108864) / 512
    // = 1966080 sectors.
    apply_block_geometry(ns->size);
    update_state(state_hint);
    // Set only once nothing can fail any more, but before set_vwc, which passes caps on. The
    // outcome of switching the cache off does not change the result of init.
    caps = found_caps;
    if (flags & kPdfVwcOff) set_vwc(false);
    return 0;
}
