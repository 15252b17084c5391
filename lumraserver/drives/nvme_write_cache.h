// The volatile write cache of the NVMe kinds (PCI and fabric), through NVMe feature 6 on the
// drive's device path, and the capability bits both kinds read from it.
#pragma once

#include <cstdint>

#include "physical_drive.h"

inline constexpr uint64_t kNvmeCapDeallocReadsZero = 0x4;
inline constexpr uint64_t kNvmeCapVolatileWriteCache = 0x20;

// Without a volatile write cache (caps bit 0x20) the cache reads as off.
int nvme_drive_get_vwc(const LumraPhysicalDrive& drive, uint64_t caps, bool& enabled);
// -129 without a volatile write cache. Success marks the drive's flags PDF_VWC_OFF when the
// cache went off and clears the mark when it went on.
int nvme_drive_set_vwc(LumraPhysicalDrive& drive, uint64_t caps, bool enabled);
