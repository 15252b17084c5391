// CPUID with the simulated machine's brand string.

#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include <intrin.h>

#include "lumrasim/console.h"
#include "lumrasim/machine.h"
#include "lumrasim/trace.h"

namespace {

struct BrandOverride {
    std::mutex mutex;
    std::string brand;   // guarded by mutex; set in-process
    bool set = false;    // guarded by mutex
};

// Built on first use and never destroyed, so that CPUID works during static initialisation.
BrandOverride& brand_override() {
    static BrandOverride* b = new BrandOverride;
    return *b;
}

std::string brand() {
    {
        std::lock_guard<std::mutex> g(brand_override().mutex);
        if (brand_override().set) return brand_override().brand;
    }
    // The machine's own, built at the first start when this is the first thing that asks.
    try {
        return lumra::sim::current_machine().host.cpu_brand;
    } catch (const std::exception& e) {
        lumra::sim::trace::emit("cpuid.no_machine", {{"error", e.what()}});
        return {};
    }
}

}  // namespace

namespace lumra::sim {

void set_cpu_brand(const std::string& b) {
    std::lock_guard<std::mutex> g(brand_override().mutex);
    brand_override().brand = b;
    brand_override().set = true;
}

}  // namespace lumra::sim

extern "C" void __cpuidex(int info[4], int leaf, int subleaf) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    // The compiler's <cpuid.h> defines these MSVC names itself, so the instruction is used directly.
    __asm__ volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(leaf), "c"(subleaf));
    unsigned ul = static_cast<unsigned>(leaf);
    if (ul >= 0x80000002u && ul <= 0x80000004u) {
        std::string text = brand();
        if (!text.empty()) {
            char chunk[48] = {};
            std::memcpy(chunk, text.data(), std::min<size_t>(text.size(), 47));
            std::memcpy(info, chunk + 16 * (ul - 0x80000002u), 16);
            return;
        }
    }
    info[0] = static_cast<int>(a);
    info[1] = static_cast<int>(b);
    info[2] = static_cast<int>(c);
    info[3] = static_cast<int>(d);
}

extern "C" void __cpuid(int info[4], int leaf) { __cpuidex(info, leaf, 0); }
