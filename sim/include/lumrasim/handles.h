// The per-process handle table behind HANDLE values (0x100, 0x104, ...): files, devices, pipes,
// events, threads, processes and find handles. Other components put their own HANDLE-typed
// objects here (a volume search handle, say) by deriving from KernelObject.
#pragma once

#include <memory>
#include <mutex>

#include <minwindef.h>

namespace lumra::sim {

class DeviceObject;

class KernelObject {
public:
    virtual ~KernelObject() = default;
    virtual const char* kind() const = 0;
    // Waitable objects answer under wait_mutex(); `consume` is called when a wait is satisfied
    // by this object (an auto-reset event resets there).
    virtual bool waitable() const { return false; }
    virtual bool signaled() const { return false; }
    virtual void consume() {}
    // Called when the last handle of the object closes.
    virtual void on_close() {}
};

HANDLE insert_handle(std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> lookup_handle(HANDLE handle);
template <class T>
std::shared_ptr<T> handle_as(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(lookup_handle(handle));
}
// False (and a trace record) for a value that is not open.
bool close_handle(HANDLE handle);

// Waitable objects change their signalled state under this mutex and then call notify_waiters.
std::mutex& wait_mutex();
void notify_waiters();

// The device model behind a device handle (nullptr for other handles).
std::shared_ptr<DeviceObject> device_of(HANDLE handle);
// The access the handle was opened with (GENERIC_READ | GENERIC_WRITE ...), 0 when unknown.
DWORD handle_access(HANDLE handle);

}  // namespace lumra::sim
