// Compiled into every program that links the stand-in, so that CreateFileW knows the storage
// paths of the machine from the start, whatever else the program calls, and so that
// newdev.dll's DiInstallDevice is there for GetProcAddress.
#include <newdev.h>

#include "lumrasim/devices.h"

namespace {
const bool registered = (lumra::sim::register_storage_devices(), true);
// Kept in the object, so that the reference pulls the export in even into a program (the
// client) that only ever reaches it through GetProcAddress.
[[maybe_unused]] __attribute__((used)) const auto install_device_export = &DiInstallDevice;
}  // namespace
