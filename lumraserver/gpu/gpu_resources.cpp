/*
 * Puts the host's description of the DMA pools, queue pairs and BAR1 windows where the GPU kernels
 * read it, and finishes with one launch of init_after_upload. Page tables are copied into device
 * allocations first, and only then are the lists of their addresses written to the device
 * variables. One process-wide record, guarded by a mutex, owns those allocations; a new upload, a
 * failure part of the way through and gpu_free_resources all release them by the same routine.
 * Kernels that read the tables must not be running while they are replaced or freed.
 */
#include "lumraserver/gpu/gpu_resources.h"

#include <array>
#include <mutex>
#include <vector>

#include <cuda_runtime_api.h>

#include "lumraserver/gpu/device/gpu_queue.h"
#include "lumraserver/gpu/dma_space.h"
#include "lumraserver/gpu/gpu_device.h"
#include "lumraserver/gpu/gpu_launch.h"
#include "lumraserver/gpu/nvme_qp_table.h"
#include "lumraserver/platform/logger.h"
#include "lumraserver/platform/lumra_errno.h"

namespace {

// Node slots in each list. The device lists kern_paddr_tbls and gpu_paddr_tbls are written with
// this many pointers, so their length has to agree.
constexpr int kNodes = 128;

// Host-side owner of the device allocations. A null pointer means that slot has no allocation,
// which lets a half-finished upload be released like a complete one.
struct DeviceTables {
    std::mutex mutex;
    std::array<uint64_t*, kNodes> kern{};  // guarded by mutex
    std::array<uint64_t*, kNodes> gpu{};   // guarded by mutex
    uint64_t* bar1 = nullptr;              // guarded by mutex
};

DeviceTables& tables() {
    static DeviceTables t;
    return t;
}

// The caller holds the mutex. Each pointer is cleared once freed, so a repeated call does nothing.
// The device variables keep the old addresses until another upload rewrites them.
void free_all(DeviceTables& t) {
    for (auto* list : {&t.kern, &t.gpu}) {
        for (uint64_t*& p : *list) {
            if (p != nullptr) cudaFree(p);
            p = nullptr;
        }
    }
    if (t.bar1 != nullptr) cudaFree(t.bar1);
    t.bar1 = nullptr;
}

// The symbol is taken by reference because the runtime finds a device variable by the address of
// its host counterpart; a by-value copy would have a different address.
template <class T>
bool copy_to(const T& symbol, const void* src, size_t bytes, const char* message) {
    if (cudaMemcpyToSymbol(&symbol, src, bytes, 0, cudaMemcpyHostToDevice) == cudaSuccess)
        return true;
    // Reading the error also clears it for this thread, so it does not turn up in the
    // cudaGetLastError check of a later upload.
    cudaGetLastError();
    if (message != nullptr) lumra::log()->error("{}", message);
    return false;
}

// A device copy of `bytes` at host address `host`, or a negative code.
int upload_table(const void* host, uint64_t bytes, uint64_t** out) {
    void* device = nullptr;
    if (cudaMalloc(&device, bytes) != cudaSuccess) {
        cudaGetLastError();
        return -lumra::kENOMEM;
    }
    *out = static_cast<uint64_t*>(device);
    // The caller's slot already holds the block here, so when this copy fails free_all can still
    // find and release it.
    if (cudaMemcpy(device, host, bytes, cudaMemcpyHostToDevice) != cudaSuccess) {
        cudaGetLastError();
        return -lumra::kEIO;
    }
    return 0;
}

// Sizes are counted in 4096-byte pages, less those outside: 10 pages with 2 outside give 32768
// bytes. The min stops the subtraction at zero when the outside count is the larger.
int upload_page_tables(DeviceTables& t, const lumra::LUMRA_DMA_Pool& pool, const int64_t* offsets) {
    const uint64_t kern_bytes =
        uint64_t(pool.kern_pgnr - std::min(pool.kern_pages_outside, pool.kern_pgnr)) * 4096;
    const uint64_t gpu_bytes =
        uint64_t(pool.gpu_pgnr - std::min(pool.gpu_pages_outside, pool.gpu_pgnr)) * 4096;
    for (uint32_t i = 0; i < pool.node_nr && i < kNodes; ++i) {
        const int n = pool.node_id[i] % kNodes;
        // For node 3 the offset comes from entry 131 here and from entry 387 for the GPU pool's
        // table. A negative offset wraps in the unsigned sum and so still lowers the address.
        const void* kern_host =
            reinterpret_cast<const void*>(pool.kern_ptbl[n] + uint64_t(offsets[128 + n]));
        if (int rc = upload_table(kern_host, kern_bytes, &t.kern[n]); rc != 0) return rc;
        const void* gpu_host =
            reinterpret_cast<const void*>(pool.gpu_ptbl[n] + uint64_t(offsets[384 + n]));
        if (int rc = upload_table(gpu_host, gpu_bytes, &t.gpu[n]); rc != 0) return rc;
    }
    return 0;
}

}  // namespace

int gpu_init_resources(const lumra::LUMRA_DMA_Pool& pool, const int64_t* offsets,
                       uint64_t aperture_base, uint64_t bar1_gpu_addr, uint64_t bar1_pages,
                       const uint64_t* bar1_page_addrs, uint64_t pdprp_gaddr, uint64_t pdp2p_gaddr,
                       const uint64_t* counter_page_gaddrs) {
    if (!copy_to(dma_pool, &pool, sizeof pool, "Unable to copy LUMRA_DMA_Pool to device memory") ||
        !copy_to(addr_offs, offsets, sizeof(int64_t) * lumra::kAddrOffsCount,
                 "Unable to copy dmapool_paddr to device memory") ||
        !copy_to(nvme_qps, host_nvme_qps(), sizeof(lumra::NVMeQueuePair) * lumra::kQueuePairCount,
                 "Unable to copy nvme_qps to device memory"))
        return -lumra::kEIO;

    DeviceTables& t = tables();
    // Held until the kernel launched below has finished, so the getters and gpu_free_resources
    // never see a partly built set.
    std::lock_guard lock(t.mutex);
    free_all(t);  // a second upload replaces the first
    auto fail = [&](int rc) {
        free_all(t);
        return rc;
    };

    if (int rc = upload_page_tables(t, pool, offsets); rc != 0) return fail(rc);
    // These two copies send the pointers, not the tables; slots of nodes outside the pool go over
    // as null.
    if (!copy_to(kern_paddr_tbls, t.kern.data(), sizeof(uint64_t*) * kNodes,
                 "Unable to copy kern_apddr_tbls to device memory") ||
        !copy_to(gpu_paddr_tbls, t.gpu.data(), sizeof(uint64_t*) * kNodes,
                 "Unable to copy gpu_apddr_tbls to device memory") ||
        !copy_to(bar1_paddr_base, &aperture_base, 8,
                 "Unable to copy bar1_paddr to device memory") ||
        !copy_to(bar1_gaddr_base, &bar1_gpu_addr, 8, "Unable to copy bar1_base to device memory") ||
        !copy_to(bar1_page_nr, &bar1_pages, 8, "Unable to copy bar1_pgnr to device memory"))
        return fail(-lumra::kEIO);

    if (bar1_pages != 0) {
        if (int rc = upload_table(bar1_page_addrs, bar1_pages * 8, &t.bar1); rc != 0)
            return fail(rc);
    }
    // Without BAR1 pages the pointer is still null from free_all, and writing it replaces an
    // address left by an earlier upload.
    if (!copy_to(bar1_paddr_tbl, &t.bar1, sizeof t.bar1,
                 "Unable to copy bar1_paddr_tbl to device memory") ||
        !copy_to(bar1_gaddr_pdprp, &pdprp_gaddr, 8, "Unable to copy bar1_pdprp to device memory") ||
        !copy_to(bar1_gaddr_pdp2p, &pdp2p_gaddr, 8, "Unable to copy bar1_pdp2p to device memory"))
        return fail(-lumra::kEIO);
    // The 24 bytes are three 8-byte addresses. A null argument leaves the device variable with
    // whatever it held before.
    if (counter_page_gaddrs != nullptr &&
        !copy_to(bar1_counter_pages, counter_page_gaddrs, 24,
                 "Unable to copy bar1_counter_pages to device memory"))
        return fail(-lumra::kEIO);

    // The kernels prepare their own tables from what was uploaded; initialisation must not go
    // on when they could not.
    cudaError_t e = lumra_launch(init_after_upload, dim3(lumra::kPrologueBlocks),
                                 dim3(lumra::kPrologueThreads), 0, nullptr);
    // A successful launch only means the kernel was queued; waiting for the device brings out
    // errors from its execution. The first failing step keeps its code for the log line.
    if (e == cudaSuccess) e = cudaDeviceSynchronize();
    if (e == cudaSuccess) e = cudaGetLastError();
    if (e != cudaSuccess) {
        lumra::log()->error("Launch init_after_upload Error: {}", cudaGetErrorString(e));
        return fail(-lumra::kEIO);
    }
    return 0;
}

int gpu_init_resources(const DMASpace& dma) {
    const Bar1Windows* bar1 = dma.bar1_windows();
    if (bar1 == nullptr)
        return gpu_init_resources(dma.dma_pool(), dma.addr_offs().data(), 0, 0, 0, nullptr, 0, 0,
                                  nullptr);
    // The named vector keeps the addresses alive until the upload has copied them.
    const std::vector<uint64_t> pages = bar1->page_addrs();
    return gpu_init_resources(
        dma.dma_pool(), dma.addr_offs().data(), dma.gpu()->bar1_base(), bar1->gpu_addr(),
        bar1->page_nr(), pages.data(), bar1->pdprp_gaddr(), bar1->pdp2p_gaddr(),
        bar1->has_counter_pages() ? bar1->counter_page_gaddrs().data() : nullptr);
}

void gpu_free_resources() {
    DeviceTables& t = tables();
    std::lock_guard lock(t.mutex);
    free_all(t);
}

// The id must be 0 to 127, as the index is not checked. The result is a device address, to be read
// through cudaMemcpy, and it goes stale with the next upload or release.
uint64_t* gpu_kern_page_table(int node_id) {
    std::lock_guard lock(tables().mutex);
    return tables().kern[static_cast<size_t>(node_id)];
}

uint64_t* gpu_gpu_page_table(int node_id) {
    std::lock_guard lock(tables().mutex);
    return tables().gpu[static_cast<size_t>(node_id)];
}

uint64_t* gpu_bar1_page_table() {
    std::lock_guard lock(tables().mutex);
    return tables().bar1;
}
