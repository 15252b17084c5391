// Shared pieces of the Win32 stand-in's implementation.
#pragma once

#include <condition_variable>
#include <memory>
#include <string>

#include <windows.h>

#include "lumrasim/faults.h"
#include "lumrasim/handles.h"

namespace lumra::sim {

class DeviceObject;

void set_error(DWORD code);
DWORD last_error();
std::condition_variable& wait_cv();

// A failed call: sets the last error from a fault action and returns FALSE.
inline BOOL fail_with(const faults::Action& a) {
    set_error(static_cast<DWORD>(a.code));
    return FALSE;
}

// Objects that ReadFile/WriteFile/DeviceIoControl/FlushFileBuffers reach.
class IoObject : public KernelObject {
public:
    DWORD access = 0;
    DWORD flags = 0;  // FILE_FLAG_* of the open
    virtual DWORD read(void* buf, DWORD len, DWORD* done, const OVERLAPPED* ov) = 0;
    virtual DWORD write(const void* buf, DWORD len, DWORD* done, const OVERLAPPED* ov) = 0;
    virtual DWORD ioctl(DWORD, const void*, DWORD, void*, DWORD, DWORD*) {
        return ERROR_INVALID_FUNCTION;
    }
    // With an OVERLAPPED: ERROR_IO_PENDING when the object completes `ov` later itself.
    virtual DWORD ioctl_overlapped(DWORD code, const void* in, DWORD in_len, void* out, DWORD out_len,
                                   DWORD* returned, OVERLAPPED* ov) {
        (void)ov;
        return ioctl(code, in, in_len, out, out_len, returned);
    }
    virtual DWORD flush() { return 0; }
    // File pointer moves; ERROR_INVALID_FUNCTION where the object has none.
    virtual DWORD seek(LONGLONG distance, DWORD method, LONGLONG* result) {
        (void)distance, (void)method, (void)result;
        return ERROR_INVALID_FUNCTION;
    }
    virtual DWORD size(LONGLONG* result) {
        (void)result;
        return ERROR_INVALID_FUNCTION;
    }
    virtual DWORD set_end(uint64_t length) {
        (void)length;
        return ERROR_INVALID_FUNCTION;
    }
    virtual DWORD file_type() const { return FILE_TYPE_DISK; }
    // The host descriptor behind the object, for _open_osfhandle (-1 when none).
    virtual int host_fd() const { return -1; }
    virtual std::string path_key() const { return {}; }
};

// A device handle: a DeviceObject from an opener and the handle's own file pointer.
class DeviceHandle : public IoObject {
public:
    std::shared_ptr<DeviceObject> device;
    std::u16string path;
    uint64_t position = 0;
    const char* kind() const override { return "device"; }
    DWORD read(void* buf, DWORD len, DWORD* done, const OVERLAPPED* ov) override;
    DWORD write(const void* buf, DWORD len, DWORD* done, const OVERLAPPED* ov) override;
    DWORD ioctl(DWORD code, const void* in, DWORD in_len, void* out, DWORD out_len,
                DWORD* returned) override;
    DWORD ioctl_overlapped(DWORD code, const void* in, DWORD in_len, void* out, DWORD out_len,
                           DWORD* returned, OVERLAPPED* ov) override;
    DWORD flush() override;
    DWORD seek(LONGLONG distance, DWORD method, LONGLONG* result) override;
    DWORD size(LONGLONG* result) override;
    void on_close() override;
};

// Completes an overlapped request: fills Internal/InternalHigh and signals hEvent.
void complete_overlapped(OVERLAPPED* ov, DWORD error, DWORD bytes);

}  // namespace lumra::sim
