// Drives that come and go while the service runs: disk interfaces arriving and leaving,
// NVMe subsystems back on the system driver, and the kernel driver's own events (drive
// added, removed, reset, failed, and "look at the activity word again"). Each entry point
// takes the service mutex and does nothing beyond its first log line until the core is ready.
#include <cctype>
#include <string>

#include "config_store.h"
#include "event_db.h"
#include "resource_update_notifier.h"
#include "service.h"
#include "lumraserver/drives/drive_group.h"
#include "lumraserver/drives/drive_text.h"
#include "lumraserver/drives/physical_drive.h"
#include "lumraserver/platform/disk_enum.h"
#include "lumraserver/platform/driver_commands.h"
#include "lumraserver/platform/driver_switch.h"
#include "lumraserver/platform/logger.h"
#include "lumraserver/platform/string_convert.h"
#include "lumraserver/platform/volumes.h"
#include "lumraserver/platform/win_api.h"

namespace lumra {

namespace {

// Must stay in lower case: handle_disk_added looks for it as a substring of a path that has
// already been lowered.
constexpr char kOwnVirtualDisk[] = "scsi#disk&ven_lumra&prod_virtual_drive";
// Compared with the kind that lumra_os_get_disk_id fills in; handle_disk_added returns on such a
// disk before it reaches handle_pd_added.
constexpr int32_t kDiskKindNvmeFabric = 2;

// Works byte by byte on its own copy. The cast to unsigned char is needed because tolower is
// undefined for negative values, which a plain char can hold for bytes above 127.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Cuts after the last character that is not in blanks: for "ab  " that is index 1, so the erase
// starts at 2. Text made of blanks alone gives npos and is erased from 0, which leaves it empty.
void trim_right(std::string& text, const char* blanks) {
    const size_t end = text.find_last_not_of(blanks);
    text.erase(end == std::string::npos ? 0 : end + 1);
}

// "\\.\PHYSICALDRIVE<n>" of the disk behind the interface path, empty when it cannot be asked.
std::string disk_name_of(const std::string& path) {
    const WString wide = utf8_to_wide(path);
    // Sharing both read and write lets the open succeed while others hold the disk open for
    // reading or writing.
    HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        log()->debug("Failed to open devpath[{}] LastError={}", path, GetLastError());
        return {};
    }
    STORAGE_DEVICE_NUMBER number{};
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(handle, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number,
                                    sizeof number, &returned, nullptr);
    // Read before CloseHandle, which may overwrite the thread's last error.
    const DWORD error = GetLastError();
    CloseHandle(handle);
    if (!ok) {
        log()->debug("Failed to get drive number. LastError={}", error);
        return {};
    }
    // Device number 3 gives \\.\PHYSICALDRIVE3, the form that handle_disk_added compares with a
    // virtual drive's device_path().
    return "\\\\.\\PHYSICALDRIVE" + std::to_string(number.DeviceNumber);
}

// The caller owns the returned handle and must close it. A failed open is logged here and comes
// back as INVALID_HANDLE_VALUE, so callers only need to return. Write access is requested because
// both callers change the disk's settings or layout.
HANDLE open_vd_disk(const LumraVirtualDrive& vd) {
    const std::string path = vd.device_path();
    const WString wide = utf8_to_wide(path);
    HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        log()->debug("failed to open devpath[{}] for DG{}/VD{} LastError={}", path, vd.dg_id, vd.vd_id,
                     GetLastError());
    }
    return handle;
}

}  // namespace

// Keyed by vd_kernel_index of the group and virtual drive. An entry waits here until
// handle_disk_added sees the matching disk arrive, since the actions need a disk that can be
// opened.
std::map<int32_t, PendingDiskActions>& pending_disk_actions() {
    static std::map<int32_t, PendingDiskActions> actions;  // guarded by the service mutex
    return actions;
}

// Deletes the partition layout of the virtual drive's disk, so it belongs only on a drive whose
// contents may go. It returns nothing: a failure is logged and the caller carries on.
void clean_disk_layout(const LumraVirtualDrive& vd) {
    HANDLE handle = open_vd_disk(vd);
    if (handle == INVALID_HANDLE_VALUE) return;
    DWORD returned = 0;
    if (!DeviceIoControl(handle, IOCTL_DISK_DELETE_DRIVE_LAYOUT, nullptr, 0, nullptr, 0, &returned,
                         nullptr))
        log()->debug("Clean VD failed. LastError={}", GetLastError());
    CloseHandle(handle);
}

void enable_disk_write_cache(const LumraVirtualDrive& vd) {
    HANDLE handle = open_vd_disk(vd);
    if (handle == INVALID_HANDLE_VALUE) return;
    // The request carries the whole cache setting, not just the write cache bit: read caching is
    // switched on with it, and every field not named below is sent as zero.
    DISK_CACHE_INFORMATION info{};
    info.ParametersSavable = 1;
    info.ReadCacheEnabled = 1;
    info.WriteCacheEnabled = 1;
    DWORD returned = 0;
    if (!DeviceIoControl(handle, IOCTL_DISK_SET_CACHE_INFORMATION, &info, sizeof info, nullptr, 0,
                         &returned, nullptr))
        log()->debug("Enable disk wb failed. LastError={}", GetLastError());
    CloseHandle(handle);
}

// Handles two cases in turn: a disk that is one of the service's own virtual drives, then a disk
// that may be a configured physical drive. The second ends in handle_pd_added, with the mutex
// already held.
void LumraService::handle_disk_added(const std::string& path) {
    auto logger = log();
    logger->debug("{}: {}", "LumraService::handle_disk_added", path);
    std::lock_guard<std::mutex> lock(service_mutex);
    if (!ready) return;
    adaptive_wake();

    const std::string disk_name = disk_name_of(path);
    const std::string lowered = lower(path);
    // 38 is the length of kOwnVirtualDisk, so a shorter path cannot contain it. An empty disk name
    // is ruled out here, which keeps it from matching a virtual drive whose device path is empty.
    if (!disk_name.empty() && lowered.size() >= 38 && lowered.find(kOwnVirtualDisk) != std::string::npos) {
        // The interface path does not tell which virtual drive arrived, so every one has its
        // device path refreshed before it is compared with the disk name.
        for (auto& [dg_id, group] : dg_map) {
            const bool read_only = group->flags & (luapi::DGF_READONLY | luapi::DGF_RESCUE);
            for (auto& [vd_id, vd] : group->vds) {
                vd.refresh_device_path();
                if (notifier) notifier->notify({luapi::LUMRA_VD});
                // For a read-only or rescue group each virtual drive is marked read-only at every
                // such arrival, whether or not it is the new disk. The continue also keeps the
                // pending actions, which would write to the disk, from running; their entry stays
                // in the map.
                if (read_only) {
                    if (lumra_os_set_disk_readonly(vd.device_path(), true) != 0)
                        logger->warn("Failed to set readonly {} of DG{}/VD{}", 1, dg_id, vd_id);
                    continue;
                }
                if (vd.device_path() != disk_name) continue;
                auto pending = pending_disk_actions().find(vd_kernel_index(dg_id, vd_id));
                if (pending == pending_disk_actions().end()) continue;
                // Copied first, because the erase below invalidates the iterator. The entry is
                // gone before the actions run, so an action that fails is not tried again at the
                // next arrival.
                const PendingDiskActions actions = pending->second;
                pending_disk_actions().erase(pending);  // each action runs once
                if (actions.clean_layout) clean_disk_layout(vd);
                if (actions.enable_write_cache) enable_disk_write_cache(vd);
            }
        }
    }

    std::string id;
    int32_t kind = 0;
    // Only a result of 0 lets id and kind be used; otherwise the event ends here without touching
    // a drive.
    if (lumra_os_get_disk_id(path, id, kind) == 0) {
        logger->debug("event thread: guid '{}' ({}) added", id, path);
        if (kind == kDiskKindNvmePci) {
            logger->debug("event thread: got local nvme disk added");
            const std::string key = "lumra.blk:" + path;
            // A local NVMe disk that is not configured must stop here: handle_pd_added would take
            // it for an unknown drive and call lumra_os_nvme_unbind on it.
            if (pd_map.find(key) == pd_map.end()) {
                logger->debug("ignore nvme disk");
                return;
            }
            logger->debug("event thread: convert guid {} to {}", id, key);
            id = key;
        } else if (kind == kDiskKindNvmeFabric) {
            logger->debug("Ignore disk added event from NVMe-of disk");
            return;
        }
        // False marks an event from the disk interface, so a drive that is not yet marked missing
        // is removed and plugged again instead of being ignored.
        if (handle_pd_added(id, false)) kick_gpu_thread(false);
    }
    logger->debug("{} exit", "LumraService::handle_disk_added");
}

void LumraService::handle_disk_removed(const std::string& path) {
    auto logger = log();
    logger->debug("{}: {}", "LumraService::handle_disk_removed", path);
    std::lock_guard<std::mutex> lock(service_mutex);
    if (!ready) return;
    // Device interface paths are compared without regard to letter case, as Windows does.
    const std::string wanted = lower(path);
    // The drive is found by its stored devpath, without opening the disk, which has already left.
    for (auto& [guid, drive] : pd_map) {
        if (lower(drive->devpath) != wanted) continue;
        if (drive->pd_type == kPdtNvmeFabric) {
            logger->debug("Ignore disk removed event from NVMe-of disk");
            return;
        }
        // A copy of the key, so that the call and the log line after it do not depend on the map
        // entry.
        const std::string found = guid;
        if (handle_pd_removed(found)) kick_gpu_thread(false);
        logger->debug("event thread: guid '{}' ({}) got removed", found, path);
        return;
    }
    logger->debug("{} exit", "LumraService::handle_disk_removed");
}

// Passes a configured NVMe PCI drive to lumra_os_nvme_bind once it is unlocked. Trailing white
// space is cut first because pd_map is searched for the exact name; an unknown drive or one of
// another type is left alone.
void LumraService::handle_nvme_subsys_added(const std::string& id) {
    std::string nqn = id;
    trim_right(nqn, " \t\r\n");
    std::lock_guard<std::mutex> lock(service_mutex);
    log()->debug("{}: {}", "LumraService::handle_nvme_subsys_added", nqn);
    if (!ready) return;
    auto found = pd_map.find(nqn);
    if (found == pd_map.end() || found->second->pd_type != kPdtNvmePci) return;
    // A drive that left the product's driver has no instance of it to unlock through: it is
    // unlocked when it comes back there (its hot plug), before its media are used.
    if (found->second->instance >= 0 && found->second->sed_unlock() < 0) return;
    // Set before the bind, so that the setting is in place when the driver takes the drive.
    if (found->second->kmem) lumra_os_forcekmem_set(kernel_handle, nqn);
    // The drive itself returns through the driver's "drive added" event.
    lumra_os_nvme_bind(nqn);
}

// Turns the driver's event codes into the same handlers that the disk events use. Codes 2 and 3
// are only logged and change no state; code 4 uses no drive name and skips the info line.
void LumraService::handle_driver_event(int32_t code, const std::string& text) {
    std::string nqn = text;
    trim_right(nqn, " ");
    std::lock_guard<std::mutex> lock(service_mutex);
    if (code != 4) log()->info("lumra event {} nqn {}", code, nqn);
    if (!ready) return;
    switch (code) {
        case 0:
            if (handle_pd_added(nqn, true)) kick_gpu_thread(false);
            break;
        case 1:
            if (handle_pd_removed(nqn)) kick_gpu_thread(false);
            break;
        case 2:
            log()->debug("{}", "LumraService::handle_pd_reset");
            break;
        case 3:
            log()->debug("{}", "LumraService::handle_pd_error");
            break;
        case 4:
            adaptive_reevaluate();
            break;
        default:
            break;
    }
}

// Returns true when work was queued for the GPU thread, and the caller must then kick it. The
// caller holds the service mutex; taking it again here would deadlock, as std::mutex is not
// recursive.
bool LumraService::handle_pd_added(const std::string& guid, bool from_driver) {
    auto logger = log();
    logger->debug("{}", "LumraService::handle_pd_added");
    auto found = pd_map.find(guid);
    if (found == pd_map.end()) {
        logger->debug("Got PD added event of unknown NVMe: {}", guid);
        lumra_os_nvme_unbind(guid);
        return false;
    }
    std::shared_ptr<LumraPhysicalDrive> drive = found->second;
    bool changed = false;
    // A drive that is still present got its arrival without a removal. The driver's event is
    // ignored, while a disk event first runs the steps of a removal, without the event record that
    // handle_pd_removed writes.
    if (drive->state != kPdsMissing) {
        if (from_driver) {
            logger->debug("PD{}: ignore hotplug event in state {}", drive->pd_id, drive->pd_state_text());
            return false;
        }
        logger->warn("PD{}: hotplugged while not removed previously; remove it first", drive->pd_id);
        if (const int r = drive->hot_removed(); r < 0) {
            logger->warn("PD {}: hot-remove failed: {}", drive->pd_id, r);
            return false;
        }
        logger->info("PD{} hot-removed", drive->pd_id);
        update_pd_config(*drive);
        save_and_notify();
        if (drive->dg_id >= 0) {
            // From here on the result must be true even if the plug-in below fails, or the release
            // would wait in the queue without a kick.
            pds_to_release.push_back(drive);
            changed = true;
        }
    }
    if (const int r = drive->hot_plugged(); r < 0) {
        logger->warn("PD{}: hotplug failed: {}", drive->pd_id, r);
        return changed;
    }
    // Recorded only once hot_plugged has succeeded, so a failed attempt leaves just the warning.
    record_event(10009, {{"pd_id", std::to_string(drive->pd_id)}});
    // A negative group id and an id with no group in dg_map both give end(): the drive's record is
    // saved, but nothing is queued for preparation.
    auto group = drive->dg_id >= 0 ? dg_map.find(drive->dg_id) : dg_map.end();
    if (group == dg_map.end()) {
        update_pd_config(*drive);
        save_and_notify();
        return changed;
    }
    if (group->second->state == luapi::DGS_RESYNC) {
        // The member missed writes: the resync starts over.
        group->second->sync_pos = 0;
        group->second->resync_restarted = true;
    }
    // After a removal made up above, the drive can be in both queues at once, the release having
    // been queued first.
    pds_to_prepare.push_back(drive);
    update_dg_config(*group->second);
    save_and_notify();
    return true;
}

// Returns true only when a group member was queued for release, which tells the caller to kick the
// GPU thread. As in handle_pd_added, the caller holds the service mutex.
bool LumraService::handle_pd_removed(const std::string& guid) {
    auto logger = log();
    logger->debug("{}: guid '{}'", "LumraService::handle_pd_removed", guid);
    auto found = pd_map.find(guid);
    if (found == pd_map.end()) return false;
    std::shared_ptr<LumraPhysicalDrive> drive = found->second;
    // Makes a second report of the same loss harmless: it adds no event record and no second queue
    // entry.
    if (drive->state == kPdsMissing) {
        logger->warn("PD{}: already missing", drive->pd_id);
        return false;
    }
    // A failure returns before anything is recorded, saved or queued.
    if (const int r = drive->hot_removed(); r < 0) {
        logger->warn("PD{}: hot-remove failed: {}", drive->pd_id, r);
        return false;
    }
    record_event(10010, {{"pd_id", std::to_string(drive->pd_id)}});
    update_pd_config(*drive);
    save_and_notify();
    // A drive outside any group has nothing to be released from, so its saved state is all that
    // changes.
    if (drive->dg_id < 0) return false;
    pds_to_release.push_back(drive);
    return true;
}

}  // namespace lumra
