#include "nvme_pci_drive.h"

#include <chrono>
#include <cstring>

#include <intrin.h>
#include <lumraapi_private.pb.h>

#include "drive_utils.h"
#include "lumraserver/gpu/device/ipc_layout.h"
#include "lumraserver/gpu/gpu_device.h"
#include "lumraserver/host/server_config.h"
#include "lumraserver/platform/clock.h"
#include "lumraserver/platform/disk_enum.h"
#include "lumraserver/platform/driver_commands.h"
#include "lumraserver/platform/driver_switch.h"
#include "lumraserver/platform/logger.h"
#include "lumraserver/platform/lumra_errno.h"
#include "lumraserver/platform/nvme_identify.h"
#include "lumraserver/platform/nvme_location.h"
#include "lumraserver/platform/nvme_query.h"
#include "lumraserver/platform/pci_location.h"
#include "nvme_write_cache.h"

namespace {

std::string cpu_brand() {
    char brand[49] = {};
    for (int leaf = 0; leaf < 3; ++leaf) {
        int regs[4] = {};
        __cpuid(regs, static_cast<int>(0x80000002u + leaf));
        std::memcpy(brand + 16 * leaf, regs, sizeof regs);
    }
    return brand;
}

std::string trimmed_serial(const char* bytes, size_t n) {
    std::string s(bytes, n);
    s = s.substr(0, s.find('\0'));
    const size_t end = s.find_last_not_of(" \t\r\n");
    return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

int16_t celsius_of(const uint8_t* log) {
    return static_cast<int16_t>((log[1] | (log[2] << 8)) - 273);
}

}  // namespace

NVMePCIDrive::NVMePCIDrive(const KernelPtr& kernel_handle, const DmaSpacePtr& dma,
                           const GpuPtr& gpu_device, const LedPtr& leds_in, lumra::IPCPage* page,
                           const luapi::PhysicalDriveConfig& config)
    : LumraPhysicalDrive(kernel_handle, dma, gpu_device, leds_in, page, config) {
    if (flags & kPdfDblfwd) {
        lumra::log()->info("PD{}: Manually enabled doorbell forwarding", pd_id);
        dblfwd = true;
        kmem = true;
    } else {
        lumra::LumraServerConfig server_config;
        if (server_config.get_global_bool("all_auto_dblfwd")) {
            lumra::log()->info("PD{}: Enabled doorbell forwarding by config", pd_id);
            dblfwd = true;
        } else if (cpu_brand().find("Xeon(R)") != std::string::npos &&
                   server_config.get_global_bool("intel_auto_dblfwd")) {
            lumra::log()->info("PD{}: Enabled doorbell forwarding by config on Intel Xeon platform",
                               pd_id);
            dblfwd = true;
        }
    }

    // Not on the system's driver: already bound (left so by an earlier run) or not there at
    // all, which the bind tells apart. The path is found again once the controller is bound.
    if (lumra_os_nvme_get_path(guid, devpath, false) != 0) devpath.clear();
    if (lumra_os_nvme_bind(guid) < 0) {
        update_state(-1);
        return;
    }
    if (kmem) lumra_os_forcekmem_set(kernel, guid);

    {
        std::lock_guard<std::mutex> lock(smart_lock);
        smart_paused = true;
        smart_running = true;
    }
    smart_thread = std::thread(&NVMePCIDrive::smart_worker, this);

    query_gpu_param = -1;
    if (init_drive(0) < 0) lumra::log()->error("{}: init_drive failed", guid);
    lumra::log()->info("PD{} created: guid {} state {} nrq {} qlen {} lba {} to {}", pd_id, guid,
                       pd_state_text(), nrq, qlen, lba_shift, timeout_ms);
}

NVMePCIDrive::~NVMePCIDrive() {
    if (state != kPdsMissing) {
        if (dblfwd) clear_forwarding();
        if (doorbell_map.mapped() && gpu) gpu->queue_unmap(doorbell_map.phys_addr, 4096);
    }
    if (auto manager = leds()) manager->reset_pd_led(led_info());
    stop_smart_worker();
    held_handle.reset();
    lumra::log()->info("PD{} destroyed: guid {}", pd_id, guid);
}

void NVMePCIDrive::stop_smart_worker() {
    {
        std::lock_guard<std::mutex> lock(smart_lock);
        smart_running = false;
        ++smart_wakes;
    }
    smart_wake.notify_all();
    // A drive whose bind failed never started its worker.
    if (smart_thread.joinable()) smart_thread.join();
}

void NVMePCIDrive::pause_smart() {
    std::lock_guard<std::mutex> lock(smart_lock);
    smart_paused = true;
}

void NVMePCIDrive::resume_smart() {
    {
        std::lock_guard<std::mutex> lock(smart_lock);
        smart_paused = false;
        smart_path = devpath;
        ++smart_wakes;
    }
    smart_wake.notify_all();
}

uint64_t NVMePCIDrive::smart_passes() {
    std::lock_guard<std::mutex> lock(smart_lock);
    return smart_pass;
}

uint32_t NVMePCIDrive::smart_read_started() {
    std::lock_guard<std::mutex> lock(smart_lock);
    return smart_stamp;
}

void NVMePCIDrive::clear_forwarding() {
    if (forwarding_instance < 0) return;
    lumra_os_dblfw_clear(kernel, static_cast<uint32_t>(forwarding_instance));
    forwarding_instance = -1;
}

int NVMePCIDrive::setup_forwarding() {
    const DblfwSetupRequest request{static_cast<uint32_t>(instance), nrq,
                                    static_cast<uint32_t>(dg_id)};
    const int rc = lumra_os_dblfw_setup(kernel, request);
    if (rc == 0) forwarding_instance = instance;
    return rc;
}

int NVMePCIDrive::fail_init(int rc) {
    query = NVMeQueryRecord{};
    held_handle.reset();
    caps = 0;
    lumra_os_nvme_unbind_path(guid, devpath);
    update_state(-1);
    // The controller is the system driver's again: the driver's instance is no longer ours.
    instance = -1;
    return rc;
}

int NVMePCIDrive::init_drive(int state_hint) {
    // The worker reads nothing while the drive is being brought up; it resumes at the end.
    pause_smart();
    query = NVMeQueryRecord{};
    std::memcpy(query.nqn, guid.data(), std::min(guid.size(), kMaxNqnChars - 1));

    const uint32_t tries = std::max<uint32_t>(20, (timeout_ms + 999) / 1000);
    int rc = 0;
    for (uint32_t attempt = 0; attempt < tries; ++attempt) {
        rc = lumra_os_pci_nvme_query(kernel, query);
        if (rc == 0) break;
        lumra::clock::sleep_for(std::chrono::seconds(1));
    }
    if (rc != 0) {
        lumra::log()->error("nvme {} failed to query info", guid);
        return fail_init(rc);
    }

    if (query.max_transfer_pages < 32) {
        lumra::log()->error("nvme {} has too small MDTS: {} pages", guid, query.max_transfer_pages);
        return fail_init(-lumra::kEINVAL);
    }
    if (query.mpsmin != 0) {
        lumra::log()->error("nvme {} MPSMIN is not zero({})", guid, query.mpsmin);
        return fail_init(-lumra::kEINVAL);
    }
    if (query.queue_len_shift < 8) {
        lumra::log()->error("nvme {} has too small queue len: {}", guid, query.queue_len_shift);
        return fail_init(-lumra::kEINVAL);
    }
    if (query.io_queues < 4) {
        lumra::log()->error("nvme {} supports too few I/O queues: {}", guid, query.io_queues);
        return fail_init(-lumra::kEINVAL);
    }
    // A drive slot of the queue table holds kDriveQueues queues; the engine's background queue
    // id is the fewest queues of the members, which must lie in the drive's own slot.
    if (query.io_queues > lumra::kDriveQueues) {
        lumra::log()->error("nvme {} supports too many I/O queues: {}", guid, query.io_queues);
        return fail_init(-lumra::kEINVAL);
    }
    // The doorbells of every queue the drive gets lie in the one page of doorbell registers
    // that is mapped for the GPU, 4-byte registers at least one stride apart.
    const uint64_t last_qid =
        std::min<uint64_t>(static_cast<uint64_t>(query.io_queues) + 1, lumra::kDriveQueues);
    if (query.doorbell_stride < 4 ||
        (2 * last_qid + 1) * query.doorbell_stride + 4 > kDoorbellPageBytes) {
        lumra::log()->error("nvme {} doorbell stride out of range: {}", guid,
                            query.doorbell_stride);
        return fail_init(-lumra::kEINVAL);
    }
    if (query.lba_shift != 9 && query.lba_shift != 12) {
        lumra::log()->error("nvme {} LBA shift not supported: {}", guid, query.lba_shift);
        return fail_init(-lumra::kEINVAL);
    }
    // The instance indexes the drive slots of the DMA space, the queue table and the IPC page.
    if (query.instance >= static_cast<uint32_t>(lumra::kDriveSlots)) {
        lumra::log()->error("nvme {} instance out of range: {}", guid, query.instance);
        return fail_init(-lumra::kEINVAL);
    }
    // The metadata area lies behind the usable sectors: past 2^64 bytes its offsets would wrap
    // into the data. (A copy: the packed record's field cannot be bound by reference.)
    const uint64_t capacity = query.capacity_sectors;
    if (capacity > kMaxUsableSectors) {
        lumra::log()->error("nvme {} capacity out of range: {} sectors", guid, capacity);
        return fail_init(-lumra::kEINVAL);
    }

    uint64_t slot = 0;
    if (const int slot_rc = get_slot_bdf_by_nqn(guid, slot, true); slot_rc != 0) {
        lumra::log()->warn("Failed to get slot bdf: nqn {} rc {}", guid, slot_rc);
    } else {
        slot_location = slot;
        lumra::log()->info("PD{} guid: {} slot bdf: {}", pd_id, guid,
                           format_bdf(static_cast<uint32_t>((slot >> 24) & 0x1FFFF),
                                      static_cast<uint32_t>((slot >> 16) & 0xFF),
                                      static_cast<uint32_t>((slot >> 8) & 0xFF),
                                      static_cast<uint32_t>(slot & 0xFF)));
        if (auto manager = leds()) {
            manager->add_pcie_slot(slot_location, -1);
            slot_id = manager->slot_of_bdf(slot_location);
        }
    }

    // Bound, queried, and still not listed on the product's driver: nothing can be opened.
    // The controller goes back through the path it was last known by.
    if (const int path_rc = lumra_os_nvme_get_path(guid, devpath, true); path_rc != 0) {
        lumra::log()->error("Failed to get devpath of nqn {}", guid);
        return fail_init(path_rc);
    }

    if (held_handle) {
        lumra::log()->debug("Release unexpectedly existing pd handle");
        held_handle.reset();
    }
    if (lumra::LumraServerConfig().get_global_bool("hold_pd_handle")) {
        held_handle = lumra_os_open_device_handle(devpath);
        if (!held_handle) return fail_init(-lumra::kEIO);
    }

    read_numa_node();
    uint64_t location = kUnknownLocation;
    if (lumra_os_nvme_get_bdf(guid, location, true) == 0) controller_location = location;
    instance = static_cast<int32_t>(query.instance);
    model.assign(query.model, sizeof query.model);
    serial = trimmed_serial(query.serial, sizeof query.serial);

    // Before the geometry is taken: a controller that does not answer its identify is given
    // back, and partial capabilities (the controller's without the namespace's) are not kept.
    uint64_t found_caps = 0;
    uint64_t namespace_bytes = 0;
    if (const int caps_rc = lumra_os_nvme_get_caps(devpath, found_caps, &namespace_bytes);
        caps_rc != 0) {
        lumra::log()->error("nvme {} failed to get capabilities: {}", guid, caps_rc);
        return fail_init(caps_rc);
    }
    // The driver's usable sectors and the metadata area behind them lie inside the namespace,
    // or the area's writes would land on someone's data.
    if (namespace_bytes < kMetadataAreaBytes ||
        capacity > (namespace_bytes - kMetadataAreaBytes) / 512) {
        lumra::log()->error(
            "nvme {} capacity of {} sectors leaves no metadata area in its namespace of {} bytes",
            guid, capacity, namespace_bytes);
        return fail_init(-lumra::kEINVAL);
    }

    uint64_t sectors = capacity;
    if (restricted_nr_sects != 0 && sectors > restricted_nr_sects) sectors = restricted_nr_sects;
    nr_sects = sectors & ~uint64_t{7};
    nrq = static_cast<uint32_t>(query.io_queues);
    qlen = std::min<uint32_t>(query.queue_len_shift, 15);
    lba_shift = query.lba_shift;
    timeout_ms = query.timeout_ms;
    query_gpu_param = static_cast<int32_t>(query.gpu_param);
    if (query.force_dblfwd) {
        dblfwd = true;
        kmem = true;
        lumra::log()->info("PD{} forced doorbell forward by driver", pd_id);
    }

    // A self-encrypting drive is unlocked before its state is published: one whose unlock
    // fails never shows as usable, not even for the moment before the failure.
    if (const int unlock = sed_unlock(); unlock < 0) {
        lumra::log()->error("{}: SED unlock failed", guid);
        update_state(-1);
        return unlock;
    }
    update_state(state_hint);
    caps = found_caps;

    uint8_t log[512] = {};
    if (lumra_os_nvme_get_smart_log(devpath, log) < 0) {
        lumra::log()->error("PD{}: Failed to get S.M.A.R.T information", pd_id);
    } else {
        std::memcpy(smart.log.data(), log, sizeof log);
        smart.valid = true;
        smart.temperature = celsius_of(log);
        lumra::log()->trace(
            "PD{} get smart log temperature={}, critical warning={}, avail_spare={}, "
            "spare_thresh={}, wearout={}",
            pd_id, smart.temperature, log[0], log[3], log[4], log[5]);
    }
    if (flags & kPdfVwcOff) set_vwc(false);
    resume_smart();
    return 0;
}

int NVMePCIDrive::reset_device() {
    pause_smart();
    if (dblfwd) clear_forwarding();
    const int rc = lumra_os_pci_nvme_reset(kernel, static_cast<uint32_t>(dg_id),
                                           static_cast<uint32_t>(instance));
    if (rc < 0) {
        lumra::log()->error("Failed to reset PD{}", pd_id);
        return rc;
    }
    io_failed = false;
    if (dblfwd && !doorbell_mapped()) setup_forwarding();
    resume_smart();
    return 0;
}

int NVMePCIDrive::dealloc() {
    lumra::log()->debug("Dealloc PD{}", pd_id);
    if (state == kPdsMissing) {
        lumra::log()->warn("Cannot dealloc missing PD");
        return -lumra::kENODEV;
    }
    if (!(caps & lumra::kNvmeCapDeallocReadsZero)) {
        lumra::log()->debug("PD{} does not support dealloc", pd_id);
        return -lumra::kENOTSUP;
    }
    const int rc = lumra_os_pci_nvme_dealloc(kernel, static_cast<uint32_t>(instance));
    if (rc != 0) {
        lumra::log()->error("Failed to dealloc PD{}", pd_id);
        return rc;
    }
    lumra::log()->debug("Dealloc PD{} done", pd_id);
    return 0;
}

int NVMePCIDrive::disable_device() {
    pause_smart();
    if (dblfwd) clear_forwarding();
    const int rc = lumra_os_pci_nvme_ctrler_disable(kernel, static_cast<uint32_t>(instance));
    if (rc < 0) {
        lumra::log()->error("Failed to disable PD{}", pd_id);
        return rc;
    }
    return 0;
}

bool NVMePCIDrive::writes_zeroes() const { return (caps & lumra::kNvmeCapWriteZeroes) != 0; }

int NVMePCIDrive::get_vwc(bool& enabled) { return nvme_drive_get_vwc(*this, caps, enabled); }

int NVMePCIDrive::set_vwc(bool enabled) { return nvme_drive_set_vwc(*this, caps, enabled); }

int NVMePCIDrive::internal_io(InternalIoRequest& request) {
    request.pd_id = static_cast<uint32_t>(pd_id);
    request.instance = static_cast<uint32_t>(instance);
    const int rc = lumra_os_pci_internal_io(kernel, request);
    if (rc != 0) {
        io_failed = true;
        lumra::log()->error("Failed to do internal IO to PD{}: {}", pd_id, rc);
    }
    return rc;
}

int NVMePCIDrive::hot_plugged() {
    if (state != kPdsMissing) {
        lumra::log()->debug("PD{} hotplugged in state {}", pd_id, pd_state_text());
        return -lumra::kEALREADY;
    }
    // An internal I/O tried while the drive was out of its bay says nothing of the drive that
    // came back: left set, the worker would take the returned drive offline.
    io_failed = false;
    // A drive put back in its bay was without power: a self-encrypting one is locked again and
    // is unlocked (in the bring-up) before anything reads or writes its media.
    const int rc = init_drive(1);
    if (rc < 0) {
        lumra::log()->error("{}: init_drive failed: {}", guid, rc);
        return rc;
    }
    lumra::log()->info("PD{} hotplugged, state {}", pd_id, pd_state_text());
    return 0;
}

int NVMePCIDrive::hot_removed() {
    if (state == kPdsMissing) {
        lumra::log()->warn("PD{} hotremoved in missing state {}", pd_id, pd_state_text());
        return -lumra::kEALREADY;
    }
    held_handle.reset();
    // The internal I/O failed because the drive was already gone.
    io_failed = false;
    if (offline_for_io) {
        flags &= ~kPdfDisabled;
        offline_for_io = false;
    }
    update_state(-1);
    instance = -1;
    return 0;
}

void NVMePCIDrive::smart_worker() {
    lumra::log()->debug("PD{}: SMART worker thread started", pd_id);
    std::unique_lock<std::mutex> lock(smart_lock);
    for (uint64_t counter = 0; smart_running; ++counter) {
        if (!smart_paused && counter % 16 == 0) {
            smart_stamp = static_cast<uint32_t>(steady_seconds());
            const std::string path = smart_path;
            lock.unlock();
            lumra::log()->trace("PD{}: Getting SMART log...", pd_id);
            uint8_t log[512] = {};
            const int err = lumra_os_nvme_get_smart_log(path, log);
            lumra::log()->trace("PD{}: Got SMART log: err={}", pd_id, err);
            lock.lock();
            smart_stamp = 0;
            if (smart_running && err == 0) {
                std::memcpy(smart_new.log.data(), log, sizeof log);
                smart_new.temperature = celsius_of(log);
                smart_new.valid = true;
            }
        }
        if (!smart_running) break;
        // Until woken or a whole second has passed: an early return of the wait is no pass,
        // or the reads would come far more often than every 16 s.
        const uint64_t wakes = smart_wakes;
        lumra::clock::wait_until(smart_wake, lock,
                                 lumra::clock::steady_now() + std::chrono::seconds(1),
                                 [&] { return !smart_running || smart_wakes != wakes; });
        smart_pass = counter + 1;
    }
    lumra::log()->debug("PD{}: SMART worker thread ended", pd_id);
}

bool NVMePCIDrive::check_smart() {
    lumra::log()->trace("PD{}: Check SMART", pd_id);
    if (state != kPdsOnline && state != kPdsRebuild && state != kPdsUnconfiguredGood) return false;
    {
        std::lock_guard<std::mutex> lock(smart_lock);
        if (smart_stamp == 0) {
            if (smart_new.valid) smart = smart_new;
            return false;
        }
        if (steady_seconds() - static_cast<int64_t>(smart_stamp) <= kSmartHangSeconds) return false;
        lumra::log()->error("PD{}: Failed to update S.M.A.R.T. (timedout)", pd_id);
    }
    // Counted as removed, but the controller that holds the read may still be there and answer
    // the GPU engine's commands late, moving their data: the engine is not told it is gone.
    keep_engine_state = true;
    hot_removed();
    keep_engine_state = false;
    return true;
}
