// Volumes of a disk and the disk attributes offline and read-only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win_api.h"

inline constexpr uint64_t kDiskAttributeOffline = 1;
inline constexpr uint64_t kDiskAttributeReadOnly = 2;

// Open handles (owned by the caller) of the volumes with an extent on the disk; empty when
// there are none or the disk's number cannot be read.
std::vector<HANDLE> lumra_os_get_disk_volumes(HANDLE disk);
// Locks (five attempts) and dismounts the volume.
void lumra_os_lock_volume(HANDLE volume);
// Sets (set true) or clears the attribute bits of mask, not persistently; true on success.
bool lumra_os_set_disk_attributes(HANDLE disk, uint64_t mask, bool set);

// 0, -11 when the path cannot be opened, -5 when an attribute change failed.
int lumra_os_set_disk_offline(const std::string& path, bool offline);
int lumra_os_set_disk_readonly(const std::string& path, bool readonly);

// Whether a volume of the system lies on the disk; true also when that cannot be told, so
// that a disk in use is never taken for a drive.
bool lumra_os_disk_has_volume(const std::string& path);
