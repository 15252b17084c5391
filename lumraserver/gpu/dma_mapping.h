// One memory range shared by the service, the kernel driver and the GPU, as the three of them
// address it. The element of every DMA table.
#pragma once

#include <cstdint>

struct DMAMapping {
    uint64_t host_addr = 0;  // the service's (user-space) address
    uint64_t gpu_addr = 0;   // the address GPU code uses
    uint64_t phys_addr = 0;  // the physical address the driver and the drives use

    // All three zero: not mapped.
    bool mapped() const { return host_addr != 0 || gpu_addr != 0 || phys_addr != 0; }

    template <class T = void>
    T* host() const {
        return reinterpret_cast<T*>(static_cast<uintptr_t>(host_addr));
    }
    template <class T = void>
    T* gpu() const {
        return reinterpret_cast<T*>(static_cast<uintptr_t>(gpu_addr));
    }
};
static_assert(sizeof(DMAMapping) == 24);
