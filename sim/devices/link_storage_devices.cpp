// Compiled into every program that links the stand-in, so that CreateFileW knows the storage
// paths of the machine from the start, whatever else the program calls, and so that
// newdev.dll's DiInstallDevice is there for GetProcAddress.
#include <newdev.h>

#include "lumrasim/devices.h"

namespace {
const bool registered = (lumra::sim::register_storage_devices(), true);
[[maybe_unused]] const auto install_device_export = &DiInstallDevice;
}  // namespace
