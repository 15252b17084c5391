// Disks and NVMe controllers of the machine, by device path (UTF-8), and the identifiers by
// which the service knows them.
#pragma once

#include <cstdint>
#include <set>
#include <string>

// Drive kinds of lumra_os_get_disk_id, numbered as PhysicalDriveType.
inline constexpr int32_t kDiskKindNvmePci = 1;
inline constexpr int32_t kDiskKindScsi = 3;

// Adds the present disk interfaces that pass both filters: own selects the product's virtual
// disks (or all others), nvme the NVMe disks (or all others). Always 0.
int lumra_os_enum_disks(std::set<std::string>& out, bool own, bool nvme);
// The disks that are neither the product's virtual disks nor NVMe disks.
int lumra_os_list_disks(std::set<std::string>& out);

// Storage-port interfaces of NVMe controllers: bound to the product's driver (list 1) or on
// the system's NVMe driver (list 0). Always 0.
int lumra_os_nvme_list(std::set<std::string>& out, bool bound);
// 0, -2 when no controller of the list has the NQN (trailing blanks ignored), or the list's
// error.
int lumra_os_nvme_get_path(const std::string& nqn, std::string& path, bool bound);

// The disk's identifier: an NVMe disk's NQN (kind 1) or another disk's WWID (kind 3); -22 for
// the product's own virtual disks.
int lumra_os_get_disk_id(const std::string& path, std::string& id, int32_t& kind);

// "\\.\PHYSICALDRIVE<n>" of the product's virtual disk with that identifier: 0, or -2 and "N/A".
int lumra_os_scsi_get_physicaldrive(const std::string& wanted, std::string& name);
