// The openers CreateFileW asks for the machine's storage paths: "\\.\PHYSICALDRIVEn", disk and
// storage-port interface paths, "\\.\C:" and "\\?\Volume{guid}". VD disks and the virtual
// adapter are the miniport's and are left to its openers.
#pragma once

#include <memory>

#include "lumrasim/device_object.h"

namespace lumra::sim {

uint32_t open_storage_path(const DeviceOpenRequest& request, std::shared_ptr<DeviceObject>& out);

}  // namespace lumra::sim
