// Device memory, copies and fills, device symbols, host registration and pointer attributes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "state.h"

// Starts at 1 while a thread's StoreHookCache starts at 0, so that an unfilled cache does not pass
// for a current one.
std::atomic<std::uint64_t> simt::cpu::range_generation{1};

namespace lumra::sim::cuda {

namespace {

constexpr std::size_t kAlignment = 256;

// Called when ranges go away, not when one is added: a new range overlaps nothing that is cached,
// but a cached range that is gone could match an address mapped anew.
void forget_device_ranges() { simt::cpu::range_generation.fetch_add(1, std::memory_order_acq_rel); }

// The device heap: one reservation of the description's memory size, committed on first
// touch, carved first-fit.
class DeviceHeap {
public:
    // Sizes are rounded up to kAlignment, so 1 byte takes 256 and 257 take 512. As every offset is
    // then a sum of such sizes, each allocation starts on a multiple of 256 from base_.
    void* allocate(std::size_t bytes) {
        std::lock_guard lock(mutex_);
        if (!reserve()) return nullptr;
        bytes = (bytes + kAlignment - 1) / kAlignment * kAlignment;
        // The map is ordered by offset, so the first block that is large enough is also the lowest
        // one.
        for (auto it = free_.begin(); it != free_.end(); ++it) {
            if (it->second < bytes) continue;
            std::size_t offset = it->first;
            std::size_t left = it->second - bytes;
            free_.erase(it);
            // The tail of the block stays free. With free_ = {0: 1024}, a request for 300 bytes
            // records used_ = {0: 512} and leaves free_ = {512: 512}.
            if (left > 0) free_[offset + bytes] = left;
            used_[offset] = bytes;
            return base_ + offset;
        }
        // Also reached when the free bytes would suffice in total but no single block holds the
        // request; allocations are not moved to make room.
        return nullptr;
    }

    // Takes only the exact start of an allocation, the key in used_. An address inside one returns
    // false and changes nothing.
    bool release(void* p) {
        std::lock_guard lock(mutex_);
        if (base_ == nullptr) return false;
        // For an address below base_ the difference is negative and becomes a huge key; the
        // comparison with base_ on the next line rejects it whatever the lookup found.
        auto it = used_.find(static_cast<char*>(p) - base_);
        if (static_cast<char*>(p) < base_ || it == used_.end()) return false;
        std::size_t offset = it->first;
        std::size_t bytes = it->second;
        used_.erase(it);
        // Moved while mutex_ is still held, so the bytes cannot be handed out again before cached
        // ranges are out of date.
        forget_device_ranges();
        // Freed memory reads as zeros again when it is reused, like fresh pages.
        std::memset(base_ + offset, 0, std::min<std::size_t>(bytes, 1 << 16));
        if (bytes > (1 << 16)) madvise(base_ + offset, bytes, MADV_DONTNEED);
        // Free blocks that touch are merged, so that first-fit can use them as one. Releasing
        // [512, 768) with free_ = {0: 512, 768: 256} first absorbs the upper neighbour, making 512
        // bytes at 512, then extends the lower one to {0: 1024}.
        auto next = free_.lower_bound(offset);
        if (next != free_.end() && offset + bytes == next->first) {
            bytes += next->second;
            free_.erase(next);
        }
        // Searched again because the erase above may have invalidated `next`.
        auto prev = free_.lower_bound(offset);
        if (prev != free_.begin()) {
            --prev;
            if (prev->first + prev->second == offset) {
                prev->second += bytes;
                return true;
            }
        }
        // No lower neighbour touches this block, so it gets an entry of its own, already including
        // any upper neighbour.
        free_[offset] = bytes;
        return true;
    }

    // True when [p, p + bytes) lies in one allocation; `bounds` gets that allocation.
    bool contains(const void* p, std::size_t bytes, DeviceRange* bounds = nullptr) {
        std::lock_guard lock(mutex_);
        const char* c = static_cast<const char*>(p);
        if (base_ == nullptr || c < base_ || c >= base_ + size_) return false;
        std::size_t offset = c - base_;
        // Stepping back from the first allocation that starts after the address gives the only one
        // that can hold it.
        auto it = used_.upper_bound(offset);
        if (it == used_.begin()) return false;
        --it;
        // This also rejects addresses in a gap: with used_ = {0: 256}, one byte at offset 300 ends
        // at 301, past 256. The recorded size is the rounded one, so a 300-byte allocation answers
        // for 512 bytes.
        if (offset + bytes > it->first + it->second) return false;
        if (bounds != nullptr) *bounds = {base_ + it->first, base_ + it->first + it->second};
        return true;
    }

    // Every pointer into the heap becomes invalid. The null base_ makes the next allocate()
    // reserve anew, with the memory size that gpu() gives by then.
    void reset() {
        std::lock_guard lock(mutex_);
        if (base_ != nullptr) munmap(base_, size_);
        forget_device_ranges();
        base_ = nullptr;
        size_ = 0;
        used_.clear();
        free_.clear();
    }

private:
    // The caller holds mutex_. The mapping is made on the first allocation and kept until reset();
    // after a failure base_ stays null, so the next allocation tries again.
    bool reserve() {
        if (base_ != nullptr) return true;
        size_ = gpu().memory_bytes;
        void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) {
            trace("cannot reserve the device heap of " + std::to_string(size_) + " bytes");
            return false;
        }
        // Kernels walk large buffers with a stride of their grid (a word per thread and
        // 4 KiB page at a time on the CPU, where the GPU coalesces a warp's accesses): large
        // pages keep those walks out of the page tables.
        madvise(p, size_, MADV_HUGEPAGE);
        base_ = static_cast<char*>(p);
        // The whole reservation starts as one free block, from which allocate() carves.
        free_[0] = size_;
        return true;
    }

    std::mutex mutex_;
    char* base_ = nullptr;                   // guarded by mutex_
    std::size_t size_ = 0;                   // guarded by mutex_
    // Together used_ and free_ tile [0, size_): a byte belongs to exactly one entry of one of
    // them, and each change must keep that so.
    std::map<std::size_t, std::size_t> used_;  // offset -> bytes, guarded by mutex_
    std::map<std::size_t, std::size_t> free_;  // offset -> bytes, guarded by mutex_
};

struct Registration {
    char* host = nullptr;
    std::size_t bytes = 0;
    // Equal to host unless alias is set.
    char* device = nullptr;
    unsigned int flags = 0;
    bool alias = false;  // device is a second mapping of the same pages
    const char* model = nullptr;  // the device models' view of host[0], if any
    // Shared, so that a thread's StoreHookCache or a call in progress can keep the hook beyond the
    // registration.
    std::shared_ptr<const std::function<void(std::size_t)>> on_store;
};

// by_device stores only the host start, and the registration itself is found through by_host. Both
// maps must change together under the mutex, or the at() in device_registration_in throws.
struct HostRegistry {
    std::mutex mutex;
    std::map<char*, Registration> by_host;  // guarded by mutex
    std::map<char*, char*> by_device;       // device start -> host start, guarded by mutex
    // cudaHostRegister calls it with the mutex held, so it must not call back into functions that
    // lock this registry.
    HostRangeResolver resolver;             // guarded by mutex
};

// Never deleted, like host_registry() below, so that threads still running at process exit do not
// find it destroyed.
DeviceHeap& heap() {
    static DeviceHeap* h = new DeviceHeap;
    return *h;
}

HostRegistry& host_registry() {
    static HostRegistry* r = new HostRegistry;
    return *r;
}

// The registration whose range in `index` holds [p, p + bytes).
const Registration* registration_in(const std::map<char*, Registration>& by_host,
                                    const char* p, std::size_t bytes) {
    // Since registrations do not overlap, the last one starting at or before p is the only
    // candidate. The range must fit in it whole: one that spans two adjacent registrations gives
    // null. The result points into the map, so it is valid only while the caller holds the
    // registry's mutex.
    auto it = by_host.upper_bound(const_cast<char*>(p));
    if (it == by_host.begin()) return nullptr;
    --it;
    const Registration& r = it->second;
    return p >= r.host && p + bytes <= r.host + r.bytes ? &r : nullptr;
}

// The same search by device address. It needs an index of its own because second mappings lie
// wherever mmap put them, in no relation to the order of the host starts.
const Registration* device_registration_in(HostRegistry& reg, const char* p, std::size_t bytes) {
    auto it = reg.by_device.upper_bound(const_cast<char*>(p));
    if (it == reg.by_device.begin()) return nullptr;
    --it;
    const Registration& r = reg.by_host.at(it->second);
    return p >= r.device && p + bytes <= r.device + r.bytes ? &r : nullptr;
}

// Registrations never overlap, so their ends ascend with their starts: only the last one
// that starts before the end of [p, p + bytes) can reach into it.
bool overlaps_registration(HostRegistry& reg, const char* p, std::size_t bytes) {
    // With [0x1000, 0x3000) registered, 0x1000 bytes at 0x2000 overlap, since 0x2000 < 0x3000; at
    // 0x3000 they do not. lower_bound leaves out a registration that starts exactly at the end of
    // the range, which only touches it.
    auto it = reg.by_host.lower_bound(const_cast<char*>(p) + bytes);
    if (it == reg.by_host.begin()) return false;
    --it;
    return p < it->second.host + it->second.bytes;
}

// Only the sides that the kind calls device memory are tested; a host pointer is taken as given.
// Registered host memory counts as device memory at its device address.
bool kind_matches(const void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
    switch (kind) {
        case cudaMemcpyHostToHost: return true;
        case cudaMemcpyHostToDevice: return is_device_range(dst, count);
        case cudaMemcpyDeviceToHost: return is_device_range(src, count);
        case cudaMemcpyDeviceToDevice:
            return is_device_range(dst, count) && is_device_range(src, count);
        case cudaMemcpyDefault: return true;
    }
    return false;
}

// The direction is checked even for an empty copy, but the pointers are not, so null with a count
// of 0 succeeds. The unsigned cast turns a negative kind into a large one, and one comparison
// catches both ends.
cudaError_t check_copy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
    if (static_cast<unsigned int>(kind) > cudaMemcpyDefault) return cudaErrorInvalidMemcpyDirection;
    if (count == 0) return cudaSuccess;
    if (dst == nullptr || src == nullptr) return cudaErrorInvalidValue;
    if (!kind_matches(dst, src, count, kind)) return cudaErrorInvalidValue;
    return cudaSuccess;
}

// Checks run at the call, the copy when the stream reaches it. The closure holds the pointers and
// not the bytes, so without `wait` both buffers must stay valid and the source unchanged until
// then.
cudaError_t queue_copy(const char* what, void* dst, const void* src, std::size_t count,
                       cudaMemcpyKind kind, cudaStream_t stream, bool wait) {
    if (cudaError_t e = check_copy(dst, src, count, kind)) return fail(e);
    if (count == 0) return ok();
    cudaError_t e = submit(
        stream, what, false,
        [dst, src, count] {
            // memmove, because source and destination may overlap within one allocation.
            std::memmove(dst, src, count);
            // Comes after the bytes are in place, so that whatever wakes finds the new contents.
            wake_sleepers();
            return cudaSuccess;
        },
        wait);
    return e == cudaSuccess ? ok() : fail(e);
}

cudaError_t symbol_range(const void* symbol, std::size_t count, std::size_t offset, char** at) {
    const VariableInfo* v = find_variable(symbol);
    if (v == nullptr) return cudaErrorInvalidSymbol;
    // Subtracting avoids a sum that wraps: for a 16-byte variable, offset 8 and count 2^64 - 4 add
    // up to 4, which would look in range, while the count is plainly above the 8 bytes left.
    if (offset > v->bytes || count > v->bytes - offset) return cudaErrorInvalidValue;
    *at = static_cast<char*>(v->address) + offset;
    return cudaSuccess;
}

}  // namespace

// Device memory is a heap allocation, a device variable or a registration seen at its device
// address. The range must lie within one of them. This takes the registry's mutex, which is not
// recursive, so it must not be called with that mutex held.
bool is_device_range(const void* p, std::size_t bytes) {
    if (p == nullptr) return false;
    if (heap().contains(p, bytes)) return true;
    if (find_variable_range(p, bytes) != nullptr) return true;
    HostRegistry& reg = host_registry();
    std::lock_guard lock(reg.mutex);
    return device_registration_in(reg, static_cast<const char*>(p), bytes) != nullptr;
}

// Looks in the same places and order as is_device_range and also reports the whole range found.
// `bounds` must not be null, and is left untouched when nothing matches.
bool find_device_range(const void* p, std::size_t bytes, DeviceRange* bounds) {
    if (p == nullptr) return false;
    if (heap().contains(p, bytes, bounds)) return true;
    if (const VariableInfo* v = find_variable_range(p, bytes)) {
        const char* start = static_cast<const char*>(v->address);
        *bounds = {start, start + v->bytes};
        return true;
    }
    HostRegistry& reg = host_registry();
    std::lock_guard lock(reg.mutex);
    const Registration* r = device_registration_in(reg, static_cast<const char*>(p), bytes);
    if (r == nullptr) return false;
    *bounds = {r->device, r->device + r->bytes};
    return true;
}

// The third value is the distance in bytes from the device's view to the model's. With the device
// at 0x7000 and the model at 0x9000 it is 0x2000, which takes 0x7010 to 0x9010; it is 0 if there
// is no model view.
bool find_model_view(const void* p, ModelView* out) {
    HostRegistry& reg = host_registry();
    std::lock_guard lock(reg.mutex);
    const Registration* r = device_registration_in(reg, static_cast<const char*>(p), 1);
    if (r == nullptr) return false;
    *out = {r->device, r->device + r->bytes, r->model != nullptr ? r->model - r->device : 0};
    return true;
}

namespace {

using StoreHook = std::shared_ptr<const std::function<void(std::size_t)>>;

// The registrations a thread stored into last, with their hooks: an engine's block thread
// rings the same few doorbells for every command, and the registry's lock per store cost it
// several per cent. Valid while the generation of device ranges it was filled in stands (an
// unregistration or a reset moves it); a registration added meanwhile overlaps none cached.
struct StoreHookCache {
    static constexpr unsigned int kEntries = 4;
    // An empty entry has null for both ends, so the bounds test in device_io_store passes over it.
    struct Entry {
        const char* begin = nullptr;
        const char* end = nullptr;
        StoreHook hook;  // null: a registration without one
    };
    Entry entries[kEntries];
    std::uint64_t generation = 0;
    unsigned int next = 0;
};
// One per thread, so the scan and the refill of its entries need no lock.
thread_local StoreHookCache t_store_hooks;

}  // namespace

// Passes a 4-byte store to the hook of the registration it falls in, as a byte offset from the
// registration's start. A hit in the thread's cache avoids the registry's lock; a miss looks the
// registration up and caches it.
void device_io_store(const void* p) {
    const char* c = static_cast<const char*>(p);
    StoreHookCache& cache = t_store_hooks;
    const std::uint64_t generation = device_range_generation();
    if (cache.generation == generation) {
        for (const StoreHookCache::Entry& e : cache.entries) {
            if (c < e.begin || c + 4 > e.end) continue;
            // The cache holds the hook: it outlives a registration that goes meanwhile, as
            // the copy taken under the lock did.
            if (e.hook) (*e.hook)(static_cast<std::size_t>(c - e.begin));
            return;
        }
    }
    StoreHook hook;
    std::size_t offset = 0;
    {
        HostRegistry& reg = host_registry();
        std::lock_guard lock(reg.mutex);
        const Registration* r = device_registration_in(reg, c, 4);
        // A miss is not cached: a registration added later at this address does not move the
        // generation, so a remembered miss would hide it.
        if (r == nullptr) return;
        // Read under the lock: an unregistration moves it before it lets go of the lock.
        const std::uint64_t now = device_range_generation();
        // All entries go at once, since those filled in an earlier generation may name ranges that
        // are gone.
        if (cache.generation != now) {
            cache = StoreHookCache{};
            cache.generation = now;
        }
        // Entries are replaced in turn: after the fourth, next is (3 + 1) % 4 = 0 and the oldest
        // goes. A registration without a hook is cached too, so that its stores also skip the
        // lock.
        cache.entries[cache.next] = {r->device, r->device + r->bytes, r->on_store};
        cache.next = (cache.next + 1) % StoreHookCache::kEntries;
        if (!r->on_store) return;
        // The copy keeps the hook alive once the lock is released, even if the registration is
        // removed before the call.
        hook = r->on_store;
        offset = static_cast<std::size_t>(c - r->device);
    }
    // Outside the registry's lock: the model's wake may take locks of its own.
    (*hook)(offset);
}

// Applies to later registrations; existing ones keep what the earlier resolver gave them.
void set_host_range_resolver(HostRangeResolver resolver) {
    std::lock_guard lock(host_registry().mutex);
    host_registry().resolver = std::move(resolver);
}

void reset_memory() {
    heap().reset();
    HostRegistry& reg = host_registry();
    std::lock_guard lock(reg.mutex);
    // Only second mappings were made here. Without alias, device is the caller's own memory and
    // must stay mapped.
    for (auto& [host, r] : reg.by_host)
        if (r.alias) munmap(r.device, r.bytes);
    if (!reg.by_host.empty())
        trace(std::to_string(reg.by_host.size()) + " host registrations left at reset");
    reg.by_host.clear();
    reg.by_device.clear();
    // The heap's reset has already moved the generation, but a thread could have refilled its
    // cache before this lock was taken. Moving it again drops those entries.
    forget_device_ranges();
    // The resolver stays: it belongs to whoever owns the simulated physical memory (a
    // miniport run-time that outlives the reset), not to the GPU's state.
}

}  // namespace lumra::sim::cuda

using namespace lumra::sim::cuda;

extern "C" {

// The result is set to null before anything can fail, so a failed allocation leaves no stale
// pointer. Size 0 succeeds with null, which cudaFree accepts.
cudaError_t cudaMalloc(void** ptr, size_t size) {
    if (cudaError_t e = enter("cudaMalloc")) return e;
    if (ptr == nullptr) return fail(cudaErrorInvalidValue);
    *ptr = nullptr;
    if (size == 0) return ok();
    void* p = heap().allocate(size);
    if (p == nullptr) return fail(cudaErrorMemoryAllocation);
    *ptr = p;
    return ok();
}

cudaError_t cudaFree(void* ptr) {
    if (cudaError_t e = enter("cudaFree")) return e;
    if (ptr == nullptr) return ok();
    // An early check that admits any address inside an allocation. One that is not the start fails
    // later, in release(), and because the call waits, that error still reaches the caller.
    if (!heap().contains(ptr, 1)) return fail(cudaErrorInvalidValue);
    // cudaFree waits for the device like any legacy-stream operation.
    cudaError_t e = submit(
        nullptr, "cudaFree", false,
        [ptr] { return heap().release(ptr) ? cudaSuccess : cudaErrorInvalidValue; }, true);
    return e == cudaSuccess ? ok() : fail(e);
}

// Runs on the null stream and waits. memset uses only the low byte of the value, so 0x1FF fills
// with 0xFF.
cudaError_t cudaMemset(void* ptr, int value, size_t count) {
    if (cudaError_t e = enter("cudaMemset")) return e;
    if (count == 0) return ok();
    if (!is_device_range(ptr, count)) return fail(cudaErrorInvalidValue);
    cudaError_t e = submit(
        nullptr, "cudaMemset", false,
        [ptr, value, count] {
            std::memset(ptr, value, count);
            wake_sleepers();
            return cudaSuccess;
        },
        true);
    return e == cudaSuccess ? ok() : fail(e);
}

// Returns once the fill is queued. The range is checked now but written later, so it must stay
// allocated until the stream has run it.
cudaError_t cudaMemsetAsync(void* ptr, int value, size_t count, cudaStream_t stream) {
    if (cudaError_t e = enter("cudaMemsetAsync")) return e;
    if (count == 0) return ok();
    if (!is_device_range(ptr, count)) return fail(cudaErrorInvalidValue);
    cudaError_t e = submit(
        stream, "cudaMemset", false,
        [ptr, value, count] {
            std::memset(ptr, value, count);
            wake_sleepers();
            return cudaSuccess;
        },
        false);
    return e == cudaSuccess ? ok() : fail(e);
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
    if (cudaError_t e = enter("cudaMemcpy")) return e;
    return queue_copy("cudaMemcpy", dst, src, count, kind, nullptr, true);
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream) {
    if (cudaError_t e = enter("cudaMemcpyAsync")) return e;
    return queue_copy("cudaMemcpyAsync", dst, src, count, kind, stream, false);
}

// Turns symbol and offset into an address and leaves the rest to queue_copy. The symbol is the
// destination, so kinds that end in host memory are refused.
static cudaError_t to_symbol(const char* what, const void* symbol, const void* src, size_t count,
                             size_t offset, cudaMemcpyKind kind, cudaStream_t stream, bool wait) {
    char* at = nullptr;
    if (cudaError_t e = symbol_range(symbol, count, offset, &at)) return fail(e);
    if (kind != cudaMemcpyHostToDevice && kind != cudaMemcpyDeviceToDevice &&
        kind != cudaMemcpyDefault)
        return fail(cudaErrorInvalidMemcpyDirection);
    return queue_copy(what, at, src, count, kind == cudaMemcpyDefault ? cudaMemcpyDefault : kind,
                      stream, wait);
}

// The mirror of to_symbol: the symbol is the source, so kinds that start from host memory are
// refused.
static cudaError_t from_symbol(const char* what, void* dst, const void* symbol, size_t count,
                               size_t offset, cudaMemcpyKind kind, cudaStream_t stream,
                               bool wait) {
    char* at = nullptr;
    if (cudaError_t e = symbol_range(symbol, count, offset, &at)) return fail(e);
    if (kind != cudaMemcpyDeviceToHost && kind != cudaMemcpyDeviceToDevice &&
        kind != cudaMemcpyDefault)
        return fail(cudaErrorInvalidMemcpyDirection);
    return queue_copy(what, dst, at, count, kind, stream, wait);
}

// enter() is called in the public functions and not in the shared helpers, so that it runs once
// per call and gets the name the program used.
cudaError_t cudaMemcpyToSymbol(const void* symbol, const void* src, size_t count, size_t offset,
                               cudaMemcpyKind kind) {
    if (cudaError_t e = enter("cudaMemcpyToSymbol")) return e;
    return to_symbol("cudaMemcpyToSymbol", symbol, src, count, offset, kind, nullptr, true);
}

cudaError_t cudaMemcpyToSymbolAsync(const void* symbol, const void* src, size_t count,
                                    size_t offset, cudaMemcpyKind kind, cudaStream_t stream) {
    if (cudaError_t e = enter("cudaMemcpyToSymbolAsync")) return e;
    return to_symbol("cudaMemcpyToSymbolAsync", symbol, src, count, offset, kind, stream, false);
}

cudaError_t cudaMemcpyFromSymbol(void* dst, const void* symbol, size_t count, size_t offset,
                                 cudaMemcpyKind kind) {
    if (cudaError_t e = enter("cudaMemcpyFromSymbol")) return e;
    return from_symbol("cudaMemcpyFromSymbol", dst, symbol, count, offset, kind, nullptr, true);
}

cudaError_t cudaMemcpyFromSymbolAsync(void* dst, const void* symbol, size_t count, size_t offset,
                                      cudaMemcpyKind kind, cudaStream_t stream) {
    if (cudaError_t e = enter("cudaMemcpyFromSymbolAsync")) return e;
    return from_symbol("cudaMemcpyFromSymbolAsync", dst, symbol, count, offset, kind, stream,
                       false);
}

// The address can be passed to the plain copies and fills, as is_device_range also looks among the
// variables.
cudaError_t cudaGetSymbolAddress(void** devPtr, const void* symbol) {
    if (cudaError_t e = enter("cudaGetSymbolAddress")) return e;
    if (devPtr == nullptr) return fail(cudaErrorInvalidValue);
    const VariableInfo* v = find_variable(symbol);
    if (v == nullptr) return fail(cudaErrorInvalidSymbol);
    *devPtr = v->address;
    return ok();
}

cudaError_t cudaGetSymbolSize(size_t* size, const void* symbol) {
    if (cudaError_t e = enter("cudaGetSymbolSize")) return e;
    if (size == nullptr) return fail(cudaErrorInvalidValue);
    const VariableInfo* v = find_variable(symbol);
    if (v == nullptr) return fail(cudaErrorInvalidSymbol);
    *size = v->bytes;
    return ok();
}

cudaError_t cudaHostRegister(void* ptr, size_t size, unsigned int flags) {
    if (cudaError_t e = enter("cudaHostRegister")) return e;
    static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    char* p = static_cast<char*>(ptr);
    // Only the low four flag bits are accepted: 0x0F passes, 0x10 does not.
    if (p == nullptr || size == 0 || (flags & ~0xFu) != 0) return fail(cudaErrorInvalidValue);
    // Only the start must lie on a page boundary; the size need not be a multiple of the page.
    if (reinterpret_cast<std::uintptr_t>(p) % page != 0) return fail(cudaErrorInvalidValue);
    HostRegistry& reg = host_registry();
    // Held from the overlap test to the insertion, so that two threads cannot register overlapping
    // ranges.
    std::lock_guard lock(reg.mutex);
    if (overlaps_registration(reg, p, size)) return fail(cudaErrorHostMemoryAlreadyRegistered);
    HostRange range = reg.resolver ? reg.resolver(p, size) : HostRange{};
    bool io_flag = (flags & cudaHostRegisterIoMemory) != 0;
    // Device registers need the I/O-memory flag and RAM must not carry it: the real driver
    // maps the two differently, and a mix-up would only show on the real machine.
    if (io_flag != (range.owned && range.io_memory)) return fail(cudaErrorInvalidValue);
    // Until a second mapping replaces it, the device address is the host address itself.
    Registration r{p, size, p, flags, false, nullptr, nullptr};
    if (range.owned) r.model = static_cast<const char*>(range.model_view);
    if (range.owned && range.on_device_store)
        r.on_store = std::make_shared<const std::function<void(std::size_t)>>(
            std::move(range.on_device_store));
    // A shared mapping of the same file range: a store through either address shows at the other,
    // though the addresses differ. The mapping does not depend on the descriptor staying open.
    if (range.owned && range.fd >= 0) {
        void* alias = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, range.fd,
                           static_cast<off_t>(range.fd_offset));
        // Neither map has been touched yet, so there is nothing to undo.
        if (alias == MAP_FAILED) return fail(cudaErrorMemoryAllocation);
        r.device = static_cast<char*>(alias);
        r.alias = true;
    }
    reg.by_host[p] = r;
    reg.by_device[r.device] = p;
    return ok();
}

cudaError_t cudaHostUnregister(void* ptr) {
    if (cudaError_t e = enter("cudaHostUnregister")) return e;
    HostRegistry& reg = host_registry();
    std::lock_guard lock(reg.mutex);
    // Only the exact start that was registered matches; an address inside the range counts as not
    // registered.
    auto it = reg.by_host.find(static_cast<char*>(ptr));
    if (it == reg.by_host.end()) return fail(cudaErrorHostMemoryNotRegistered);
    // A copy, because the erase below destroys the entry while its device address and size are
    // still needed for munmap.
    Registration r = it->second;
    reg.by_device.erase(r.device);
    reg.by_host.erase(it);
    // Moved before the unmapping, so that a cache check made after the address is gone no longer
    // matches the old generation.
    forget_device_ranges();
    if (r.alias) munmap(r.device, r.bytes);
    return ok();
}

cudaError_t cudaHostGetDevicePointer(void** pDevice, void* pHost, unsigned int flags) {
    if (cudaError_t e = enter("cudaHostGetDevicePointer")) return e;
    if (pDevice == nullptr || flags != 0) return fail(cudaErrorInvalidValue);
    HostRegistry& reg = host_registry();
    std::lock_guard lock(reg.mutex);
    // Any address inside a registration will do, and its offset is kept: with host 0x10000 and
    // device 0x50000, 0x10040 gives 0x50040. One past the end fails.
    const Registration* r = registration_in(reg.by_host, static_cast<char*>(pHost), 1);
    if (r == nullptr) return fail(cudaErrorInvalidValue);
    *pDevice = r->device + (static_cast<char*>(pHost) - r->host);
    return ok();
}

cudaError_t cudaPointerGetAttributes(cudaPointerAttributes* attributes, const void* ptr) {
    if (cudaError_t e = enter("cudaPointerGetAttributes")) return e;
    if (attributes == nullptr) return fail(cudaErrorInvalidValue);
    *attributes = cudaPointerAttributes{cudaMemoryTypeUnregistered, 0, nullptr, nullptr};
    const char* p = static_cast<const char*>(ptr);
    // Both lookups finish before the registry's mutex is taken, so no two of these locks are held
    // together here.
    if (heap().contains(p, 1) || find_variable_range(p, 1) != nullptr) {
        attributes->type = cudaMemoryTypeDevice;
        attributes->devicePointer = const_cast<char*>(p);
        return ok();
    }
    HostRegistry& reg = host_registry();
    std::lock_guard lock(reg.mutex);
    const Registration* r = registration_in(reg.by_host, p, 1);
    // The pointer may be either view of the memory, so the device addresses are tried when no host
    // range holds it. If neither does, the call still succeeds and the type stays unregistered.
    if (r == nullptr) r = device_registration_in(reg, p, 1);
    if (r != nullptr) {
        // The offset is taken in the view that holds p and applied to both. With host 0x10000 and
        // device 0x50000, 0x50040 gives offset 0x40 and host pointer 0x10040.
        std::size_t offset = p >= r->host && p < r->host + r->bytes ? p - r->host : p - r->device;
        attributes->type = cudaMemoryTypeHost;
        attributes->hostPointer = r->host + offset;
        attributes->devicePointer = r->device + offset;
    }
    return ok();
}

CUresult cuPointerGetAttribute(void* data, CUpointer_attribute attribute, CUdeviceptr ptr) {
    // The driver calls return their codes directly, without fail() or ok(); an error code of the
    // run-time is passed on with its number unchanged.
    if (cudaError_t sticky = sticky_error()) return static_cast<CUresult>(sticky);
    if (int code = injected_failure("cuPointerGetAttribute")) return static_cast<CUresult>(code);
    if (data == nullptr) return CUDA_ERROR_INVALID_VALUE;
    const void* p = reinterpret_cast<const void*>(ptr);
    switch (attribute) {
        case CU_POINTER_ATTRIBUTE_P2P_TOKENS: {
            if (!gpu().p2p_tokens) return CUDA_ERROR_NOT_SUPPORTED;
            // Only heap allocations get tokens; variables and registered host memory are refused.
            if (!heap().contains(p, 1)) return CUDA_ERROR_INVALID_VALUE;
            auto* tokens = static_cast<CUDA_POINTER_ATTRIBUTE_P2P_TOKENS*>(data);
            // Derived from the address without its low 16 bits, so pointers in one 64 KiB block
            // get the same token: 0x7F0000012345 gives 0x5A5A00007F000001.
            tokens->p2pToken = 0x5A5A000000000000ull | (ptr >> 16);
            tokens->vaSpaceToken = 1;
            return CUDA_SUCCESS;
        }
        case CU_POINTER_ATTRIBUTE_MEMORY_TYPE: {
            if (!is_device_range(p, 1)) return CUDA_ERROR_INVALID_VALUE;
            *static_cast<unsigned int*>(data) = heap().contains(p, 1) ? 2u : 1u;
            return CUDA_SUCCESS;
        }
        case CU_POINTER_ATTRIBUTE_DEVICE_ORDINAL:
            // Every device range reports ordinal 0.
            if (!is_device_range(p, 1)) return CUDA_ERROR_INVALID_VALUE;
            *static_cast<int*>(data) = 0;
            return CUDA_SUCCESS;
        default: return CUDA_ERROR_INVALID_VALUE;
    }
}

CUresult cuPointerSetAttribute(const void* value, CUpointer_attribute attribute, CUdeviceptr ptr) {
    if (cudaError_t sticky = sticky_error()) return static_cast<CUresult>(sticky);
    if (int code = injected_failure("cuPointerSetAttribute")) return static_cast<CUresult>(code);
    // Only the attribute and the pointer are checked. The value behind `value` is not read and
    // nothing is recorded.
    if (value == nullptr || attribute != CU_POINTER_ATTRIBUTE_SYNC_MEMOPS)
        return CUDA_ERROR_INVALID_VALUE;
    if (!heap().contains(reinterpret_cast<const void*>(ptr), 1)) return CUDA_ERROR_INVALID_VALUE;
    return CUDA_SUCCESS;
}

}  // extern "C"
