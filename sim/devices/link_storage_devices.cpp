// Compiled into every program that links the stand-in, so that CreateFileW knows the storage
// paths of the machine from the start, whatever else the program calls.
#include "lumrasim/devices.h"

namespace {
const bool registered = (lumra::sim::register_storage_devices(), true);
}  // namespace
