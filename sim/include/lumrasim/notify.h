// Counters and switches of the device notifications, for tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumra::sim {

uint64_t failed_device_unregistrations();
size_t device_registration_count();
// Interface paths in Windows' mixed-case notification style (the machine's "notify" switch).
void set_mixed_case_notifications(bool on);

}  // namespace lumra::sim
