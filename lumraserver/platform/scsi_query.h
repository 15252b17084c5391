// SCSI identification of disks through the Windows storage stack: identifier (WWID), product
// identification (model) and length, and finding a disk by its WWID.
#pragma once

#include <cstdint>
#include <string>

#include "win_api.h"

// On an open device: 0 or -2 (nothing found), -12, -22 (failed call or bad reply).
int scsi_get_dev_model(HANDLE device, std::string& model);
int scsi_get_dev_wwid(HANDLE device, std::string& wwid);
// 0 or -5.
int scsi_get_dev_size(HANDLE device, uint64_t& length);

// The length query's result (WWID and model failures leave their text empty and are only
// logged), or the negated system error when the path cannot be opened. flag is always false.
int lumra_os_scsi_get_info(const std::string& path, std::string& wwid, std::string& model,
                           uint64_t& length, bool& flag);
// 0, -13 when the path cannot be opened, or the length query's result.
int lumra_os_get_disk_size(const std::string& path, uint64_t& length);
// The path of the non-NVMe, non-virtual disk with that WWID: 0, or -2.
int lumra_os_scsi_get_path(const std::string& wwid, std::string& path);
