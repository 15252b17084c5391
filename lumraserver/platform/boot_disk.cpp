/*
 * Finds identifiers of the disk that holds Windows and caches them for the process. The Windows
 * directory leads to its volume, the volume to an NVMe NQN and a SCSI WWID, and whichever come
 * back non-empty enter one shared set.
 */
#include "boot_disk.h"

#include <mutex>

#include "logger.h"
#include "nvme_query.h"
#include "scsi_query.h"
#include "string_convert.h"
#include "win_api.h"

namespace {

std::mutex boot_ids_mutex;

std::set<std::string>& boot_ids() {  // guarded by boot_ids_mutex
    static std::set<std::string> ids;
    return ids;
}

// The volume that holds the Windows directory, as a device path; empty (logged) on failure.
std::string windows_volume_path() {
    WCHAR windows_dir[MAX_PATH] = {};
    if (GetWindowsDirectoryW(windows_dir, MAX_PATH) == 0) {
        lumra::log()->error("Failed to get Windows directory");
        return {};
    }
    lumra::log()->debug("win path: {}\n", lumra::wide_to_utf8(windows_dir));

    WCHAR mount_point[MAX_PATH] = {};
    if (!GetVolumePathNameW(windows_dir, mount_point, MAX_PATH)) {
        lumra::log()->error("Failed to get windows volume path: {}", GetLastError());
        return {};
    }
    lumra::log()->debug("vol path: {}", lumra::wide_to_utf8(mount_point));

    WCHAR volume_name[MAX_PATH] = {};
    if (!GetVolumeNameForVolumeMountPointW(mount_point, volume_name, MAX_PATH)) {
        lumra::log()->error("Failed to get windows volume name: {}", GetLastError());
        return {};
    }
    lumra::WString name = lumra::wide_from_buffer(volume_name, MAX_PATH);
    // Ending in a backslash the path would name the volume's root directory; without it, the
    // volume itself, which the device queries need.
    if (!name.empty()) name.pop_back();  // the trailing backslash
    const std::string narrow = lumra::wide_to_utf8(name);
    lumra::log()->debug("vol name: {}", narrow);
    return narrow;
}

}  // namespace

void lumra_os_build_boot_disk_cache() { boot_ids(); }

std::set<std::string> lumra_os_get_boot_disk_ids() {
    std::lock_guard<std::mutex> lock(boot_ids_mutex);
    // An empty set means nothing has been found yet, so a failed lookup is tried again on the next
    // call. The lock is held throughout, so callers arriving meanwhile wait for the result.
    if (boot_ids().empty()) {
        const std::string volume = windows_volume_path();
        if (!volume.empty()) {
            std::string nqn, model, serial, firmware, transport;
            uint64_t size = 0;
            if (lumra_os_nvme_get_info(volume, nqn, model, serial, firmware, size, transport) == 0 &&
                !nqn.empty()) {
                lumra::log()->debug("got nqn {}", nqn);
                boot_ids().insert(nqn);
            }
            std::string wwid;
            bool flag = false;
            if (lumra_os_scsi_get_info(volume, wwid, model, size, flag) == 0 && !wwid.empty()) {
                lumra::log()->debug("got wwid {}", wwid);
                boot_ids().insert(wwid);
            }
        }
    }
    // The copy is made before the lock is released, so later inserts do not touch the caller's
    // set.
    return boot_ids();
}

// \\?\Volume{GUID} matches; \\.\PhysicalDrive0 does not, its third character being a dot.
bool has_device_namespace_prefix(const std::string& text) {
    return text.size() >= 4 && text.compare(0, 4, "\\\\?\\") == 0;
}
