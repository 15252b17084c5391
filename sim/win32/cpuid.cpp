// CPUID with the simulated machine's brand string.

#include <cstring>
#include <mutex>
#include <string>

#include <intrin.h>

#include "lumrasim/console.h"
#include "lumrasim/state.h"

namespace {

std::mutex g_mutex;
std::string g_brand;      // guarded by g_mutex; set in-process
bool g_brand_set = false;  // guarded by g_mutex

std::string brand() {
    {
        std::lock_guard<std::mutex> g(g_mutex);
        if (g_brand_set) return g_brand;
    }
    auto machine = lumra::sim::read_json("machine.json", nullptr);
    if (machine.is_object() && machine.contains("host") && machine["host"].is_object()) {
        const auto& host = machine["host"];
        for (const char* key : {"cpu_brand", "brand"})
            if (host.contains(key) && host[key].is_string()) return host[key].get<std::string>();
    }
    return {};
}

}  // namespace

namespace lumra::sim {

void set_cpu_brand(const std::string& b) {
    std::lock_guard<std::mutex> g(g_mutex);
    g_brand = b;
    g_brand_set = true;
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
