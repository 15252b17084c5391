// Open devices of the storage service: the kernel-mode miniport's storage-port interface, and
// any device path a drive keeps open. Always held through std::shared_ptr<LumraHandle>; the last
// owner closes the device. An empty pointer means that nothing could be opened.
#pragma once

#include <memory>
#include <string>

#include "win_api.h"

class LumraHandle {
public:
    virtual HANDLE get() const = 0;
    virtual ~LumraHandle() = default;
};

class LumraWinHandle : public LumraHandle {
public:
    explicit LumraWinHandle(HANDLE handle) : handle_(handle) {}
    ~LumraWinHandle() override;
    LumraWinHandle(const LumraWinHandle&) = delete;
    LumraWinHandle& operator=(const LumraWinHandle&) = delete;

    HANDLE get() const override { return handle_; }

private:
    HANDLE handle_;
};

// The miniport's storage-port interface ("Lumra Virtual NVMe Controller"), opened for
// overlapped I/O; empty when no such device is present or it cannot be opened.
std::shared_ptr<LumraHandle> lumra_os_open_kernel_handle();

// A device path (UTF-8), opened for synchronous I/O; empty on failure.
std::shared_ptr<LumraHandle> lumra_os_open_device_handle(const std::string& path);
