// The CPU side of the SIMT dialect: what lumraserver/gpu/device/simt.h maps the device code to
// when it is compiled as C++ and run by the stand-in's executor. Device code does not include
// this header directly; it includes simt.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "../cuda/vector_types.h"

namespace simt::cpu {

// Ids of the CUDA thread the calling fiber runs, in CUDA's types.
struct ThreadIds {
    uint3 thread_idx;
    uint3 block_idx;
    dim3 block_dim;
    dim3 grid_dim;
    unsigned int rank;  // linear thread index in the block
};

// The ids of the running fiber; calling this outside a kernel is a programming error.
const ThreadIds& ids();

// Barriers and warp collectives. Masks name lanes of the calling warp.
void syncthreads();
int syncthreads_count(int predicate);
void syncwarp(unsigned int mask);
// Two warp barriers one after the other with the same mask, with nothing in between for the
// calling lane: it is not resumed between them (the lane that completes the first finds the
// caller in the second already).
void syncwarp_twice(unsigned int mask);
unsigned int ballot(unsigned int mask, int predicate);
unsigned int activemask();

enum class ShuffleKind { Index, Up, Down, Xor };
std::uint64_t shuffle(unsigned int mask, std::uint64_t value, ShuffleKind kind, int arg, int width);

// Ranges of device memory that accesses were found in, replaced round-robin. Valid while the
// generation of device ranges it was filled in stands: a free or an unregistration moves it.
template <unsigned N>
struct RangeCache {
    const char* begin[N] = {};
    const char* end[N] = {};
    std::uint64_t generation = 0;
    unsigned int next = 0;

    bool holds(const char* p, std::size_t bytes, std::uint64_t now) const {
        if (generation != now) return false;
        for (unsigned int i = 0; i < N; ++i)
            if (p >= begin[i] && p + bytes <= end[i]) return true;
        return false;
    }
    void add(const char* b, const char* e, std::uint64_t now) {
        if (generation != now) {
            *this = RangeCache{};
            generation = now;
        }
        begin[next] = b;
        end[next] = e;
        next = (next + 1) % N;
    }
};

// Pages that lie wholly in memory a block's threads may address (a device allocation, variable
// or registered range, or the block's shared memory), one slot per page number modulo kSlots:
// the check of an access that stays within one such page is a compare. Pages a range covers in
// part are never entered, so an access past a range's end in the same page is still found
// out. Valid while the generation of device ranges it was filled in stands. A block's threads
// run on one OS thread, so the block's cache needs no lock.
struct PageCache {
    static constexpr unsigned int kSlots = 256;
    static constexpr std::uintptr_t kNone = ~std::uintptr_t(0);
    std::uint64_t generation = 0;
    std::uintptr_t page[kSlots];

    PageCache() { clear(0); }
    void clear(std::uint64_t now) {
        generation = now;
        for (std::uintptr_t& p : page) p = kNone;
    }
    bool holds(const void* address, std::size_t bytes, std::uint64_t now) const {
        const auto at = reinterpret_cast<std::uintptr_t>(address);
        const std::uintptr_t number = at >> 12;
        return bytes != 0 && (at + bytes - 1) >> 12 == number && page[number % kSlots] == number &&
               generation == now;
    }
    // Enters the pages of [begin, end) that [from, from + bytes) touches and that lie wholly
    // in it.
    void add(const char* begin, const char* end, const void* from, std::size_t bytes,
             std::uint64_t now) {
        if (generation != now) clear(now);
        const auto b = reinterpret_cast<std::uintptr_t>(begin);
        const auto e = reinterpret_cast<std::uintptr_t>(end);
        const auto at = reinterpret_cast<std::uintptr_t>(from);
        for (std::uintptr_t number = at >> 12; bytes != 0 && number <= (at + bytes - 1) >> 12;
             ++number)
            if (number << 12 >= b && (number + 1) << 12 <= e) page[number % kSlots] = number;
    }
};

// What the accessors touch of the running CUDA thread on every access, where inline code
// reaches it without a call. Set by the executor while a fiber runs, null otherwise (host
// code may share the accessors).
struct FiberState {
    RangeCache<4> ranges;  // where this thread's last checked accesses fell
    PageCache* pages = nullptr;  // its block's
    // Idle: the thread's last pause came after nothing but loads, barriers and collectives.
    // A store or atomic since then makes it busy again.
    bool stored_since_pause = false;
    bool idle = false;
    bool watch_overflow = false;  // it loaded more, or other, than the executor can watch
    // Stores and atomics left before the thread lets the other lanes of its warp take their
    // turn (see take_turn).
    std::uint32_t stores_until_turn = ~0u;
};
extern constinit thread_local FiberState* current_fiber;
// Moves whenever device memory goes away.
extern std::atomic<std::uint64_t> range_generation;

// Polling and time. A thread that pauses after nothing but loads is idle; the words it
// loaded through note_load() since its last pause are what it waits on, and its block may
// sleep until one of them changes.
void pause(unsigned int ns);
// Every few stores a thread that works without reaching a primitive lets the other lanes of
// its warp run up to the same point, as a warp's lanes step together on the GPU: a grid-stride
// loop then moves a warp through the same cache lines at once, where one fiber running its
// whole loop alone would leave every line to be fetched again by each of its neighbours.
// Only stores count: a polling loop (loads alone) still runs on its own until it pauses.
void take_turn();
inline void note_progress() {
    if (FiberState* f = current_fiber) {
        f->stored_since_pause = true;
        f->idle = false;
        if (--f->stores_until_turn == 0) take_turn();
    }
}
// `n` stores a thread made without the accessors (its share of a page, written in vector steps):
// they count towards its turn as stores through the accessors do, so that the lanes of a warp
// that share pages go through them together.
inline void note_stores(std::uint32_t n) {
    if (FiberState* f = current_fiber) {
        f->stored_since_pause = true;
        f->idle = false;
        if (f->stores_until_turn > n) {
            f->stores_until_turn -= n;
            return;
        }
        take_turn();
    }
}
// Stores a thread made without the accessors into memory no other lane of its warp touches
// meanwhile (a share of a job cut apart from theirs): it is busy, but owes them no turn.
inline void note_work() {
    if (FiberState* f = current_fiber) {
        f->stored_since_pause = true;
        f->idle = false;
    }
}
void record_load(const void* address, std::size_t bytes, std::uint64_t value);
inline void note_load(const void* address, std::size_t bytes, std::uint64_t value) {
    FiberState* f = current_fiber;
    // A thread that stored since its last pause is busy: what it loads is not waited on.
    if (f == nullptr || f->stored_since_pause || f->watch_overflow) return;
    record_load(address, bytes, value);
}
// A store into a device register or doorbell: wakes the model behind it.
void io_store32(std::uint32_t* reg, std::uint32_t value);

// The accessors' acquires and releases, repeated on the device models' view of registered
// host memory (control.h, HostRange::model_view) in a ThreadSanitizer build: the device sees
// that memory through a mapping of its own, and the checker orders threads by address, so a
// completion the device took from one model and the doorbell it then rang for another would
// not order the two models. Nothing in other builds.
#if defined(__SANITIZE_THREAD__)
#define LUMRA_SIMT_MIRROR_SYNC 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LUMRA_SIMT_MIRROR_SYNC 1
#endif
#endif
#if defined(LUMRA_SIMT_MIRROR_SYNC)
void mirror_acquire(const void* address);
void mirror_release(const void* address);
#else
inline void mirror_acquire(const void*) {}
inline void mirror_release(const void*) {}
#endif
std::uint64_t globaltimer_ns();
long long clock64();

// Shared memory of the running block.
void* dynamic_shared(std::size_t* bytes);
void* static_shared(const void* key, std::size_t bytes, std::size_t align);

// Every access through the dialect's accessors (simt::ld_*, st_*, atomics, mmio_store32)
// must fall in memory the device can address: a device allocation, a device variable, the
// device view of a registered host range, the block's shared memory or the thread's own
// stack. Anything else, a host pointer that was never registered above all, is the
// device's illegal address: the launch fails with a sticky cudaErrorIllegalAddress and the
// trace names the address. A thread's last valid ranges are remembered, so the check costs a
// few compares per access; LUMRA_SIMT_CHECK_ACCESS=0 compiles it out.
#ifndef LUMRA_SIMT_CHECK_ACCESS
#define LUMRA_SIMT_CHECK_ACCESS 1
#endif
void check_access(const void* address, std::size_t bytes);
inline void checked_access(const void* address, std::size_t bytes) {
#if LUMRA_SIMT_CHECK_ACCESS
    if (const FiberState* f = current_fiber) {
        const std::uint64_t generation = range_generation.load(std::memory_order_acquire);
        if (f->pages->holds(address, bytes, generation) ||
            f->ranges.holds(static_cast<const char*>(address), bytes, generation))
            return;
    }
    check_access(address, bytes);
#else
    (void)address;
    (void)bytes;
#endif
}

// Ends the launch with a sticky error, as the device's trap does.
[[noreturn]] void trap(const char* what);

// Registration of kernels and device variables, done by the dialect's macros before main.
using KernelThunk = void (*)(void** args);
void register_kernel(const char* name, const void* function, KernelThunk thunk,
                     const std::size_t* param_sizes, std::size_t param_count,
                     unsigned int max_threads);
void register_variable(const char* name, const void* address, std::size_t bytes,
                       bool constant_memory);

template <class... Params>
struct ParamSizes {
    static constexpr std::size_t count = sizeof...(Params);
    static constexpr std::size_t sizes[count + 1] = {sizeof(Params)..., 0};
};

template <auto Function>
struct KernelRegistrar;

template <class... Params, void (*Function)(Params...)>
struct KernelRegistrar<Function> {
    static_assert((std::is_trivially_copyable_v<std::decay_t<Params>> && ...),
                  "kernel parameters are copied bytewise into the launch");

    static void thunk(void** args) { call(args, std::index_sequence_for<Params...>{}); }

    template <std::size_t... I>
    static void call(void** args, std::index_sequence<I...>) {
        Function(*static_cast<std::decay_t<Params>*>(args[I])...);
        (void)args;
    }

    KernelRegistrar(const char* name, unsigned int max_threads) {
        register_kernel(name, reinterpret_cast<const void*>(Function), &thunk,
                        ParamSizes<std::decay_t<Params>...>::sizes, sizeof...(Params), max_threads);
    }
};

struct VariableRegistrar {
    VariableRegistrar(const char* name, const void* address, std::size_t bytes, bool constant) {
        register_variable(name, address, bytes, constant);
    }
};

// One key per source location: every lambda expression has a type of its own.
template <class T, class Site>
T& static_shared_at(Site) {
    static const char key = 0;
    return *static_cast<T*>(static_shared(&key, sizeof(T), alignof(T)));
}

}  // namespace simt::cpu
