/*
 * Obtains CUDA device memory and makes it reachable from the host through BAR1, and releases it
 * again. Allocation checks the length, allocates, pins the whole range and then maps it page by
 * page; a failing step undoes the earlier ones. The caller's vector collects the mapped pages and
 * later tells the release how many to un-pin, so it must start empty and be kept with the address.
 */
#include "lumraserver/gpu/bar1_dma.h"

#include <cuda.h>
#include <cuda_runtime_api.h>

#include "lumraserver/gpu/bar1_platform.h"
#include "lumraserver/gpu/gpu_device.h"
#include "lumraserver/platform/logger.h"
#include "lumraserver/platform/lumra_errno.h"

namespace {
constexpr const char* kAlloc = "bar1_dma_alloc";
}  // namespace

int bar1_dma_alloc(GPUDevice& gpu, uint64_t* gpu_addr, uint64_t length,
                   std::vector<DMAMapping>& pages) {
    auto log = lumra::log();
    if (!gpu.bar1_supported()) return -lumra::kENOMEM;
    std::vector<uint64_t> page_addrs;
    try {
        // The division rounds down, but the checks below reject any remainder, so
        // page_addrs.size() * 64 KiB equals length by the time it is used.
        page_addrs.resize(length / kBar1PageBytes);
    } catch (const std::bad_alloc&) {
        log->error("{}: Can not allocate PIN request", kAlloc);
        return -lumra::kENOMEM;
    }
    // This also catches a length of 0, which the remainder check would let through.
    if (length < kBar1PageBytes) {
        log->error("{}: Allocation length is too small: {}", kAlloc, length);
        return -lumra::kEINVAL;
    }
    if (length % kBar1PageBytes != 0) {
        log->error("{}: Allocation length is not aligned: {}", kAlloc, length);
        return -lumra::kEINVAL;
    }
    void* memory = nullptr;
    if (cudaError_t e = cudaMalloc(&memory, length); e != cudaSuccess) {
        log->error("{}: Failed to allocate device memory: {}", kAlloc, static_cast<int>(e));
        return -lumra::kENOMEM;
    }
    const uint64_t base = reinterpret_cast<uint64_t>(memory);
    // cudaMalloc does not promise 64 KiB alignment, while pinning and mapping count in whole pages
    // from base.
    if (base % kBar1PageBytes != 0) {
        log->error("{}: Allocated pointer is not aligned: {:x}", kAlloc, base);
        cudaFree(memory);
        return -lumra::kEFAULT;
    }
    const unsigned int one = 1;
    // Makes CUDA's synchronous memory operations on this range complete before they return, which
    // matters once other devices access the memory directly.
    if (CUresult r = cuPointerSetAttribute(&one, CU_POINTER_ATTRIBUTE_SYNC_MEMOPS, base);
        r != CUDA_SUCCESS) {
        log->error("{}: Failed to set pointer attribute: {}", kAlloc, static_cast<int>(r));
        cudaFree(memory);
        return -lumra::kEFAULT;
    }
    const uint64_t page_nr = page_addrs.size();
    if (int rc = lumra_os_bar1_pin(gpu.kernel(), base, page_nr, page_addrs.data(), gpu.bar1_base());
        rc != 0) {
        log->error("{}: Failed to pin GPU pages", kAlloc);
        cudaFree(memory);
        return rc;
    }
    bool mapped = true;
    for (uint64_t i = 0; mapped && i < page_nr; ++i) {
        const uint64_t bar1 = page_addrs[i];
        // The whole page must lie inside the aperture; the lower bound also keeps the offset bar1
        // - bar1_base() from wrapping.
        if (bar1 < gpu.bar1_base() || bar1 + kBar1PageBytes > gpu.bar1_base() + gpu.bar1_size()) {
            log->error("{}: Invalid bar1 range: {:x}+{} not in {:x}+{}", kAlloc, bar1,
                       kBar1PageBytes, gpu.bar1_base(), gpu.bar1_size());
            mapped = false;
        } else if (lumra_os_bar1_map_page(gpu.kernel(), base + i * kBar1PageBytes, bar1,
                                          bar1 - gpu.bar1_base(), pages) != 0) {
            log->error("{}: Unable to map bar1 range: {:x}+{} for host", kAlloc, bar1,
                       kBar1PageBytes);
            mapped = false;
        }
    }
    if (!mapped) {
        // Pinning covered the full range at once, so the un-pin does too, including pages the loop
        // never reached. An un-pin error takes precedence over the I/O error.
        const int unpin = lumra_os_bar1_unpin(gpu.kernel(), base, page_nr);
        if (unpin != 0) log->error("{}: Failed to un-PIN GPU pages", kAlloc);
        pages.clear();
        cudaFree(memory);
        return unpin != 0 ? unpin : -lumra::kEIO;
    }
    *gpu_addr = base;
    return 0;
}

void bar1_dma_free(GPUDevice& gpu, uint64_t gpu_addr, std::vector<DMAMapping>& pages) {
    // When the un-pin fails, pages keeps its records along with the memory.
    if (lumra_os_bar1_unpin(gpu.kernel(), gpu_addr, pages.size()) != 0) {
        lumra::log()->error("{}: Failed to un-PIN GPU pages", "bar1_dma_free");
        return;
    }
    cudaFree(reinterpret_cast<void*>(gpu_addr));
    pages.clear();
}
