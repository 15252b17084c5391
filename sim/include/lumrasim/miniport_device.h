// The miniport on the simulated host: the opener of the virtual adapter's storage-port path,
// ownership by the first process that opens it, the controllers bound to the product driver,
// custom events as device notifications, and the devnodes and handles of VD disks.
#pragma once

#include <cstdint>
#include <memory>

#include "lumrasim/miniport.h"

namespace lumra::sim {

class VdDisk;
class DeviceObject;

// Registers the openers of the adapter path and of VD disk paths (once per process).
void register_miniport_device();

// The run-time of this process while it owns the miniport; null otherwise.
std::shared_ptr<Miniport> owned_miniport();

// In-process access to a VD disk by its disk number (load inside the owner process).
std::shared_ptr<VdDisk> vd_disk(int disk_number);

// The DeviceObject of a VD disk handle (local route), opened with `desired_access`
// (GENERIC_READ / GENERIC_WRITE as CreateFileW got them).
std::shared_ptr<DeviceObject> open_vd_disk_object(const std::shared_ptr<VdDisk>& disk, uint32_t desired_access);

}  // namespace lumra::sim
