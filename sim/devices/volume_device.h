// The volumes of the machine ("\\.\C:", "\\?\Volume{guid}") and their handles.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "lumrasim/device_object.h"
#include "lumrasim/machine.h"

namespace lumra::sim {

// "\\?\Volume{3f2504e0-...}\" for a volume of the description.
std::string volume_name(const VolumeDesc& v);
// The volume a path names: "C:", "c:\", "\\?\Volume{guid}" with or without "\"; nullopt otherwise.
std::optional<VolumeDesc> find_volume(const std::string& name_or_letter);

std::shared_ptr<DeviceObject> open_volume_device(const VolumeDesc& volume, uint32_t desired_access);

}  // namespace lumra::sim
