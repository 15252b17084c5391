/*
 * Keeps a drive's flags, derived state and rebuild position in step with one another and with the
 * IPC page. Group assignment, markers and the end of a rebuild change the flags, then update_state
 * derives the state, publishes it, updates the LED, records an event and notifies. Rebuild
 * progress takes a shorter path that leaves the state alone. Disable and reset run the kind's own
 * operation with retries and hand a drive that fails it to hot_removed.
 */
#include "physical_drive.h"

#include <lumraapi_async.pb.h>
#include <lumraapi_private.pb.h>

#include "core_links.h"
#include "drive_text.h"
#include "lumraserver/gpu/device/ipc_layout.h"
#include "lumraserver/platform/logger.h"
#include "lumraserver/platform/lumra_errno.h"
#include "lumraserver/platform/raw_io.h"

// Flags and rebuild position come from the record, and the first update_state derives the state
// from them. Until an instance is set, nothing reaches the IPC page.
LumraPhysicalDrive::LumraPhysicalDrive(const KernelPtr& kernel_handle, const DmaSpacePtr& dma,
                                       const GpuPtr& gpu_device, const LedPtr& leds_in,
                                       lumra::IPCPage* page,
                                       const luapi::PhysicalDriveConfig& config)
    : kernel(kernel_handle),
      dma_space(dma),
      gpu(gpu_device),
      led_manager(leds_in),
      ipc_page(page),
      notifier(drive_change_notifier()),
      pd_type(static_cast<uint32_t>(config.pd_type())),
      guid(config.guid()),
      dg_id(config.dg_id()),
      pd_id(config.pd_id()),
      flags(config.flags()),
      rebuild_pos(config.rebuild_pos()),
      sed_key(config.sed_key()),
      timeout_ms(config.timeout_ms()),
      uuid(config.uuid()),
      restricted_nr_sects(config.restricted_nr_sects()) {
    // Only the kernel driver's NVMe PCI path can forward doorbells.
    if (pd_type != kPdtNvmePci) flags &= ~kPdfDblfwd;
}

LumraPhysicalDrive::~LumraPhysicalDrive() = default;

std::shared_ptr<DriveLedService> LumraPhysicalDrive::leds() const {
    return led_manager ? led_manager : drive_led_service();
}

void LumraPhysicalDrive::update_bay_led() {
    auto manager = leds();
    if (!manager) return;
    if (flags & kPdfLocating)
        manager->locate_pd(led_info());
    else
        manager->update_pd_led(led_info());
}

void LumraPhysicalDrive::publish_to_ipc() {
    // Instances outside the IPC page's drive arrays are never published (the kinds refuse
    // them when the driver hands one out).
    if (!ipc_page || instance < 0 || instance >= lumra::kDriveSlots) return;
    if (state == kPdsMissing && keep_engine_state) return;
    ipc_page->pd_state[instance] = state;
    ipc_page->rebuild_pos[instance] = rebuild_pos;
}

int LumraPhysicalDrive::update_state(int hint) {
    const uint32_t old_state = state;
    // The hint only decides whether MISSING holds. Flags survive a removal, so a member with used
    // and degraded set (1|8) that went MISSING comes back as REBUILD with hint 1; with hint 0 a
    // missing drive stays missing whatever its flags say.
    if (hint == -1)
        state = kPdsMissing;
    else if (hint == 1)
        state = kPdsUnknown;

    if (state != kPdsMissing) {
        // The order is the priority: disabled, then error, then degraded. A member with used,
        // error and degraded set (1|2|8 = 11) is FAILED, not REBUILD. Without kPdfUsed the
        // degraded flag has no effect.
        if (flags & kPdfDisabled)
            state = kPdsOffline;
        else if ((flags & kPdfUsed) && (flags & kPdfError))
            state = kPdsFailed;
        else if ((flags & kPdfUsed) && (flags & kPdfDegraded))
            state = kPdsRebuild;
        else if (flags & kPdfUsed)
            state = kPdsOnline;
        else if (flags & kPdfError)
            state = kPdsUnconfiguredBad;
        else
            state = kPdsUnconfiguredGood;
    }

    publish_to_ipc();

    int result = 0;
    if (state != old_state) {
        const bool was_active = pd_state_active(static_cast<int32_t>(old_state));
        const bool is_active = pd_state_active(static_cast<int32_t>(state));
        // ONLINE to REBUILD gives 1, since both are active; OFFLINE to ONLINE gives 2 and ONLINE
        // to FAILED gives 3.
        result = (!was_active && is_active) ? 2 : (was_active && !is_active) ? 3 : 1;
        update_led();
        lumra::record_drive_event(
            pd_state_event_code(static_cast<int32_t>(state)),
            {{"pd_id", std::to_string(pd_id)},
             {"st_old", pd_state_to_string(static_cast<int32_t>(old_state))}});
    }
    if (state == kPdsRebuild) lumra::log()->debug("PD{}: rebuild pos {}", pd_id, rebuild_pos);
    // Sent even when the state is unchanged, because the caller may have altered flags, the group
    // or the rebuild position.
    if (notifier) notifier->notify({luapi::LUMRA_PD});
    return result;
}

// Without rebuild, a kPdfDegraded set earlier stays in force, and the drive still becomes REBUILD
// at its old position unless an error or disabled flag outranks it.
int LumraPhysicalDrive::assign_to_dg(int32_t new_dg_id, bool rebuild) {
    dg_id = new_dg_id;
    flags |= kPdfUsed;
    if (rebuild) {
        flags |= kPdfDegraded;
        rebuild_pos = 0;
    }
    return update_state(0);
}

int LumraPhysicalDrive::unassign() {
    // kPdfError and kPdfDisabled stay: a failed member becomes UNCONFIGURED_BAD, and an offline
    // one remains OFFLINE outside the group.
    flags &= ~(kPdfUsed | kPdfDegraded);
    dg_id = -1;
    rebuild_pos = 0;
    return update_state(0);
}

int LumraPhysicalDrive::marker_outcome(int32_t marker, uint32_t& new_flags,
                                       uint64_t& new_rebuild_pos) const {
    new_flags = flags;
    new_rebuild_pos = rebuild_pos;
    switch (marker) {
        case kPdmOffline:
            if (flags & kPdfDisabled) return -1;
            new_rebuild_pos = 0;
            new_flags |= kPdfDisabled;
            return 0;
        case kPdmOnline:
            if (!(flags & kPdfDisabled) || foreign_metadata()) return -1;
            new_flags &= ~kPdfDisabled;
            return 0;
        case kPdmBad:
            if (flags & kPdfError) return -1;
            // Makes sure the member is rebuilt when it returns. Flags 1 become 1|2|8 (FAILED), and
            // a later good marker leaves 1|8, which is REBUILD from 0 rather than ONLINE. A member
            // in REBUILD carries the flag already.
            if (state == kPdsOnline) new_flags |= kPdfDegraded;
            new_rebuild_pos = 0;
            new_flags |= kPdfError;
            return 0;
        case kPdmGood:
            if (!(flags & kPdfError)) return -1;
            new_flags &= ~kPdfError;
            return 0;
        default:
            return -2;
    }
}

int LumraPhysicalDrive::apply_marker(int32_t marker) {
    // Cleared before the marker is judged: an offline marker on a drive the worker already took
    // offline is refused with -1, yet from then on the offline state counts as the
    // administrator's.
    if (marker == kPdmOffline || marker == kPdmOnline) offline_for_io = false;
    uint32_t new_flags = 0;
    uint64_t new_rebuild_pos = 0;
    if (const int r = marker_outcome(marker, new_flags, new_rebuild_pos); r < 0) return r;
    // The administrator takes the drive back with its failed internal I/O forgiven: left set,
    // the worker's next pass would take it offline again. A failure after this sets it anew.
    if (marker == kPdmOnline) io_failed = false;
    flags = new_flags;
    rebuild_pos = new_rebuild_pos;
    return update_state(0);
}

void LumraPhysicalDrive::mark_offline() {
    if (flags & kPdfDisabled) return;
    rebuild_pos = 0;
    flags |= kPdfDisabled;
    update_state(0);
}

bool LumraPhysicalDrive::degrade_if_inactive() {
    if (state == kPdsOnline || state == kPdsRebuild) return true;
    // The state and the IPC page keep their values until the next update_state. An OFFLINE or
    // FAILED drive would keep its state anyway, as those flags rank above kPdfDegraded; the mark
    // takes effect once they are cleared.
    flags |= kPdfDegraded;
    rebuild_pos = 0;
    return false;
}

void LumraPhysicalDrive::rebuild_done() {
    // Only a member still being rebuilt: one that failed or went offline after the pass wrote
    // its rows missed the writes since, and is rebuilt again when it returns.
    if (state != kPdsRebuild) {
        lumra::log()->error("Rebuild done on PD state: {}",
                            pd_state_to_string(static_cast<int32_t>(state)));
        return;
    }
    rebuild_pos = kRebuildDone;
    // Stored ahead of the state change: publish_to_ipc writes the state before the position, so
    // otherwise ONLINE would briefly stand beside an unfinished position.
    if (ipc_page && instance >= 0 && instance < lumra::kDriveSlots)
        ipc_page->rebuild_pos[instance] = kRebuildDone;
    flags &= ~kPdfDegraded;
    update_state(0);
}

void LumraPhysicalDrive::update_rebuild_progress(uint64_t pos) {
    if (state != kPdsRebuild) {
        lumra::log()->error("Update rebuild progress on PD state: {}",
                            pd_state_to_string(static_cast<int32_t>(state)));
        return;
    }
    rebuild_pos = pos;
    if (ipc_page && instance >= 0 && instance < lumra::kDriveSlots)
        ipc_page->rebuild_pos[instance] = pos;
    if (notifier) notifier->notify({luapi::LUMRA_PD});
}

int LumraPhysicalDrive::retry_busy(int (LumraPhysicalDrive::*op)()) {
    int rc = 0;
    for (int call = 0; call < 3; ++call) {
        // The member pointer names the base method, but the call is virtual and reaches the kind's
        // override. A third busy answer is returned as the failure.
        rc = (this->*op)();
        if (rc != -lumra::kEBUSY) break;
    }
    return rc;
}

int LumraPhysicalDrive::disable() {
    lumra::log()->debug("Disabling PD{}", pd_id);
    if (state == kPdsMissing) {
        lumra::log()->debug("Cannot disable missing PD");
        return 0;
    }
    const int rc = retry_busy(&LumraPhysicalDrive::disable_device);
    if (rc < 0) {
        lumra::log()->error("Failed to disable PD{}: {}", pd_id, rc);
        hot_removed();
        return rc;
    }
    if (flags & kPdfVwcOff) set_vwc(false);
    lumra::log()->debug("Disable PD{} done", pd_id);
    return 0;
}

int LumraPhysicalDrive::reset() {
    lumra::log()->debug("Resetting PD{}", pd_id);
    if (state == kPdsMissing) {
        lumra::log()->debug("Cannot reset missing PD");
        return 0;
    }
    const int rc = retry_busy(&LumraPhysicalDrive::reset_device);
    if (rc < 0) {
        lumra::log()->error("Failed to reset PD{}: {}", pd_id, rc);
        hot_removed();
        return rc;
    }
    // A controller reset can bring back the default write cache setting, so a drive meant to run
    // without its cache is told again. A failure here does not fail the reset.
    if (flags & kPdfVwcOff) set_vwc(false);
    lumra::log()->debug("Reset PD{} done", pd_id);
    return 0;
}

int LumraPhysicalDrive::flush() {
    InternalIoRequest request{};
    request.type = kInternalIoFlush;
    request.buffer = 0;
    request.offset = 0;
    request.length = 4096;
    return internal_io(request);
}

bool LumraPhysicalDrive::writes_may_be_cached() {
    bool enabled = false;
    const int rc = get_vwc(enabled);
    return rc == 0 ? enabled : rc != -lumra::kENOTSUP;
}

int32_t LumraPhysicalDrive::numa_node() const {
    if (pd_type != kPdtNvmePci) return -1;
    if (state != kPdsOnline && state != kPdsRebuild && state != kPdsUnconfiguredGood) return -1;
    return device_numa_node;
}

void LumraPhysicalDrive::read_numa_node() {
    // A failed query stores -1, so the node of an earlier bring-up does not linger.
    int32_t node = -1;
    device_numa_node = lumra_os_get_numa_node(devpath, node) == 0 ? node : -1;
}

PdLedInfo LumraPhysicalDrive::led_info() const {
    PdLedInfo info;
    info.slot_location = slot_location;
    info.controller_location = controller_location;
    info.devpath = devpath;
    info.state = static_cast<int32_t>(state);
    info.hotspare = (flags & kPdfHotspare) != 0;
    info.locating = (flags & kPdfLocating) != 0;
    return info;
}

std::string LumraPhysicalDrive::pd_state_text() const {
    return pd_state_to_string(static_cast<int32_t>(state));
}
