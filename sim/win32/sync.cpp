// Events, threads, waits, critical sections and sleeps. Every time-out follows the sim clock.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <windows.h>

#include "lumrasim/clock.h"
#include "lumrasim/process.h"
#include "lumrasim/runtime.h"
#include "win32_internal.h"

using namespace lumra::sim;

namespace {

class EventObject : public KernelObject {
public:
    bool manual_reset = false;
    bool state = false;  // guarded by wait_mutex()
    const char* kind() const override { return "event"; }
    bool waitable() const override { return true; }
    bool signaled() const override { return state; }
    void consume() override {
        if (!manual_reset) state = false;
    }
};

class ThreadObject : public KernelObject {
public:
    DWORD id = 0;
    bool done = false;          // guarded by wait_mutex()
    DWORD exit_code = STILL_ACTIVE;  // guarded by wait_mutex()
    const char* kind() const override { return "thread"; }
    bool waitable() const override { return true; }
    bool signaled() const override { return done; }
};

// The pseudo handles of GetCurrentProcess/GetCurrentThread.
// Functions, not constants: a reinterpret_cast is not a constant expression, so a constant
// would wait for this file's dynamic initialisation.
HANDLE current_process_handle() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)); }
HANDLE current_thread_handle() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2)); }

DWORD wait_objects(DWORD count, const HANDLE* handles, BOOL all, DWORD ms) {
    std::vector<std::shared_ptr<KernelObject>> objects;
    for (DWORD i = 0; i < count; ++i) {
        auto o = lookup_handle(handles[i]);
        if (!o || !o->waitable()) {
            set_error(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        objects.push_back(std::move(o));
    }
    uint64_t deadline = ms == INFINITE ? UINT64_MAX : clock::now_ns() + uint64_t(ms) * 1000000;
    std::unique_lock<std::mutex> lock(wait_mutex());
    for (;;) {
        if (all) {
            bool every = true;
            for (auto& o : objects) every = every && o->signaled();
            if (every) {
                for (auto& o : objects) o->consume();
                return WAIT_OBJECT_0;
            }
        } else {
            for (DWORD i = 0; i < count; ++i) {
                if (objects[i]->signaled()) {
                    objects[i]->consume();
                    return WAIT_OBJECT_0 + i;
                }
            }
        }
        if (deadline == UINT64_MAX) {
            // Process objects finish without notifying; look again now and then.
            wait_cv().wait_for(lock, std::chrono::milliseconds(50));
        } else if (clock::wait_until(wait_cv(), lock, deadline) == std::cv_status::timeout) {
            bool ready = false;
            for (auto& o : objects) ready = ready || o->signaled();
            if (!ready || all) return WAIT_TIMEOUT;
        }
    }
}

struct CsImpl {
    std::recursive_mutex mutex;
};

CsImpl* cs_impl(LPCRITICAL_SECTION cs) { return static_cast<CsImpl*>(cs->DebugInfo); }

}  // namespace

extern "C" {

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manual, BOOL initial, LPCWSTR name) {
    ensure_runtime();
    if (auto f = SIM_FAULT_POINT("win32.CreateEventW")) {
        fail_with(f);
        return nullptr;
    }
    if (name) {
        // Named events are not part of the simulated host.
        set_error(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto e = std::make_shared<EventObject>();
    e->manual_reset = manual != FALSE;
    e->state = initial != FALSE;
    return insert_handle(e);
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL manual, BOOL initial, LPCSTR name) {
    if (name) {
        set_error(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    return CreateEventW(sa, manual, initial, nullptr);
}

BOOL WINAPI SetEvent(HANDLE h) {
    auto e = handle_as<EventObject>(h);
    if (!e) {
        set_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> g(wait_mutex());
        e->state = true;
    }
    notify_waiters();
    return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE h) {
    auto e = handle_as<EventObject>(h);
    if (!e) {
        set_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> g(wait_mutex());
    e->state = false;
    return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE h, DWORD ms) {
    ensure_runtime();
    if (auto f = SIM_FAULT_POINT("win32.WaitForSingleObject", {{"handle", reinterpret_cast<uintptr_t>(h)}})) {
        fail_with(f);
        return WAIT_FAILED;
    }
    return wait_objects(1, &h, FALSE, ms);
}

DWORD WINAPI WaitForSingleObjectEx(HANDLE h, DWORD ms, BOOL) { return WaitForSingleObject(h, ms); }

DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL all, DWORD ms) {
    ensure_runtime();
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        set_error(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    if (auto f = SIM_FAULT_POINT("win32.WaitForMultipleObjects")) {
        fail_with(f);
        return WAIT_FAILED;
    }
    return wait_objects(count, handles, all, ms);
}

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs) {
    *cs = CRITICAL_SECTION{};
    cs->DebugInfo = new CsImpl;
}

BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD spin) {
    InitializeCriticalSection(cs);
    cs->SpinCount = spin;
    return TRUE;
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs) {
    cs_impl(cs)->mutex.lock();
    ++cs->RecursionCount;
}

BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
    if (!cs_impl(cs)->mutex.try_lock()) return FALSE;
    ++cs->RecursionCount;
    return TRUE;
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs) {
    --cs->RecursionCount;
    cs_impl(cs)->mutex.unlock();
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs) {
    delete cs_impl(cs);
    cs->DebugInfo = nullptr;
}

void WINAPI Sleep(DWORD ms) {
    ensure_runtime();
    (void)SIM_FAULT_POINT("clock.sleep", {{"ms", ms}});
    if (ms == INFINITE) {
        for (;;) clock::sleep_for(std::chrono::hours(24));
    }
    if (ms == 0) {
        std::this_thread::yield();
        return;
    }
    clock::sleep_for(std::chrono::milliseconds(ms));
}

DWORD WINAPI SleepEx(DWORD ms, BOOL) {
    Sleep(ms);
    return 0;
}

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID param,
                           DWORD, LPDWORD thread_id) {
    ensure_runtime();
    if (auto f = SIM_FAULT_POINT("win32.CreateThread")) {
        fail_with(f);
        return nullptr;
    }
    auto t = std::make_shared<ThreadObject>();
    std::mutex started_mutex;
    std::condition_variable started_cv;
    bool started = false;
    std::thread([t, start, param, &started_mutex, &started_cv, &started] {
        {
            std::lock_guard<std::mutex> g(started_mutex);
            t->id = static_cast<DWORD>(::syscall(SYS_gettid));
            started = true;
        }
        started_cv.notify_all();
        DWORD code = start(param);
        {
            std::lock_guard<std::mutex> g(wait_mutex());
            t->exit_code = code;
            t->done = true;
        }
        notify_waiters();
    }).detach();
    std::unique_lock<std::mutex> lock(started_mutex);
    started_cv.wait(lock, [&] { return started; });
    if (thread_id) *thread_id = t->id;
    return insert_handle(t);
}

BOOL WINAPI GetExitCodeThread(HANDLE h, LPDWORD code) {
    auto t = handle_as<ThreadObject>(h);
    if (!t) {
        set_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> g(wait_mutex());
    *code = t->exit_code;
    return TRUE;
}

DWORD WINAPI GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

DWORD WINAPI GetCurrentThreadId() { return static_cast<DWORD>(::syscall(SYS_gettid)); }

HANDLE WINAPI GetCurrentProcess() { return current_process_handle(); }

HANDLE WINAPI GetCurrentThread() { return current_thread_handle(); }

void WINAPI ExitProcess(UINT code) {
    // The parent reads the whole 32-bit code from the state directory.
    process::record_exit_code(code);
    std::exit(static_cast<int>(code & 0xFF));
}

}  // extern "C"
