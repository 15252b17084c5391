// Compiled into every program that links the stand-in, so that CreateFileW knows the virtual
// adapter and the VD disks of this process from the start.
#include "lumrasim/miniport_device.h"

namespace {
const bool registered = (lumra::sim::register_miniport_device(), true);
}  // namespace
