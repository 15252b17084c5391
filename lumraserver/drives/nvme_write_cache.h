// The volatile write cache of the NVMe kinds (PCI and fabric), through NVMe feature 6 on the
// drive's device path. The capability bits are those of the NVMe identify data.
#pragma once

#include <cstdint>

#include "lumraserver/platform/nvme_identify.h"
#include "physical_drive.h"

// Without a volatile write cache (lumra::kNvmeCapVolatileWriteCache in the caps) the cache
// reads as off.
int nvme_drive_get_vwc(const LumraPhysicalDrive& drive, uint64_t caps, bool& enabled);
// -129 without a volatile write cache. Success marks the drive's flags PDF_VWC_OFF when the
// cache went off and clears the mark when it went on.
int nvme_drive_set_vwc(LumraPhysicalDrive& drive, uint64_t caps, bool enabled);
