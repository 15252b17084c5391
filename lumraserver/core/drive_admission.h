// Whether a device may become a physical drive: the controller limits of an NVMe device, and
// the clean-up of device texts as clients send them. They change nothing; they only answer.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "lumraserver/platform/nvme_query.h"
#include "lumraserver/platform/nvme_subsystem.h"

namespace lumra {

// Empty when the controller is acceptable (or its limits were not probed), else the reason:
// a transfer size of 2 to 16 pages, a minimum page size above 4 KiB, queues shorter than 256
// entries, a block size other than 512 or 4096 bytes, in that order.
std::string check_nvme_limits(const NVMeCtrlLimits& limits);

// The name a drive of the device goes by: for an NVMe controller on PCI Express, which the
// product's driver takes whole, its NQN, whichever of its names (the NQN, a namespace's WWID)
// was given; the given name otherwise.
std::string drive_guid_of(const std::string& name, uint32_t pd_type,
                          const NVMeSubsystemList& subsystems);

// Whether the device holds the boot disk under any of its names: for an NVMe controller on PCI
// Express its NQN and the WWID of each of its namespaces, otherwise the name alone.
bool holds_boot_disk(const std::string& guid, uint32_t pd_type, const NVMeSubsystemList& subsystems,
                     const std::set<std::string>& boot_ids);

// The disks that taking the device takes from Windows, each to be checked for volumes: every
// namespace of an NVMe controller on PCI Express, which the product's driver takes whole, in
// namespace order; the device's own disk otherwise, and for a controller the listing lacks.
std::vector<std::string> disks_taken_with(const std::string& guid, const std::string& path,
                                          uint32_t pd_type, const NVMeSubsystemList& subsystems);

// Whether a volume occupies any of the disks.
bool any_disk_has_volume(const std::vector<std::string>& disks);

// A copy without trailing blanks, tabs, carriage returns and line feeds.
std::string trim_trailing_blanks(const std::string& text);

}  // namespace lumra
