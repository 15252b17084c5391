// Sending one command to the miniport: the payload travels in the envelope of
// driver_envelope.h through IOCTL_MINIPORT_PROCESS_SERVICE_IRP on the driver handle.
#pragma once

#include <cstdint>

#include "win_api.h"

inline constexpr uint32_t kIoctlMiniportProcessServiceIrp = 0x4D038;

// Returns non-zero on success. On failure *err holds the system error code. When the control
// call completes at once *err is set to the thread's last error either way; callers read it only
// after a failure. out and out_len may be null and 0 for commands that return nothing.
int lumra_os_ioctl(HANDLE handle, uint32_t code, const void* in, uint32_t in_len, void* out,
                   uint32_t out_len, int32_t* err);
