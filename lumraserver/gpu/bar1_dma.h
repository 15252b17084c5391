// GPU memory exposed to the host and the drives through the GPU's BAR1 aperture, in 64 KiB
// pages. Only reached when the GPU device reports BAR1 support.
#pragma once

#include <cstdint>
#include <vector>

#include "lumraserver/gpu/dma_mapping.h"

class GPUDevice;

inline constexpr uint64_t kBar1PageBytes = 65536;

// Allocates length bytes (a multiple of 64 KiB) of device memory, pins it and maps every page
// for the host; pages receives one {host, GPU, BAR1 physical} record per page. 0 or negative.
int bar1_dma_alloc(GPUDevice& gpu, uint64_t* gpu_addr, uint64_t length,
                   std::vector<DMAMapping>& pages);
// Un-pins and frees; the memory stays allocated when the un-pin fails.
void bar1_dma_free(GPUDevice& gpu, uint64_t gpu_addr, std::vector<DMAMapping>& pages);
