// Events, threads, waits, critical sections and sleeps. Every time-out follows the sim clock.
#include <sys/syscall.h>
#include <unistd.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <windows.h>

#include "lumrasim/clock.h"
#include "lumrasim/machine.h"
#include "lumrasim/processor.h"
#include "lumrasim/process.h"
#include "lumrasim/runtime.h"
#include "win32_internal.h"

using namespace lumra::sim;

namespace {

// Provides waitable events and threads, critical sections, sleeps and processor affinity on top of
// the C++ library and the simulated clock. A wait turns its handles into shared pointers, then
// tests and consumes the objects under the one wait_mutex() that SetEvent, ResetEvent and a
// finishing thread also take. Whoever signals changes the state under that mutex first and calls
// notify_waiters() afterwards. Critical sections stand apart: each owns a heap-allocated recursive
// mutex from initialisation to deletion. Affinity is only recorded, and current_processor()
// applies it when a thread asks where it runs.
class EventObject : public KernelObject {
public:
    bool manual_reset = false;
    bool state = false;  // guarded by wait_mutex()
    const char* kind() const override { return "event"; }
    bool waitable() const override { return true; }
    bool signaled() const override { return state; }
    // wait_objects() calls this with wait_mutex() held, after signaled() returned true. Clearing
    // an auto-reset event here lets one SetEvent satisfy a single wait; a manual-reset event stays
    // set until ResetEvent.
    void consume() override {
        if (!manual_reset) state = false;
    }
};

// The running thread's lambda holds its own shared_ptr to this object, so closing the handle does
// not take the object away from the thread.
class ThreadObject : public KernelObject {
public:
    DWORD id = 0;
    std::atomic<std::uint64_t> affinity{0};  // processors it may run on; 0: all of them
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

// The affinity of a thread that CreateThread did not start (the process's first thread and those
// of the C++ library): set through the pseudo handle only, from the thread itself.
thread_local std::atomic<std::uint64_t> t_own_affinity{0};
// The object of a thread that CreateThread started, while it runs.
thread_local ThreadObject* t_thread_object = nullptr;

// Picks where the calling thread's mask lives. For a thread from CreateThread that is its
// ThreadObject, so a mask set by another thread through the handle is the one read here.
std::atomic<std::uint64_t>& own_affinity() {
    return t_thread_object != nullptr ? t_thread_object->affinity : t_own_affinity;
}

// The mask of every processor of the machine (the first 64: one processor group).
std::uint64_t machine_processors() {
    // The clamp keeps the mask non-empty and within 64 bits: 4 processors give 15. A count of 64
    // needs its own case because shifting a 64-bit value by 64 is undefined.
    const int n = std::clamp(current_machine().host.cpu_nr, 1, 64);
    return n == 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << n) - 1;
}

// Waits for one object or for all of them. Any-waits return WAIT_OBJECT_0 plus the lowest signaled
// index; all-waits return plain WAIT_OBJECT_0. One bad or non-waitable handle fails the call
// before anything is consumed.
DWORD wait_objects(DWORD count, const HANDLE* handles, BOOL all, DWORD ms) {
    std::vector<std::shared_ptr<KernelObject>> objects;
    for (DWORD i = 0; i < count; ++i) {
        auto o = lookup_handle(handles[i]);
        if (!o || !o->waitable()) {
            set_error(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        // Holding the shared pointers keeps the objects alive even if another thread closes a
        // handle during the wait.
        objects.push_back(std::move(o));
    }
    // An absolute deadline, so repeated wake-ups don't extend the wait: 250 ms adds 250,000,000
    // ns. With 0 ms the objects are still tested once before the time-out is noticed.
    uint64_t deadline = ms == INFINITE ? UINT64_MAX : clock::now_ns() + uint64_t(ms) * 1000000;
    std::unique_lock<std::mutex> lock(wait_mutex());
    for (;;) {
        if (all) {
            bool every = true;
            for (auto& o : objects) every = every && o->signaled();
            if (every) {
                // Nothing is consumed until every object is signaled within the same hold of the
                // mutex, so an unfinished all-wait leaves auto-reset events set.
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
            // The mutex is held again here. If an object of an any-wait became signaled just as
            // the time ran out, another pass consumes it and reports its index instead of a
            // time-out.
            bool ready = false;
            for (auto& o : objects) ready = ready || o->signaled();
            if (!ready || all) return WAIT_TIMEOUT;
        }
    }
}

// The mutex is recursive because a thread that owns a critical section may enter it again.
struct CsImpl {
    std::recursive_mutex mutex;
};

// DebugInfo carries the pointer to the CsImpl, so this is valid only between
// InitializeCriticalSection and DeleteCriticalSection.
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

// Refuses a name before delegating, so no text conversion is needed and the wide version always
// receives a null name.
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
        // Changing the state under the mutex keeps it from falling between a waiter's test and its
        // sleep, where the wake-up would be lost.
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
    // No notification follows, since clearing an event cannot complete a wait.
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
    // Checked before the fault point, so a malformed call does not reach the fault rules.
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

// Call once per section before any other use. Repeating it on a live section would overwrite
// DebugInfo and lose the CsImpl it points to.
void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs) {
    *cs = CRITICAL_SECTION{};
    cs->DebugInfo = new CsImpl;
}

BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD spin) {
    InitializeCriticalSection(cs);
    // Must follow the initialisation, which resets the whole structure. The value is only stored;
    // entering does not spin by it.
    cs->SpinCount = spin;
    return TRUE;
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs) {
    cs_impl(cs)->mutex.lock();
    // RecursionCount is a plain field, so it changes only while the mutex is held.
    ++cs->RecursionCount;
}

BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
    if (!cs_impl(cs)->mutex.try_lock()) return FALSE;
    ++cs->RecursionCount;
    return TRUE;
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs) {
    // Decrement before unlocking: afterwards another thread may own the section and be changing
    // the count.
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
    // INFINITE is the largest DWORD and would otherwise be a finite sleep of about 49.7 days, so
    // it loops instead.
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
        // Set before start() runs, so affinity calls made inside the thread reach its
        // ThreadObject. The raw pointer stays valid because the lambda holds t.
        t_thread_object = t.get();
        DWORD code = start(param);
        t_thread_object = nullptr;
        {
            // The code and the flag change together, so whoever sees done under this mutex also
            // finds the final exit code.
            std::lock_guard<std::mutex> g(wait_mutex());
            t->exit_code = code;
            t->done = true;
        }
        notify_waiters();
    }).detach();
    std::unique_lock<std::mutex> lock(started_mutex);
    started_cv.wait(lock, [&] { return started; });
    if (thread_id) *thread_id = t->id;
    // The thread may have finished by now. Its done flag is then already set, and a wait on the
    // new handle succeeds at once.
    return insert_handle(t);
}

// Does not wait: a thread that is still running yields STILL_ACTIVE.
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

// Returns the previous mask, with 0 reserved for failure. An unset affinity is therefore reported
// as the full mask: on 4 processors, a first call with 4 returns 15 and the next call returns 4.
DWORD_PTR WINAPI SetThreadAffinityMask(HANDLE thread, DWORD_PTR mask) {
    ensure_runtime();
    std::atomic<std::uint64_t>* affinity = nullptr;
    if (thread == current_thread_handle()) {
        affinity = &own_affinity();
    } else if (auto t = handle_as<ThreadObject>(thread)) {
        affinity = &t->affinity;  // held by the thread's own lambda for as long as it runs
    } else {
        set_error(ERROR_INVALID_HANDLE);
        return 0;
    }
    const std::uint64_t all = machine_processors();
    // A processor the machine does not have, or none at all.
    if (mask == 0 || (std::uint64_t(mask) & ~all) != 0) {
        set_error(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::uint64_t before = affinity->exchange(std::uint64_t(mask));
    return static_cast<DWORD_PTR>(before == 0 ? all : before);
}

DWORD WINAPI GetCurrentProcessorNumber() {
    return static_cast<DWORD>(lumra::sim::current_processor(current_machine().host.cpu_nr));
}

// The host exit status keeps only the low 8 bits, so 0x1234 ends as 0x34. The full code must be
// recorded first because std::exit does not return.
void WINAPI ExitProcess(UINT code) {
    // The parent reads the whole 32-bit code from the state directory.
    process::record_exit_code(code);
    std::exit(static_cast<int>(code & 0xFF));
}

}  // extern "C"

namespace lumra::sim {

// Folds the host CPU into the simulated count, then applies the affinity. With 4 processors, mask
// 0b1001 and host CPU 5, the fold gives 1, which is not allowed; 5 % 2 picks the second set bit,
// processor 3.
int current_processor(int processors) {
    const unsigned n = processors < 1 ? 1u : unsigned(processors);
    const int cpu = sched_getcpu();
    const unsigned here = (cpu < 0 ? 0u : unsigned(cpu)) % n;
    std::uint64_t allowed = own_affinity().load(std::memory_order_relaxed);
    if (n < 64) allowed &= (std::uint64_t(1) << n) - 1;
    // A mask of 0 means unrestricted. Past this line allowed has at least one bit, so the modulo
    // below never divides by zero.
    if (allowed == 0 || (here < 64 && (allowed >> here & 1u) != 0)) return int(here);
    // Not one of its processors: the thread runs on one of those, the one its host CPU picks.
    unsigned pick = (cpu < 0 ? 0u : unsigned(cpu)) % unsigned(__builtin_popcountll(allowed));
    while (pick-- > 0) allowed &= allowed - 1;
    return __builtin_ctzll(allowed);
}

}  // namespace lumra::sim
