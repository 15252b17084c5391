// The handle table, the last error and the objects every kind of handle shares.
#include "lumrasim/handles.h"

#include <map>

#include <windows.h>

#include "lumrasim/device_object.h"
#include "lumrasim/faults.h"
#include "lumrasim/runtime.h"
#include "lumrasim/trace.h"
#include "win32_internal.h"

namespace lumra::sim {
namespace {

// Maps handle values to shared kernel objects for the whole process, and keeps the last error
// separately for each thread. Opening code inserts an object, I/O calls look it up and hold a
// reference while they work, and closing removes the entry. The mutex and condition variable for
// waiting are also kept here, so that completions and waiters in other code meet on the same pair.
thread_local DWORD t_last_error = 0;

struct Table {
    std::mutex mutex;
    std::map<uintptr_t, std::shared_ptr<KernelObject>> objects;  // guarded by mutex
    // Only ever grows, so a closed value is not given to a later object and a stale handle fails
    // its lookup.
    uintptr_t next = 0x100;                                      // guarded by mutex
};

Table& table() {
    static Table* t = new Table;  // outlives static destructors that close handles
    return *t;
}

// Never destroyed, so a detached thread can still complete a request while the process exits.
std::mutex& g_wait_mutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

std::condition_variable& g_wait_cv() {
    static std::condition_variable* cv = new std::condition_variable;
    return *cv;
}

}  // namespace

void set_error(DWORD code) { t_last_error = code; }
DWORD last_error() { return t_last_error; }

// Values step by 4: 0x100, 0x104, 0x108. None of them is null.
HANDLE insert_handle(std::shared_ptr<KernelObject> object) {
    auto& t = table();
    std::lock_guard<std::mutex> g(t.mutex);
    uintptr_t value = t.next;
    t.next += 4;
    t.objects[value] = std::move(object);
    return reinterpret_cast<HANDLE>(value);
}

// The returned reference keeps the object alive even if another thread closes the handle
// meanwhile.
std::shared_ptr<KernelObject> lookup_handle(HANDLE handle) {
    auto& t = table();
    std::lock_guard<std::mutex> g(t.mutex);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
    return it == t.objects.end() ? nullptr : it->second;
}

bool close_handle(HANDLE handle) {
    // Declared outside the lock so that on_close and the destructor run with the table unlocked
    // and may use handles themselves.
    std::shared_ptr<KernelObject> object;
    {
        auto& t = table();
        std::lock_guard<std::mutex> g(t.mutex);
        auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
        if (it == t.objects.end()) {
            trace::emit("handle.bad_close", {{"handle", reinterpret_cast<uintptr_t>(handle)}});
            return false;
        }
        object = std::move(it->second);
        t.objects.erase(it);
    }
    // Another reference, such as a duplicated handle, means the object is still in use, so
    // on_close is not run.
    if (object.use_count() == 1) object->on_close();
    return true;
}

std::mutex& wait_mutex() { return g_wait_mutex(); }

// Wakes all waiters, because they share one condition variable but wait for different things.
void notify_waiters() { g_wait_cv().notify_all(); }

std::condition_variable& wait_cv() { return g_wait_cv(); }

std::shared_ptr<DeviceObject> device_of(HANDLE handle) {
    auto object = lookup_handle(handle);
    if (auto dev = std::dynamic_pointer_cast<DeviceHandle>(object)) return dev->device;
    return nullptr;
}

DWORD handle_access(HANDLE handle) {
    auto object = lookup_handle(handle);
    if (auto io = std::dynamic_pointer_cast<IoObject>(object)) return io->access;
    return 0;
}

}  // namespace lumra::sim

using namespace lumra::sim;

extern "C" {

DWORD WINAPI GetLastError() { return last_error(); }

void WINAPI SetLastError(DWORD code) { set_error(code); }

BOOL WINAPI CloseHandle(HANDLE h) {
    ensure_runtime();
    // An injected failure returns before the close, so the handle stays valid.
    if (auto f = SIM_FAULT_POINT("win32.CloseHandle", {{"handle", reinterpret_cast<uintptr_t>(h)}}))
        return fail_with(f);
    if (h == nullptr || h == INVALID_HANDLE_VALUE || !close_handle(h)) {
        set_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

// Puts the same object under a second value, so both handles share one file position and one
// access mask.
BOOL WINAPI DuplicateHandle(HANDLE, HANDLE source, HANDLE, LPHANDLE target, DWORD, BOOL, DWORD) {
    ensure_runtime();
    auto object = lookup_handle(source);
    if (!object || !target) {
        set_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *target = insert_handle(object);
    return TRUE;
}

}  // extern "C"
