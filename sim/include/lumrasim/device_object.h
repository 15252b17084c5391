// The seam between the simulated Win32 file calls and the simulated devices behind them.
//
// CreateFileW on a device path ("\\.\PHYSICALDRIVE3", "\\.\C:", "\\?\scsi#disk&...#{guid}",
// "\\?\root#scsiadapter#0000#{guid}", "\\?\Volume{...}") asks the registered openers in turn;
// the one that knows the path returns a DeviceObject for that open. The handle table then
// routes DeviceIoControl, ReadFile, WriteFile, FlushFileBuffers and the file pointer of that
// handle to it. Overlapped completion, the fault points of the Win32 calls and the last error
// are the handle layer's business, so a device model only answers requests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace lumra::sim {

// Finishes an overlapped request that a device completes later: called once, from any thread,
// with the Win32 result and the count of output bytes written.
using IoCompletion = std::function<void(uint32_t error, uint32_t bytes_returned)>;

class DeviceObject {
public:
    virtual ~DeviceObject() = default;

    // Each call returns a Win32 error code, 0 meaning success. Output counts are set on
    // success and on ERROR_MORE_DATA (234).
    virtual uint32_t ioctl(uint32_t code, const void* in, uint32_t in_len, void* out,
                           uint32_t out_len, uint32_t* bytes_returned) = 0;
    // DeviceIoControl with an OVERLAPPED. A device that finishes the request later returns
    // ERROR_IO_PENDING (997) and calls `complete` once it is done; the output buffer stays
    // the caller's until then. Any other result is final, as from ioctl().
    virtual uint32_t ioctl_overlapped(uint32_t code, const void* in, uint32_t in_len, void* out,
                                      uint32_t out_len, uint32_t* bytes_returned,
                                      IoCompletion complete) {
        (void)complete;
        return ioctl(code, in, in_len, out, out_len, bytes_returned);
    }
    virtual uint32_t read(uint64_t offset, void* buf, uint32_t len, uint32_t* done);
    virtual uint32_t write(uint64_t offset, const void* buf, uint32_t len, uint32_t* done);
    virtual uint32_t flush() { return 0; }
    // Size in bytes for FILE_END seeks; 0 where the device has no size.
    virtual uint64_t size_bytes() const { return 0; }
    // Called once when the last handle of this open closes.
    virtual void close() {}
};

struct DeviceOpenRequest {
    std::u16string path;          // as the caller passed it
    uint32_t desired_access = 0;  // GENERIC_READ | GENERIC_WRITE | ... as passed
    uint32_t share_mode = 0;
    uint32_t flags_and_attributes = 0;
};

// Returns 0 and sets `out` when the opener serves the path; ERROR_FILE_NOT_FOUND (2) when
// the path is not its own (the next opener is asked); any other Win32 error fails the open.
using DeviceOpener =
    std::function<uint32_t(const DeviceOpenRequest& request, std::shared_ptr<DeviceObject>& out)>;

// Registers an opener for the life of the process; returns its id.
int add_device_opener(DeviceOpener opener);
void remove_device_opener(int id);

// Asks the openers in registration order (used by CreateFileW).
uint32_t open_device(const DeviceOpenRequest& request, std::shared_ptr<DeviceObject>& out);

}  // namespace lumra::sim
