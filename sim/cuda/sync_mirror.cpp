// The ThreadSanitizer build's mirror of device acquires and releases onto the device models'
// view of registered host memory (see simt/device.h). The view of an address is looked up
// once per range and thread: a block thread polls and rings the same few ranges.
#include <simt/device.h>

#if defined(LUMRA_SIMT_MIRROR_SYNC)

#include <cstdint>

#include "state.h"

extern "C" {
void __tsan_acquire(void* addr);
void __tsan_release(void* addr);
}

namespace simt::cpu {
namespace {

struct MirrorCache {
    static constexpr unsigned int kEntries = 32;
    struct Entry {
        const char* begin = nullptr;
        const char* end = nullptr;
        std::ptrdiff_t shift = 0;  // 0: nothing to mirror in the range
    };
    Entry entries[kEntries];
    std::uint64_t generation = 0;
    unsigned int next = 0;
};
thread_local MirrorCache t_mirror;

// The models' view of `address`, or null when no model sees it.
char* model_address(const void* address) {
    using namespace lumra::sim::cuda;
    const char* p = static_cast<const char*>(address);
    MirrorCache& cache = t_mirror;
    const std::uint64_t now = device_range_generation();
    if (cache.generation != now) {
        cache = MirrorCache{};
        cache.generation = now;
    }
    for (const MirrorCache::Entry& e : cache.entries)
        if (p >= e.begin && p < e.end) return e.shift != 0 ? const_cast<char*>(p + e.shift) : nullptr;
    MirrorCache::Entry e;
    ModelView view;
    DeviceRange range;
    if (find_model_view(p, &view)) {
        e = {view.begin, view.end, view.shift};
    } else if (find_device_range(p, 1, &range)) {
        e = {range.begin, range.end, 0};  // device memory or a variable: the device's own
    } else {
        const auto page = reinterpret_cast<std::uintptr_t>(p) & ~std::uintptr_t(4095);
        e = {reinterpret_cast<const char*>(page), reinterpret_cast<const char*>(page + 4096), 0};
    }
    cache.entries[cache.next] = e;
    cache.next = (cache.next + 1) % MirrorCache::kEntries;
    return e.shift != 0 ? const_cast<char*>(p + e.shift) : nullptr;
}

}  // namespace

void mirror_acquire(const void* address) {
    if (char* m = model_address(address)) __tsan_acquire(m);
}

void mirror_release(const void* address) {
    if (char* m = model_address(address)) __tsan_release(m);
}

}  // namespace simt::cpu

#endif
