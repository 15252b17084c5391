/*
 * Builds a drive from an id reserved in the kernel driver and made-up geometry, and answers the
 * drive operations without touching media. The constructor takes the id and the destructor gives
 * it back, so the two must stay paired. Cache changes, internal I/O and hot-plug calls are refused
 * as unsupported.
 */
#include "fake_drive.h"

#include "lumraserver/gpu/device/ipc_layout.h"
#include "lumraserver/platform/driver_commands.h"
#include "lumraserver/platform/logger.h"
#include "lumraserver/platform/lumra_errno.h"

namespace {

constexpr uint64_t kFakeDriveSectors = 0x80000000;  // 1 TiB of 512-byte sectors

}  // namespace

FakeDrive::FakeDrive(const KernelPtr& kernel_handle, const DmaSpacePtr& dma,
                     const GpuPtr& gpu_device, const LedPtr& leds_in, lumra::IPCPage* page,
                     const luapi::PhysicalDriveConfig& config)
    : LumraPhysicalDrive(kernel_handle, dma, gpu_device, leds_in, page, config) {
    const int id = lumra_os_alloc_id(kernel);
    if (id < 0) {
        update_state(-1);
        return;
    }
    if (id >= lumra::kDriveSlots) {
        lumra::log()->error("PD{}: driver gave instance {} out of range", pd_id, id);
        // The id is returned here because instance has not been set yet.
        lumra_os_free_id(kernel, static_cast<uint32_t>(id));
        update_state(-1);
        return;
    }
    instance = id;
    devpath = "lumradev:fake" + std::to_string(pd_id);
    model = "LUMRA_Fake_PD";
    // A configured limit only shrinks the drive: 0 or a value above the default size selects the
    // default.
    const uint64_t sectors = (restricted_nr_sects != 0 && restricted_nr_sects <= kFakeDriveSectors)
                                 ? restricted_nr_sects
                                 : kFakeDriveSectors;
    // Rounds down to a multiple of 8 sectors (4 KiB), so 1001 becomes 1000.
    nr_sects = sectors & ~uint64_t{7};
    nrq = lumra::kDriveQueues;
    qlen = 9;
    lba_shift = 9;
    update_state(0);
    lumra::log()->info("PD{} created: guid {} state {} nrq {} qlen {}", pd_id, guid,
                       pd_state_text(), nrq, qlen);
}

FakeDrive::~FakeDrive() {
    if (state == kPdsMissing) return;
    lumra_os_free_id(kernel, static_cast<uint32_t>(instance));
    lumra::log()->info("PD{} destroyed", pd_id);
}

// Succeeds without doing anything, as there is no media to deallocate.
int FakeDrive::dealloc() {
    lumra::log()->debug("PD{} supports fake dealloc", pd_id);
    return 0;
}

int FakeDrive::get_vwc(bool& enabled) {
    enabled = false;
    return 0;
}

int FakeDrive::set_vwc(bool) { return -lumra::kENOTSUP; }

// Metadata reads and writes end here too, which is why check_metadata skips fake drives.
int FakeDrive::internal_io(InternalIoRequest&) { return -lumra::kENOTSUP; }

int FakeDrive::hot_plugged() { return -lumra::kENOTSUP; }

int FakeDrive::hot_removed() { return -lumra::kENOTSUP; }
