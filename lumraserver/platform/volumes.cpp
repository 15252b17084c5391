/*
 * Finds the volumes that lie on a disk and changes the disk's offline and read-only attributes
 * around them. A disk is matched to volumes by number: the walk opens each volume, reads its
 * extents and looks for the number the disk reports. The two path-based setters open the disk,
 * collect its volume handles, lock and dismount where needed, change attributes, and then close
 * everything. A failed attribute change is logged and remembered while the remaining steps still
 * run, so unlocking and closing are always reached.
 */
#include "volumes.h"

#include <set>

#include "logger.h"
#include "lumra_errno.h"
#include "string_convert.h"

namespace {

constexpr DWORD kIoctlDiskSetDiskAttributes = 0x7C0F4;
constexpr DWORD kVolumeNameUnits = 512;  // 1024 bytes
constexpr DWORD kExtentsBytes = 1024;
constexpr int kLockAttempts = 5;

#pragma pack(push, 1)
// Packed to the exact layout the control code expects: 4 + 1 + 3 + 8 + 8 + 16 = 40 bytes, which
// the assertion below pins.
struct DiskAttributesRequest {  // SET_DISK_ATTRIBUTES
    DWORD version;
    BOOLEAN persist;
    BYTE reserved1[3];
    DWORDLONG attributes;
    DWORDLONG attributes_mask;
    DWORD reserved2[4];
};
#pragma pack(pop)
static_assert(sizeof(DiskAttributesRequest) == 40);

// The number is written only on success. It uses the same numbering as DiskNumber in a volume's
// extents, which makes the two comparable.
bool device_number_of(HANDLE device, DWORD& number) {
    STORAGE_DEVICE_NUMBER info{};
    DWORD returned = 0;
    if (!DeviceIoControl(device, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &info, sizeof info,
                         &returned, nullptr)) {
        return false;
    }
    number = info.DeviceNumber;
    return true;
}

// Calls visit(name, handle) for every volume of the system that opens; the visitor owns the
// handle it keeps (returns true) and the walk closes the others.
template <class Visit>
void for_each_volume(DWORD access, DWORD flags, Visit visit) {
    WCHAR name[kVolumeNameUnits] = {};
    HANDLE find = FindFirstVolumeW(name, kVolumeNameUnits);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        lumra::WString volume = lumra::wide_from_buffer(name, kVolumeNameUnits);
        // FindFirstVolumeW returns names with a trailing backslash, and with it CreateFileW would
        // open the root directory instead of the volume.
        if (!volume.empty() && volume.back() == '\\') volume.pop_back();
        HANDLE handle = CreateFileW(volume.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, flags, nullptr);
        const std::string narrow = lumra::wide_to_utf8(volume);
        if (handle == INVALID_HANDLE_VALUE) {
            lumra::log()->error("open {} failed. last error = 0x{:08X}", narrow, GetLastError());
            // In a do-while loop this jumps to the condition, so the walk still moves on to the
            // next volume.
            continue;
        }
        if (!visit(narrow, handle)) CloseHandle(handle);
    } while (FindNextVolumeW(find, name, kVolumeNameUnits));
    FindVolumeClose(find);
}

// The disk numbers of the volume's extents; false (logged) when they cannot be read.
bool extent_disks(const std::string& name, HANDLE volume, std::set<DWORD>& disks) {
    // The alignment is needed because the bytes are read below as a structure with 64-bit members.
    alignas(8) BYTE buffer[kExtentsBytes] = {};
    DWORD returned = 0;
    if (!DeviceIoControl(volume, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, buffer,
                         sizeof buffer, &returned, nullptr)) {
        lumra::log()->error("{} IOCTL failed. last error = 0x{:08X}", name, GetLastError());
        return false;
    }
    const auto* extents = reinterpret_cast<const VOLUME_DISK_EXTENTS*>(buffer);
    // Only the extents that fit in what the volume returned are read.
    const size_t header = offsetof(VOLUME_DISK_EXTENTS, Extents);
    // With an 8-byte header and 24-byte extents, 32 returned bytes allow one extent. The
    // comparison keeps the unsigned subtraction from wrapping on a short answer.
    const size_t fit = returned > header ? (returned - header) / sizeof(DISK_EXTENT) : 0;
    const size_t count = std::min<size_t>(extents->NumberOfDiskExtents, fit);
    for (size_t i = 0; i < count; ++i) disks.insert(extents->Extents[i].DiskNumber);
    return true;
}

void unlock_volumes(const std::vector<HANDLE>& volumes) {
    for (HANDLE volume : volumes) {
        DWORD returned = 0;
        DeviceIoControl(volume, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr);
        GetLogicalDrives();
    }
}

void lock_volumes(const std::vector<HANDLE>& volumes) {
    for (HANDLE volume : volumes) lumra_os_lock_volume(volume);
}

void close_volumes(std::vector<HANDLE>& volumes) {
    for (HANDLE volume : volumes) CloseHandle(volume);
    volumes.clear();
}

// Logs the failed change with the line's text and remembers it for the result.
void change_attribute(HANDLE disk, uint64_t mask, bool set, const char* failure_line,
                      const std::string& path, bool& failed) {
    if (lumra_os_set_disk_attributes(disk, mask, set)) return;
    lumra::log()->error(fmt::runtime(failure_line), path, GetLastError());
    failed = true;
}

HANDLE open_disk(const std::string& path) {
    const lumra::WString wide = lumra::utf8_to_wide(path);
    HANDLE disk = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    if (disk == INVALID_HANDLE_VALUE)
        lumra::log()->debug("failed to open devpath[{}] LastError={}", path, GetLastError());
    return disk;
}

}  // namespace

std::vector<HANDLE> lumra_os_get_disk_volumes(HANDLE disk) {
    std::vector<HANDLE> volumes;
    DWORD disk_number = 0;
    if (!device_number_of(disk, disk_number)) return volumes;
    for_each_volume(GENERIC_READ, 0, [&](const std::string& name, HANDLE volume) {
        std::set<DWORD> disks;
        // A volume spanning several disks matches when any of its extents is on this one.
        // Returning false hands the handle back to the walk for closing.
        if (!extent_disks(name, volume, disks) || disks.count(disk_number) == 0) return false;
        volumes.push_back(volume);
        return true;
    });
    return volumes;
}

// The lock belongs to this handle and ends when it is closed, so the caller must keep it open for
// as long as the volume has to stay locked. The attempts follow each other without a pause, and
// the dismount is issued even when none succeeded.
void lumra_os_lock_volume(HANDLE volume) {
    DWORD returned = 0;
    bool locked = false;
    for (int attempt = 0; attempt < kLockAttempts && !locked; ++attempt) {
        locked = DeviceIoControl(volume, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned,
                                 nullptr);
    }
    if (!locked) lumra::log()->warn("lock volume failed. last error = 0x{:08X}", GetLastError());
    DeviceIoControl(volume, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr);
}

bool lumra_os_set_disk_attributes(HANDLE disk, uint64_t mask, bool set) {
    DiskAttributesRequest request{};
    request.version = sizeof request;
    request.persist = FALSE;
    // The mask picks which attributes change and this field gives their new values. Clearing
    // read-only sends attributes 0 with mask 2, which leaves the offline bit as it was.
    request.attributes = set ? mask : 0;
    request.attributes_mask = mask;
    DWORD returned = 0;
    return DeviceIoControl(disk, kIoctlDiskSetDiskAttributes, &request, sizeof request, nullptr,
                           0, &returned, nullptr);
}

int lumra_os_set_disk_offline(const std::string& path, bool offline) {
    HANDLE disk = open_disk(path);
    if (disk == INVALID_HANDLE_VALUE) return -lumra::kEAGAIN;
    std::vector<HANDLE> volumes = lumra_os_get_disk_volumes(disk);
    bool failed = false;

    if (offline) {
        // Read-only first, so nothing is written between the dismount and the offline switch.
        lock_volumes(volumes);
        change_attribute(disk, kDiskAttributeReadOnly, true,
                         "Set {} readonly failed. last error = 0x{:08X}", path, failed);
        unlock_volumes(volumes);
        // The lock is taken and the volumes are dismounted again, since they were released after
        // the read-only change and may have been mounted in between.
        lock_volumes(volumes);
        change_attribute(disk, kDiskAttributeOffline, true,
                         "Set {} offline failed. last error = 0x{:08X}", path, failed);
        unlock_volumes(volumes);
    } else {
        // Going offline set both attributes, so both are cleared here. The disk becomes writable
        // before it comes online, and no volume is locked on this path.
        change_attribute(disk, kDiskAttributeReadOnly, false,
                         "Clear {} readonly failed. last error = 0x{:08X}", path, failed);
        change_attribute(disk, kDiskAttributeOffline, false,
                         "Set {} online failed. last error = 0x{:08X}", path, failed);
    }

    close_volumes(volumes);
    CloseHandle(disk);
    return failed ? -lumra::kEIO : 0;
}

int lumra_os_set_disk_readonly(const std::string& path, bool readonly) {
    HANDLE disk = open_disk(path);
    if (disk == INVALID_HANDLE_VALUE) return -lumra::kEAGAIN;
    std::vector<HANDLE> volumes = lumra_os_get_disk_volumes(disk);
    bool failed = false;

    // Clearing comes before the lock and dismount, so the next mount of a volume finds the disk
    // already writable. Setting happens further down, while the volumes are held.
    if (!readonly) {
        change_attribute(disk, kDiskAttributeReadOnly, false,
                         "Clear {} readonly failed. last error = 0x{:08X}", path, failed);
    }
    lock_volumes(volumes);
    if (readonly) {
        change_attribute(disk, kDiskAttributeReadOnly, true,
                         "Set {} readonly failed. last error = 0x{:08X}", path, failed);
    }
    unlock_volumes(volumes);

    close_volumes(volumes);
    CloseHandle(disk);
    return failed ? -lumra::kEIO : 0;
}

bool lumra_os_disk_has_volume(const std::string& path) {
    std::set<DWORD> volume_disks;
    // No access rights are requested because only the extents are queried. The visitor keeps no
    // handle, so the walk closes each one.
    for_each_volume(0, FILE_FLAG_BACKUP_SEMANTICS, [&](const std::string& name, HANDLE volume) {
        extent_disks(name, volume, volume_disks);
        return false;
    });

    const lumra::WString wide = lumra::utf8_to_wide(path);
    HANDLE disk = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (disk == INVALID_HANDLE_VALUE) {
        lumra::log()->error("open {} failed. last error = 0x{:08X}", path, GetLastError());
        return true;
    }
    DWORD number = 0;
    const bool known = device_number_of(disk, number);
    if (!known)
        lumra::log()->error("{} IOCTL failed. last error = 0x{:08X}", path, GetLastError());
    CloseHandle(disk);
    // The unknown case is tested first because number is then still 0, which is also a valid disk
    // number.
    return !known || volume_disks.count(number) != 0;
}
