// The disk that holds Windows, which the service must never take, and device-namespace paths.
#pragma once

#include <set>
#include <string>

// The NQN and/or WWID of the disk holding the Windows directory; computed on the first call
// that finds one and kept for the life of the process.
std::set<std::string> lumra_os_get_boot_disk_ids();
// Builds the empty cache; the program does so before wmain, with its other start-up objects.
void lumra_os_build_boot_disk_cache();

// True for a text of at least four characters that begins with "\\?\".
bool has_device_namespace_prefix(const std::string& text);
