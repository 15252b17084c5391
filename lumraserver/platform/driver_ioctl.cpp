#include "driver_ioctl.h"

#include <vector>

#include "driver_envelope.h"
#include "logger.h"

int lumra_os_ioctl(HANDLE handle, uint32_t code, const void* in, uint32_t in_len, void* out,
                   uint32_t out_len, int32_t* err) {
    std::vector<uint8_t> envelope = lumra::build_ioctl_envelope(code, in, in_len);

    // One event and OVERLAPPED per call: many threads share the driver handle.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;

    DWORD returned = 0;
    BOOL ok = DeviceIoControl(handle, kIoctlMiniportProcessServiceIrp, envelope.data(),
                              static_cast<DWORD>(envelope.size()), out, out_len, &returned,
                              &overlapped);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        ok = GetOverlappedResult(handle, &overlapped, &returned, TRUE);
        if (!ok) *err = static_cast<int32_t>(GetLastError());
    } else {
        *err = static_cast<int32_t>(GetLastError());
        // A call that succeeded at once leaves the thread's last error as it was before (often
        // 2 from an earlier file open): that value says nothing about this call, and the start
        // alone makes thousands of such calls (one per mapped buffer), so only failures log it.
        if (!ok) lumra::log()->debug("DeviceIoControl() err={}", *err);
    }

    if (event != nullptr) CloseHandle(event);
    return ok;
}
