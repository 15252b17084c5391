// The one dialect of the GPU engine's device code. With nvcc it is CUDA; compiled as C++
// (LUMRA_SIMT_CPU) the same source runs on the stand-in's SIMT executor, one fiber per CUDA
// thread with the launch geometry unchanged.
//
// Rules the device code keeps so that both builds behave alike:
// - every polling loop calls simt::pause() (the CPU executor switches fibers only at simt
//   primitives, and a block whose threads all only poll goes to sleep);
// - a polling loop reads the words it waits on through simt::ld_* (a sleeping block wakes
//   when one of those words changes; a change seen only through plain loads or the clock
//   is noticed late, at the executor's idle fallback);
// - warp collectives always name their mask, and every lane of the mask reaches them;
// - fields shared with the host or the kernel driver are read and written only through
//   simt::ld_* / simt::st_* / simt::mmio_*, and read-modify-written by one side only.
//
// Declarations:
//   SIMT_KERNEL(max_threads, name, params...) { body }   a kernel with its launch bound
//   SIMT_KERNEL_DECL(name, params...);                   its declaration for other files
//   SIMT_DEV                                             a device function
//   SIMT_DEV_EXTERN                                      one defined in another module
//   SIMT_DEVVAR(type, name, bytes);                      a device variable of that size
//   SIMT_DEVVAR_EXTERN(type, name);                      its declaration for other files
//   SIMT_CONSTVAR(type, name, bytes);                    constant memory the host writes
//   SIMT_CONST(type, name, value);                       a named constant the host can read
//   SIMT_SHARED(type, name);                             static shared memory of the block
//   simt::dyn_smem<T>()                                  the launch's dynamic shared memory
//   SIMT_DEFINE_RUNTIME_VARIABLES();                     once per program: print ring and
//                                                        assertion variables
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#if !defined(__CUDACC__) && !defined(LUMRA_SIMT_CPU)
#define LUMRA_SIMT_CPU 1
#endif

namespace simt {
template <class T>
using type_t = T;
inline constexpr int kWarpSize = 32;
inline constexpr unsigned int kFullMask = 0xFFFFFFFFu;

// The order and the scope every atomic access and fence of device code names, as the GPU's
// memory model defines them: a relaxed access orders nothing but itself; an acquire load (or
// read-modify-write) orders every later access of its thread after it, a release store every
// earlier one before it; seq_cst adds one total order of all seq_cst operations, the only one
// that orders a store before a later load of another word. The scope is the set of threads the
// order holds for: the block, the device (every block of every grid), or the system (the host
// and the devices that read or write the same memory by DMA).
//
// Both builds keep the order named: nvcc compiles it to the PTX of that order and scope, the
// stand-in to std::atomic_ref with the same order (a relaxed access stays relaxed there too, so
// that the thread sanitizer reports a missing acquire or release as the race it is). The stand-in
// keeps no scope: its threads share one coherent memory, so a scope too narrow goes unseen
// there and is found only by review.
enum class order { relaxed, acquire, release, acq_rel, seq_cst };
enum class scope { block, device, system };
inline constexpr order relaxed = order::relaxed;
inline constexpr order acquire = order::acquire;
inline constexpr order release = order::release;
inline constexpr order acq_rel = order::acq_rel;
inline constexpr order seq_cst = order::seq_cst;
inline constexpr scope block = scope::block;
inline constexpr scope device = scope::device;
inline constexpr scope system = scope::system;

#if defined(__CUDACC__)
#define SIMT_CONSTEXPR_FN __host__ __device__ constexpr
#else
#define SIMT_CONSTEXPR_FN constexpr
#endif

namespace detail {
SIMT_CONSTEXPR_FN bool load_order(order o) { return o == relaxed || o == acquire || o == seq_cst; }
SIMT_CONSTEXPR_FN bool store_order(order o) { return o == relaxed || o == release || o == seq_cst; }
SIMT_CONSTEXPR_FN bool acquires(order o) { return o == acquire || o == acq_rel || o == seq_cst; }
SIMT_CONSTEXPR_FN bool releases(order o) { return o == release || o == acq_rel || o == seq_cst; }
}  // namespace detail
}  // namespace simt

#if defined(__CUDACC__)

// ------------------------------------------------------------------------------------------
// nvcc: the dialect is CUDA itself.
#define SIMT_DEV __device__ __forceinline__
#define SIMT_DEV_NOINLINE __device__ __noinline__
#define SIMT_DEV_EXTERN __device__
#define SIMT_KERNEL(max_threads, name, ...) \
    __global__ void __launch_bounds__(max_threads, 1) name(__VA_ARGS__)
#define SIMT_KERNEL_DECL(name, ...) __global__ void name(__VA_ARGS__)
#define SIMT_DEVVAR(type, name, bytes)    \
    __device__ ::simt::type_t<type> name; \
    static_assert(sizeof(name) == (bytes), "device variable " #name " has the wrong size")
#define SIMT_DEVVAR_EXTERN(type, name) extern __device__ ::simt::type_t<type> name
#define SIMT_CONSTVAR(type, name, bytes)    \
    __constant__ ::simt::type_t<type> name; \
    static_assert(sizeof(name) == (bytes), "constant " #name " has the wrong size")
#define SIMT_CONSTVAR_EXTERN(type, name) extern __constant__ ::simt::type_t<type> name
#define SIMT_CONST(type, name, value) __constant__ type name = (value)
#define SIMT_SHARED(type, name) __shared__ ::simt::type_t<type> name

extern __shared__ __align__(16) unsigned char simt_dynamic_smem[];

namespace simt {

SIMT_DEV unsigned int thread_rank() {
    return threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
}
SIMT_DEV unsigned int lane_id() { return thread_rank() & 31u; }
SIMT_DEV unsigned int warp_id() { return thread_rank() >> 5; }

template <class T>
SIMT_DEV T* dyn_smem() {
    return reinterpret_cast<T*>(simt_dynamic_smem);
}

SIMT_DEV void syncthreads() { __syncthreads(); }
SIMT_DEV int syncthreads_count(int predicate) { return __syncthreads_count(predicate); }
SIMT_DEV void syncwarp(unsigned int mask) { __syncwarp(mask); }
// Two warp barriers in a row, with nothing of the caller's in between.
SIMT_DEV void syncwarp_twice(unsigned int mask) {
    __syncwarp(mask);
    __syncwarp(mask);
}
SIMT_DEV unsigned int ballot(unsigned int mask, bool predicate) {
    return __ballot_sync(mask, predicate);
}
SIMT_DEV bool any(unsigned int mask, bool predicate) { return __any_sync(mask, predicate); }
SIMT_DEV bool all(unsigned int mask, bool predicate) { return __all_sync(mask, predicate); }
SIMT_DEV unsigned int activemask() { return __activemask(); }
template <class T>
SIMT_DEV T shfl(unsigned int mask, T value, int src_lane, int width = kWarpSize) {
    return __shfl_sync(mask, value, src_lane, width);
}
template <class T>
SIMT_DEV T shfl_down(unsigned int mask, T value, unsigned int delta, int width = kWarpSize) {
    return __shfl_down_sync(mask, value, delta, width);
}
template <class T>
SIMT_DEV T shfl_up(unsigned int mask, T value, unsigned int delta, int width = kWarpSize) {
    return __shfl_up_sync(mask, value, delta, width);
}
template <class T>
SIMT_DEV T shfl_xor(unsigned int mask, T value, int lane_mask, int width = kWarpSize) {
    return __shfl_xor_sync(mask, value, lane_mask, width);
}

// The orders in PTX: a volatile access is relaxed at system scope; acquire is that access
// followed by an acq_rel fence of the scope, release that fence followed by the access, and a
// read-modify-write the relaxed atomic between them. These are the patterns the GPU's memory
// model defines its acquire and release by; they leave the compiler free with everything but
// the words named, where the toolkit's atomic_ref makes every access a barrier to all memory.
template <scope S>
SIMT_DEV void fence_acq_rel() {
    if constexpr (S == scope::block)
        asm volatile("fence.acq_rel.cta;" ::: "memory");
    else if constexpr (S == scope::device)
        asm volatile("fence.acq_rel.gpu;" ::: "memory");
    else
        asm volatile("fence.acq_rel.sys;" ::: "memory");
}
template <scope S>
SIMT_DEV void fence_sc() {
    if constexpr (S == scope::block)
        __threadfence_block();
    else if constexpr (S == scope::device)
        __threadfence();
    else
        __threadfence_system();
}

template <order O, scope S>
SIMT_DEV void fence() {
    if constexpr (O == seq_cst)
        fence_sc<S>();
    else if constexpr (O != relaxed)
        fence_acq_rel<S>();
}

namespace detail {
// The fence before a release (or seq_cst) access, and the one after an acquire.
template <order O, scope S>
SIMT_DEV void fence_before() {
    if constexpr (O == seq_cst)
        fence_sc<S>();
    else if constexpr (O == release || O == acq_rel)
        fence_acq_rel<S>();
}
template <order O, scope S>
SIMT_DEV void fence_after() {
    if constexpr (O == acquire || O == acq_rel || O == seq_cst) fence_acq_rel<S>();
}
}  // namespace detail

// Loads and stores of words other threads (other blocks, the host, DMA) read or write.
template <order O, scope S, class T>
SIMT_DEV T load(const T* p) {
    static_assert(detail::load_order(O), "a load is relaxed, acquire or seq_cst");
    detail::fence_before<O, S>();
    T v = *const_cast<const volatile T*>(p);
    detail::fence_after<O, S>();
    return v;
}
template <order O, scope S, class T>
SIMT_DEV void store(T* p, std::type_identity_t<T> v) {
    static_assert(detail::store_order(O), "a store is relaxed, release or seq_cst");
    detail::fence_before<O, S>();
    *const_cast<volatile T*>(p) = v;
}

// Words guarded by a lock of the device code (taken with acquire, left with release): read and
// written only by the holder, so plain accesses that the compiler may not keep in registers
// across the lock's atomics.
template <class T>
SIMT_DEV T guarded_load(const T* p) {
    return *const_cast<const volatile T*>(p);
}
template <class T>
SIMT_DEV void guarded_store(T* p, std::type_identity_t<T> v) {
    *const_cast<volatile T*>(p) = v;
}

// Read-modify-writes; each returns the value before it.
#define SIMT_ATOMIC_RMW(op, cuda_name)                        \
    template <order O, scope S, class T>                      \
    SIMT_DEV T atomic_##op(T* p, std::type_identity_t<T> v) { \
        detail::fence_before<O, S>();                         \
        T old;                                                \
        if constexpr (S == scope::block)                      \
            old = cuda_name##_block(p, v);                    \
        else if constexpr (S == scope::device)                \
            old = cuda_name(p, v);                            \
        else                                                  \
            old = cuda_name##_system(p, v);                   \
        detail::fence_after<O, S>();                          \
        return old;                                           \
    }
SIMT_ATOMIC_RMW(add, atomicAdd)
SIMT_ATOMIC_RMW(exch, atomicExch)
SIMT_ATOMIC_RMW(or, atomicOr)
SIMT_ATOMIC_RMW(and, atomicAnd)
SIMT_ATOMIC_RMW(xor, atomicXor)
SIMT_ATOMIC_RMW(max, atomicMax)
SIMT_ATOMIC_RMW(min, atomicMin)
#undef SIMT_ATOMIC_RMW
template <order O, scope S, class T>
SIMT_DEV T atomic_sub(T* p, std::type_identity_t<T> v) {
    return atomic_add<O, S>(p, static_cast<T>(T(0) - v));
}
// Compare-and-swap; returns the value found (the swap happened when it equals `expected`). A
// failed swap orders as a load of the same order.
template <order O, scope S, class T>
SIMT_DEV T atomic_cas(T* p, std::type_identity_t<T> expected, std::type_identity_t<T> desired) {
    detail::fence_before<O, S>();
    T old;
    if constexpr (S == scope::block)
        old = atomicCAS_block(p, expected, desired);
    else if constexpr (S == scope::device)
        old = atomicCAS(p, expected, desired);
    else
        old = atomicCAS_system(p, expected, desired);
    detail::fence_after<O, S>();
    return old;
}

// The fences of CUDA's own names: sequentially consistent at their scope.
SIMT_DEV void fence_block() { fence<seq_cst, block>(); }
SIMT_DEV void fence_device() { fence<seq_cst, device>(); }
SIMT_DEV void fence_system() { fence<seq_cst, system>(); }

// The shorthand of the accesses to words shared with the host, at system scope.
template <class T>
SIMT_DEV T ld_relaxed_sys(const T* p) {
    return load<relaxed, system>(p);
}
template <class T>
SIMT_DEV T ld_acquire_sys(const T* p) {
    return load<acquire, system>(p);
}
template <class T>
SIMT_DEV void st_relaxed_sys(T* p, std::type_identity_t<T> v) {
    store<relaxed, system>(p, v);
}
template <class T>
SIMT_DEV void st_release_sys(T* p, std::type_identity_t<T> v) {
    store<release, system>(p, v);
}
// A register store of its own, ordered with nothing (the engine's doorbells go through the
// DMA flush of flush_dma.h first).
SIMT_DEV void mmio_write32(std::uint32_t* reg, std::uint32_t v) {
    *const_cast<volatile std::uint32_t*>(reg) = v;
}
// Every store of this thread before it is visible system-wide before any store after it;
// `address` names the register those later stores go to.
SIMT_DEV void release_fence_sys(const void* address) {
    (void)address;
    __threadfence_system();
}
// A doorbell: everything stored before it is visible to the device before the register is.
SIMT_DEV void mmio_store32(std::uint32_t* reg, std::uint32_t v) {
    release_fence_sys(reg);
    mmio_write32(reg, v);
}

SIMT_DEV void pause(unsigned int ns = 256) { __nanosleep(ns); }

SIMT_DEV std::uint64_t globaltimer_ns() {
    std::uint64_t t;
    asm volatile("mov.u64 %0, %%globaltimer;" : "=l"(t));
    return t;
}
SIMT_DEV long long cycles() { return clock64(); }

[[noreturn]] SIMT_DEV void trap() {
    __trap();
    __builtin_unreachable();
}

}  // namespace simt

#else  // LUMRA_SIMT_CPU

// ------------------------------------------------------------------------------------------
// C++ on the stand-in's executor.
#include <atomic>
#include <cstring>

#include <simt/device.h>

#define SIMT_DEV inline
#define SIMT_DEV_NOINLINE
#define SIMT_DEV_EXTERN
#define __device__
#define __host__
#define __global__
#define __forceinline__ inline

#define SIMT_CONCAT_INNER(a, b) a##b
#define SIMT_CONCAT(a, b) SIMT_CONCAT_INNER(a, b)

#define SIMT_KERNEL(max_threads, name, ...)                                               \
    void name(__VA_ARGS__);                                                               \
    static_assert((max_threads) >= 1 && (max_threads) <= 1024, "launch bound of " #name); \
    static ::simt::cpu::KernelRegistrar<&name> SIMT_CONCAT(simt_kernel_registrar_, name)( \
        #name, (max_threads));                                                            \
    void name(__VA_ARGS__)
#define SIMT_KERNEL_DECL(name, ...) void name(__VA_ARGS__)
#define SIMT_DEVVAR(type, name, bytes)                                                      \
    ::simt::type_t<type> name{};                                                            \
    static_assert(sizeof(name) == (bytes), "device variable " #name " has the wrong size"); \
    static ::simt::cpu::VariableRegistrar SIMT_CONCAT(simt_variable_registrar_, name)(      \
        #name, &name, sizeof(name), false)
#define SIMT_DEVVAR_EXTERN(type, name) extern ::simt::type_t<type> name
#define SIMT_CONSTVAR(type, name, bytes)                                               \
    ::simt::type_t<type> name{};                                                       \
    static_assert(sizeof(name) == (bytes), "constant " #name " has the wrong size");   \
    static ::simt::cpu::VariableRegistrar SIMT_CONCAT(simt_variable_registrar_, name)( \
        #name, &name, sizeof(name), true)
#define SIMT_CONSTVAR_EXTERN(type, name) extern ::simt::type_t<type> name
#define SIMT_CONST(type, name, value)                                                  \
    type name = (value);                                                               \
    static ::simt::cpu::VariableRegistrar SIMT_CONCAT(simt_variable_registrar_, name)( \
        #name, &name, sizeof(name), true)
#define SIMT_SHARED(type, name) \
    ::simt::type_t<type>& name = ::simt::cpu::static_shared_at<::simt::type_t<type>>([] {})

// CUDA's built-in ids and sizes.
#define threadIdx (::simt::cpu::ids().thread_idx)
#define blockIdx (::simt::cpu::ids().block_idx)
#define blockDim (::simt::cpu::ids().block_dim)
#define gridDim (::simt::cpu::ids().grid_dim)
inline constexpr int warpSize = 32;

namespace simt {

inline unsigned int thread_rank() { return cpu::ids().rank; }
inline unsigned int lane_id() { return cpu::ids().rank & 31u; }
inline unsigned int warp_id() { return cpu::ids().rank >> 5; }

template <class T>
inline T* dyn_smem() {
    return static_cast<T*>(cpu::dynamic_shared(nullptr));
}

inline void syncthreads() { cpu::syncthreads(); }
inline int syncthreads_count(int predicate) { return cpu::syncthreads_count(predicate); }
inline void syncwarp(unsigned int mask) { cpu::syncwarp(mask); }
inline void syncwarp_twice(unsigned int mask) { cpu::syncwarp_twice(mask); }
inline unsigned int ballot(unsigned int mask, bool predicate) {
    return cpu::ballot(mask, predicate ? 1 : 0);
}
inline bool any(unsigned int mask, bool predicate) { return ballot(mask, predicate) != 0; }
inline bool all(unsigned int mask, bool predicate) {
    return (ballot(mask, predicate) & mask) == mask;
}
inline unsigned int activemask() { return cpu::activemask(); }

namespace detail {
template <class T>
inline T shuffle_as(unsigned int mask, T value, cpu::ShuffleKind kind, int arg, int width) {
    static_assert(sizeof(T) <= 8 && std::is_trivially_copyable_v<T>, "shuffle of up to 8 bytes");
    std::uint64_t raw = 0;
    std::memcpy(&raw, &value, sizeof(T));
    raw = cpu::shuffle(mask, raw, kind, arg, width);
    T out;
    std::memcpy(&out, &raw, sizeof(T));
    return out;
}
}  // namespace detail

template <class T>
inline T shfl(unsigned int mask, T value, int src_lane, int width = kWarpSize) {
    return detail::shuffle_as(mask, value, cpu::ShuffleKind::Index, src_lane, width);
}
template <class T>
inline T shfl_down(unsigned int mask, T value, unsigned int delta, int width = kWarpSize) {
    return detail::shuffle_as(mask, value, cpu::ShuffleKind::Down, static_cast<int>(delta), width);
}
template <class T>
inline T shfl_up(unsigned int mask, T value, unsigned int delta, int width = kWarpSize) {
    return detail::shuffle_as(mask, value, cpu::ShuffleKind::Up, static_cast<int>(delta), width);
}
template <class T>
inline T shfl_xor(unsigned int mask, T value, int lane_mask, int width = kWarpSize) {
    return detail::shuffle_as(mask, value, cpu::ShuffleKind::Xor, lane_mask, width);
}

namespace detail {
constexpr std::memory_order std_order(order o) {
    return o == relaxed   ? std::memory_order_relaxed
           : o == acquire ? std::memory_order_acquire
           : o == release ? std::memory_order_release
           : o == acq_rel ? std::memory_order_acq_rel
                          : std::memory_order_seq_cst;
}
}  // namespace detail

// The sanitizer does not follow fences: a protocol that orders through a fence and relaxed
// accesses is checked only where an access names the order itself.
template <order O, scope S>
inline void fence() {
    std::atomic_thread_fence(detail::std_order(O));
}

namespace detail {
// What a polling thread waits on: the executor lets an idle block sleep until one of the
// words its threads loaded last changes.
template <class T>
inline T noted_load(const T* p, std::memory_order order) {
    cpu::checked_access(p, sizeof(T));
    T v = std::atomic_ref<T>(*const_cast<T*>(p)).load(order);
    if (order != std::memory_order_relaxed) cpu::mirror_acquire(p);
    if constexpr (sizeof(T) <= 8 && std::is_trivially_copyable_v<T>) {
        std::uint64_t raw = 0;
        std::memcpy(&raw, &v, sizeof(T));
        cpu::note_load(p, sizeof(T), raw);
    }
    return v;
}
}  // namespace detail

template <order O, scope S, class T>
inline T load(const T* p) {
    static_assert(detail::load_order(O), "a load is relaxed, acquire or seq_cst");
    return detail::noted_load(p, detail::std_order(O));
}
template <order O, scope S, class T>
inline void store(T* p, std::type_identity_t<T> v) {
    static_assert(detail::store_order(O), "a store is relaxed, release or seq_cst");
    cpu::checked_access(p, sizeof(T));
    if constexpr (O != relaxed) cpu::mirror_release(p);
    std::atomic_ref<T>(*p).store(v, detail::std_order(O));
    cpu::note_progress();
}

// Plain accesses: the sanitizer checks that the lock orders every pair of them.
template <class T>
inline T guarded_load(const T* p) {
    cpu::checked_access(p, sizeof(T));
    return *p;
}
template <class T>
inline void guarded_store(T* p, std::type_identity_t<T> v) {
    cpu::checked_access(p, sizeof(T));
    *p = v;
    cpu::note_progress();
}

#define SIMT_ATOMIC_RMW(op, body)                                  \
    template <order O, scope S, class T>                           \
    inline T atomic_##op(T* p, std::type_identity_t<T> v) {        \
        cpu::checked_access(p, sizeof(T));                         \
        std::atomic_ref<T> a(*p);                                  \
        constexpr std::memory_order mo = detail::std_order(O);     \
        cpu::note_progress();                                      \
        if constexpr (detail::releases(O)) cpu::mirror_release(p); \
        const T old_value = [&]() -> T { body }();                 \
        if constexpr (detail::acquires(O)) cpu::mirror_acquire(p); \
        return old_value;                                          \
    }
SIMT_ATOMIC_RMW(add, return a.fetch_add(v, mo);)
SIMT_ATOMIC_RMW(sub, return a.fetch_sub(v, mo);)
SIMT_ATOMIC_RMW(exch, return a.exchange(v, mo);)
SIMT_ATOMIC_RMW(or, return a.fetch_or(v, mo);)
SIMT_ATOMIC_RMW(and, return a.fetch_and(v, mo);)
SIMT_ATOMIC_RMW(xor, return a.fetch_xor(v, mo);)
SIMT_ATOMIC_RMW(
    max, T old = a.load(std::memory_order_relaxed);
    while (old < v && !a.compare_exchange_weak(old, v, mo, std::memory_order_relaxed)) {
    } return old;)
SIMT_ATOMIC_RMW(
    min, T old = a.load(std::memory_order_relaxed);
    while (v < old && !a.compare_exchange_weak(old, v, mo, std::memory_order_relaxed)) {
    } return old;)
#undef SIMT_ATOMIC_RMW

template <order O, scope S, class T>
inline T atomic_cas(T* p, std::type_identity_t<T> expected, std::type_identity_t<T> desired) {
    constexpr order failure = O == acq_rel ? acquire : (O == release ? relaxed : O);
    cpu::checked_access(p, sizeof(T));
    if constexpr (detail::releases(O)) cpu::mirror_release(p);
    std::atomic_ref<T>(*p).compare_exchange_strong(expected, desired, detail::std_order(O),
                                                   detail::std_order(failure));
    if constexpr (detail::acquires(O)) cpu::mirror_acquire(p);
    cpu::note_progress();
    return expected;
}

inline void fence_block() { fence<seq_cst, block>(); }
inline void fence_device() { fence<seq_cst, device>(); }
inline void fence_system() { fence<seq_cst, system>(); }

template <class T>
inline T ld_relaxed_sys(const T* p) {
    return load<relaxed, system>(p);
}
template <class T>
inline T ld_acquire_sys(const T* p) {
    return load<acquire, system>(p);
}
template <class T>
inline void st_relaxed_sys(T* p, std::type_identity_t<T> v) {
    store<relaxed, system>(p, v);
}
template <class T>
inline void st_release_sys(T* p, std::type_identity_t<T> v) {
    store<release, system>(p, v);
}
// The register store that follows release_fence_sys: the sanitizer, which does not follow the
// fence, sees the pair as the release store it is (see io_store32).
inline void mmio_write32(std::uint32_t* reg, std::uint32_t v) {
    cpu::checked_access(reg, sizeof(*reg));
    cpu::io_store32(reg, v);
}
inline void release_fence_sys(const void* address) {
    cpu::mirror_release(address);
    std::atomic_thread_fence(std::memory_order_release);
}
inline void mmio_store32(std::uint32_t* reg, std::uint32_t v) {
    release_fence_sys(reg);
    mmio_write32(reg, v);
}

inline void pause(unsigned int ns = 256) { cpu::pause(ns); }
inline std::uint64_t globaltimer_ns() { return cpu::globaltimer_ns(); }
inline long long cycles() { return cpu::clock64(); }
[[noreturn]] inline void trap() { cpu::trap("trap"); }

}  // namespace simt

// CUDA's names of the same primitives, so that device code written against CUDA compiles too.
inline void __syncthreads() { simt::syncthreads(); }
inline int __syncthreads_count(int predicate) { return simt::syncthreads_count(predicate); }
inline int __syncthreads_or(int predicate) { return simt::syncthreads_count(predicate) != 0; }
inline void __syncwarp(unsigned int mask = simt::kFullMask) { simt::syncwarp(mask); }
inline unsigned int __ballot_sync(unsigned int mask, int predicate) {
    return simt::ballot(mask, predicate != 0);
}
inline int __any_sync(unsigned int mask, int predicate) { return simt::any(mask, predicate != 0); }
inline int __all_sync(unsigned int mask, int predicate) { return simt::all(mask, predicate != 0); }
inline unsigned int __activemask() { return simt::activemask(); }
template <class T>
inline T __shfl_sync(unsigned int mask, T value, int src_lane, int width = warpSize) {
    return simt::shfl(mask, value, src_lane, width);
}
template <class T>
inline T __shfl_down_sync(unsigned int mask, T value, unsigned int delta, int width = warpSize) {
    return simt::shfl_down(mask, value, delta, width);
}
template <class T>
inline T __shfl_up_sync(unsigned int mask, T value, unsigned int delta, int width = warpSize) {
    return simt::shfl_up(mask, value, delta, width);
}
template <class T>
inline T __shfl_xor_sync(unsigned int mask, T value, int lane_mask, int width = warpSize) {
    return simt::shfl_xor(mask, value, lane_mask, width);
}
inline void __threadfence_block() { simt::fence_block(); }
inline void __threadfence() { simt::fence_device(); }
inline void __threadfence_system() { simt::fence_system(); }
inline void __nanosleep(unsigned int ns) { simt::pause(ns); }
inline long long clock64() { return simt::cycles(); }
[[noreturn]] inline void __trap() { simt::trap(); }
// CUDA's atomics are relaxed.
#define SIMT_CUDA_ATOMIC(cuda_name, op)                              \
    template <class T>                                               \
    inline T cuda_name(T* p, std::type_identity_t<T> v) {            \
        return simt::atomic_##op<simt::relaxed, simt::device>(p, v); \
    }                                                                \
    template <class T>                                               \
    inline T cuda_name##_system(T* p, std::type_identity_t<T> v) {   \
        return simt::atomic_##op<simt::relaxed, simt::system>(p, v); \
    }                                                                \
    template <class T>                                               \
    inline T cuda_name##_block(T* p, std::type_identity_t<T> v) {    \
        return simt::atomic_##op<simt::relaxed, simt::block>(p, v);  \
    }
SIMT_CUDA_ATOMIC(atomicAdd, add)
SIMT_CUDA_ATOMIC(atomicSub, sub)
SIMT_CUDA_ATOMIC(atomicExch, exch)
SIMT_CUDA_ATOMIC(atomicOr, or)
SIMT_CUDA_ATOMIC(atomicAnd, and)
SIMT_CUDA_ATOMIC(atomicXor, xor)
SIMT_CUDA_ATOMIC(atomicMax, max)
SIMT_CUDA_ATOMIC(atomicMin, min)
#undef SIMT_CUDA_ATOMIC
template <class T>
inline T atomicCAS(T* p, std::type_identity_t<T> expected, std::type_identity_t<T> desired) {
    return simt::atomic_cas<simt::relaxed, simt::device>(p, expected, desired);
}
template <class T>
inline T atomicCAS_system(T* p, std::type_identity_t<T> expected, std::type_identity_t<T> desired) {
    return simt::atomic_cas<simt::relaxed, simt::system>(p, expected, desired);
}
template <class T>
inline T atomicCAS_block(T* p, std::type_identity_t<T> expected, std::type_identity_t<T> desired) {
    return simt::atomic_cas<simt::relaxed, simt::block>(p, expected, desired);
}

#endif  // LUMRA_SIMT_CPU

// ------------------------------------------------------------------------------------------
// Shared by both builds: the print ring writer and the assertion.
//
// Print ring: 65536 bytes announced by the host in globalPrintfBuffer, printfBufferLength and
// printfBufferPtr (the next write position, a device address that only grows). A record is
// 256 bytes: u16 magic 0xC811 (stored last), u16 F (the format text starts at byte 8 + F;
// 0 = the record did not fit), 4 bytes unused, then one entry per argument: i32 size, 4 bytes
// padding, then the data padded to a multiple of 8 (numbers 8 bytes with their own size in
// the size field, texts their length + 1). A reader advances by 8 + round8(size) per entry.
SIMT_CONSTVAR_EXTERN(char*, globalPrintfBuffer);
SIMT_CONSTVAR_EXTERN(std::uint32_t, printfBufferLength);
SIMT_DEVVAR_EXTERN(unsigned long long, printfBufferPtr);
// The IPC page's assertion flag (set by the kernel that learns the IPC page) and the device's
// own copy of it.
SIMT_DEVVAR_EXTERN(std::uint32_t*, simt_assert_flag);
SIMT_DEVVAR_EXTERN(std::uint32_t, simt_asserted);

#define SIMT_DEFINE_RUNTIME_VARIABLES()                  \
    SIMT_CONSTVAR(char*, globalPrintfBuffer, 8);         \
    SIMT_CONSTVAR(std::uint32_t, printfBufferLength, 4); \
    SIMT_DEVVAR(unsigned long long, printfBufferPtr, 8); \
    SIMT_DEVVAR(std::uint32_t*, simt_assert_flag, 8);    \
    SIMT_DEVVAR(std::uint32_t, simt_asserted, 4)

namespace simt {

inline constexpr std::uint16_t kPrintMagic = 0xC811;
inline constexpr unsigned int kPrintRecordBytes = 256;

namespace detail {

struct PrintRecord {
    unsigned char* base;
    unsigned int used;  // bytes written from offset 8
    bool overflow;
};

SIMT_DEV void print_bytes(PrintRecord& r, const void* data, unsigned int n) {
    if (r.overflow || 8 + r.used + n > kPrintRecordBytes) {
        r.overflow = true;
        return;
    }
    const unsigned char* src = static_cast<const unsigned char*>(data);
    for (unsigned int i = 0; i < n; ++i) r.base[8 + r.used + i] = src[i];
    r.used += n;
}

SIMT_DEV void print_header(PrintRecord& r, std::int32_t size) {
    unsigned char header[8] = {};
    for (int i = 0; i < 4; ++i) header[i] = static_cast<unsigned char>(size >> (8 * i));
    print_bytes(r, header, 8);
}

SIMT_DEV unsigned int text_length(const char* s) {
    unsigned int n = 0;
    if (s == nullptr) return 0;
    while (s[n] != '\0' && n < kPrintRecordBytes) ++n;
    return n;
}

SIMT_DEV void print_text_entry(PrintRecord& r, const char* s) {
    const char* text = s != nullptr ? s : "(null)";
    unsigned int n = text_length(text) + 1;
    print_header(r, static_cast<std::int32_t>(n));
    print_bytes(r, text, n - 1);
    const unsigned char zeros[8] = {};
    print_bytes(r, zeros, 1 + ((8 - (n & 7)) & 7));
}

template <class T>
SIMT_DEV void print_arg(PrintRecord& r, const T& v) {
    if constexpr (std::is_same_v<std::decay_t<T>, const char*> ||
                  std::is_same_v<std::decay_t<T>, char*>) {
        print_text_entry(r, v);
    } else if constexpr (std::is_floating_point_v<T>) {
        // Variadic printf promotes float to double; the record keeps the promoted value.
        double d = static_cast<double>(v);
        print_header(r, 8);
        print_bytes(r, &d, 8);
    } else if constexpr (std::is_pointer_v<T>) {
        unsigned long long u = reinterpret_cast<unsigned long long>(v);
        print_header(r, 8);
        print_bytes(r, &u, 8);
    } else {
        static_assert(std::is_integral_v<T> || std::is_enum_v<T>, "printable argument");
        unsigned long long u = static_cast<unsigned long long>(v);
        unsigned int size = sizeof(T) < 4 ? 4u : static_cast<unsigned int>(sizeof(T));
        print_header(r, static_cast<std::int32_t>(size));
        print_bytes(r, &u, 8);
    }
}

}  // namespace detail

// Device printf into the host's print ring; does nothing while no ring is announced.
// The ring's words: printfBufferPtr, the next record's address, taken by every writer with a
// relaxed add (device scope: the host reads it only by a copy, once the writers stopped or
// between runs); a record's bytes, written by the writer that took it; its magic, stored 0
// before the bytes (an acq_rel fence at system scope keeps the bytes after it) and the magic
// last, with release: a reader that acquires the magic finds the record whole. The host's
// dump copies the ring while no writer runs (after an assertion froze the kernels, or
// between runs); a record still being written then shows no magic, and is skipped.
template <class... Args>
SIMT_DEV void dprintf(const char* fmt, const Args&... args) {
    char* ring = ld_relaxed_sys(&globalPrintfBuffer);
    std::uint32_t length = ld_relaxed_sys(&printfBufferLength);
    if (ring == nullptr || length < kPrintRecordBytes) return;
    unsigned long long pos = atomic_add<relaxed, device>(&printfBufferPtr, 256ull);
    unsigned long long ring_start = reinterpret_cast<unsigned long long>(ring);
    unsigned long long slot = ((pos - ring_start) % length) & ~255ull;
    detail::PrintRecord r{reinterpret_cast<unsigned char*>(ring) + slot, 0, false};
    std::uint16_t* words = reinterpret_cast<std::uint16_t*>(r.base);

    // A reader that meets this slot before the record is complete sees no magic.
    st_relaxed_sys(&words[0], std::uint16_t(0));
    fence<acq_rel, system>();
    (detail::print_arg(r, args), ...);
    std::uint16_t format_offset = 0;
    if (!r.overflow) {
        unsigned int text_at = r.used;
        detail::print_bytes(r, fmt, detail::text_length(fmt) + 1);
        if (!r.overflow) format_offset = static_cast<std::uint16_t>(text_at);
    }
    st_relaxed_sys(&words[1], format_offset);
    st_relaxed_sys(&words[2], std::uint16_t(0));
    st_relaxed_sys(&words[3], std::uint16_t(0));
    st_release_sys(&words[0], kPrintMagic);
}

// Called by the kernel that knows the IPC page, with the address of its assertion flag.
SIMT_DEV void set_assert_flag(std::uint32_t* flag) { st_relaxed_sys(&simt_assert_flag, flag); }

SIMT_DEV bool asserted() { return ld_acquire_sys(&simt_asserted) != 0; }

SIMT_DEV void raise_assertion() {
    st_release_sys(&simt_asserted, 1u);
    std::uint32_t* flag = ld_relaxed_sys(&simt_assert_flag);
    if (flag != nullptr) st_release_sys(flag, 1u);
}

}  // namespace simt

// An internal assertion of the GPU engine: a print record with the location and the message,
// then the IPC page's flag. The device code stops on simt::asserted(); the run loop on the
// host sees the flag and keeps the state for the diagnostic report.
#define SIMT_ASSERT(cond, fmt, ...)                                                              \
    do {                                                                                         \
        if (!(cond)) {                                                                           \
            ::simt::dprintf("%s:%d: assertion failed: " fmt, __FILE__, __LINE__, ##__VA_ARGS__); \
            ::simt::raise_assertion();                                                           \
        }                                                                                        \
    } while (0)
