// Physical addresses of the driver's DMA pools as the kernels reach them: a page the driver
// hands over (group command data, PRP lists) or one of the kernels' own GPU-pool pages is
// addressed by the drives physically and by the kernels at phys + the pool's offset.
#pragma once

#include <cstdint>

#include "ipc_layout.h"
#include "simt.h"

SIMT_DEVVAR_EXTERN(lumra::LUMRA_DMA_Pool, dma_pool);
SIMT_DEVVAR_EXTERN(int64_t[lumra::kAddrOffsCount], addr_offs);

namespace lumra::dev {

// The kernels' address of a physical range inside one of the pools, null when it lies
// outside every mapped pool.
SIMT_DEV std::uint8_t* gpu_addr_of(std::uint64_t phys, std::uint32_t bytes) {
    const std::uint32_t nodes = dma_pool.node_nr < 128 ? dma_pool.node_nr : 128;
    for (std::uint32_t i = 0; i < nodes; ++i) {
        const std::uint32_t node = dma_pool.node_id[i] & 127u;
        const std::uint64_t kern = dma_pool.kern_pool[node];
        const std::uint64_t kern_end = kern + std::uint64_t(dma_pool.kern_pgnr) * 4096;
        if (phys >= kern && phys + bytes <= kern_end && addr_offs[node] != -1)
            return reinterpret_cast<std::uint8_t*>(phys + std::uint64_t(addr_offs[node]));
        const std::uint64_t gpu = dma_pool.gpu_pool[node];
        const std::uint64_t gpu_end = gpu + std::uint64_t(dma_pool.gpu_pgnr) * 4096;
        if (phys >= gpu && phys + bytes <= gpu_end && addr_offs[256 + node] != -1)
            return reinterpret_cast<std::uint8_t*>(phys + std::uint64_t(addr_offs[256 + node]));
    }
    return nullptr;
}

}  // namespace lumra::dev
