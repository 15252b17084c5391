/*
 * Builds the address tables through which the service, the driver and the GPU reach the same DMA
 * memory, and looks up queue buffers and doorbell pages in them. Creation runs in a fixed order:
 * the driver's pool record is fetched and checked, the pools of each node are mapped, then the
 * preallocated pages, and last the BAR1 windows where the GPU supports them. A failure at any step
 * undoes the earlier ones and yields null. The lookups turn a slot or group and a queue number
 * into one index, which is valid for both the page tables and the BAR1 windows.
 */
#include "lumraserver/gpu/dma_space.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "lumraserver/gpu/bar1_platform.h"
#include "lumraserver/gpu/gpu_device.h"
#include "lumraserver/platform/driver_commands.h"
#include "lumraserver/platform/logger.h"

namespace {

constexpr int kMaxNodes = 128;
// Four bands of kMaxNodes entries in addr_offs_. Each host band must lie exactly kMaxNodes after
// its GPU band, as map_pool derives one from the other; a change of kMaxNodes has to move them
// all.
constexpr int kKernGpuOff = 0, kKernHostOff = 128, kGpuGpuOff = 256, kGpuHostOff = 384;

}  // namespace

void ipc_page_reset(lumra::IPCPage* page) {
    std::memset(static_cast<void*>(page), 0, sizeof *page);
    // Group ids count from 0, so the zeroed page would name group 0; -1 stands for no group.
    std::atomic_ref<int16_t>(page->rebuilding_dg_id).store(-1);
    std::atomic_ref<int16_t>(page->cc_list_dg_id).store(-1);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

// Maps one pool of a node and stores its two offsets at [gpu_off + id] and [gpu_off + 128 + id].
bool DMASpace::map_pool(int id, uint64_t phys, uint32_t pgnr, int gpu_off, const char* kind) {
    // The page count is widened before the multiplication: 2^20 pages are 4 GiB, which 32 bits
    // cannot hold.
    DMAMapping m = gpu_->map_host_mem(phys, uint64_t(pgnr) * 4096, true);
    if (!m.mapped()) {
        lumra::log()->error("Failed to map {} DMA pools from kernel", kind);
        return false;
    }
    // Adding the offset to a physical address gives the GPU's address: 0x1000 mapped at 0x5000
    // stores 0x4000. A mapping below its physical address gives a negative offset, which adds up
    // just as well. -1 is kept for "not mapped"; page-aligned addresses cannot differ by it.
    addr_offs_[gpu_off + id] = int64_t(m.gpu_addr - m.phys_addr);
    addr_offs_[gpu_off + kMaxNodes + id] = int64_t(m.host_addr - m.phys_addr);
    lumra::log()->debug(
        "DMA {} pool node {}: PGNR: {}, Kernel Address: {:#x}, User Address: {:#x}, Device "
        "Address: {:x}",
        kind, id, pgnr, m.phys_addr, m.host_addr, m.gpu_addr);
    return true;
}

// Stops at the first failure and leaves what is mapped so far to unmap_pools.
bool DMASpace::map_pools() {
    for (uint32_t i = 0; i < pool_.node_nr; ++i) {
        const int id = pool_.node_id[i];
        if (!map_pool(id, pool_.kern_pool[id], pool_.kern_pgnr, kKernGpuOff, "Kern") ||
            !map_pool(id, pool_.gpu_pool[id], pool_.gpu_pgnr, kGpuGpuOff, "GPU"))
            return false;
    }
    return true;
}

// Goes by the offsets instead of the node list, so it also undoes a half-done map_pools, such as a
// node with only its kernel pool mapped. Each entry returns to -1, which makes a second call do
// nothing.
void DMASpace::unmap_pools() {
    for (int id = 0; id < kMaxNodes; ++id) {
        if (addr_offs_[kKernGpuOff + id] != -1) {
            gpu_->unmap_now(pool_.kern_pool[id], uint64_t(pool_.kern_pgnr) * 4096);
            addr_offs_[kKernGpuOff + id] = addr_offs_[kKernHostOff + id] = -1;
        }
        if (addr_offs_[kGpuGpuOff + id] != -1) {
            gpu_->unmap_now(pool_.gpu_pool[id], uint64_t(pool_.gpu_pgnr) * 4096);
            addr_offs_[kGpuGpuOff + id] = addr_offs_[kGpuHostOff + id] = -1;
        }
    }
}

std::shared_ptr<DMASpace> DMASpace::create(std::shared_ptr<LumraHandle> kernel,
                                           std::shared_ptr<GPUDevice> gpu) {
    auto log = lumra::log();
    std::shared_ptr<DMASpace> space;
    try {
        space.reset(new DMASpace());
    } catch (const std::bad_alloc&) {
        log->error("Failed to allocate required metadata");
        return nullptr;
    }
    space->kernel_ = kernel;
    space->gpu_ = gpu;
    // Must come before the first possible failure: unmap_pools takes any other value for a live
    // mapping.
    space->addr_offs_.fill(-1);
    // A null message means that the cause has been logged already. The members are left null, so
    // the destructor, which still runs on this object, finds nothing to undo.
    auto fail = [&](const char* message) -> std::shared_ptr<DMASpace> {
        if (message != nullptr) log->error("{}", message);
        space->tables_.reset();
        space->unmap_pools();
        space->bar1_.reset();
        space->gpu_.reset();
        return nullptr;
    };

    if (lumra_os_get_dma_pool(kernel, &space->pool_) != 0)
        return fail("Failed to get DMA pool from kernel");
    // The record comes from the driver; node counts and ids index fixed tables.
    bool valid = space->pool_.node_nr <= kMaxNodes;
    // node_nr is checked first because it bounds the reads of node_id: with 129 nodes the loop
    // does not start.
    for (uint32_t i = 0; valid && i < space->pool_.node_nr; ++i)
        valid = space->pool_.node_id[i] < kMaxNodes;
    if (!valid) return fail("Failed to get DMA pool from kernel: invalid pool description");
    // A node's page table is its pool less the pages outside it: more outside pages than pool
    // pages leave no table, and the kernels' share of the pool would run past its end.
    const lumra::LUMRA_DMA_Pool& pool = space->pool_;
    if (pool.kern_pages_outside > pool.kern_pgnr || pool.gpu_pages_outside > pool.gpu_pgnr) {
        log->error(
            "Failed to get DMA pool from kernel: kernel pool {} pages with {} outside the page "
            "table, GPU pool {} pages with {} outside",
            pool.kern_pgnr, pool.kern_pages_outside, pool.gpu_pgnr, pool.gpu_pages_outside);
        return fail(nullptr);
    }
    if (!space->map_pools()) return fail(nullptr);

    std::vector<uint64_t> prealloc(lumra::kPreallocCount, 0);
    if (lumra_os_get_prealloc_mem(kernel, prealloc.data()) != 0)
        return fail("Failed to get DMA addrs from kernel");
    space->tables_ = std::make_unique<KernelPageTables>(gpu);
    if (!space->tables_->map_all(prealloc)) return fail(nullptr);

    // The driver gets the window addresses as the last step, once everything else is in place.
    if (gpu->bar1_supported()) {
        space->bar1_ = Bar1Windows::create(gpu, bar1_window_flags(cpu_brand_string()));
        if (!space->bar1_) return fail(nullptr);
        const std::vector<uint64_t> record = space->bar1_->hand_over_record();
        if (lumra_os_bar1_set_dma_addrs(kernel, record.data()) != 0)
            return fail("Failed to set DMA bar1 addrs to kernel");
    }
    return space;
}

// The driver is told to drop the window addresses before the windows go, or it would still hold
// addresses of windows that no longer exist.
DMASpace::~DMASpace() {
    if (tables_) tables_->release();
    tables_.reset();
    if (bar1_) {
        lumra_os_bar1_clear_dma_addrs(kernel_);
        bar1_.reset();
    }
    if (gpu_) unmap_pools();
}

// The BAR1 window if the entry has one, else the page table's mapping; a physical address of 0
// marks an entry without a window. `force_kmem` skips the windows.
DMAMapping DMASpace::pick(int prealloc_index, bool force_kmem) const {
    if (bar1_ && !force_kmem) {
        const DMAMapping& w = bar1_->entry(prealloc_index);
        if (w.phys_addr != 0) return w;
    }
    return tables_->entry(prealloc_index);
}

DMAMapping DMASpace::ipc_page() const { return tables_->entry(lumra::kPreallocIpcPage); }

DMAMapping DMASpace::pd_doorbell_page(int slot) const {
    return tables_->entry(lumra::kPreallocDoorbells + slot);
}

// Queue ids count from 1: queue 1 of slot 2 is entry 2 * kDriveQueues of the block. A qid of 0
// would reach into the entry before the slot's own.
DMAMapping DMASpace::pd_sq_buffer(int slot, int qid, bool force_kmem) const {
    return pick(lumra::kPreallocDriveSq + slot * lumra::kDriveQueues + qid - 1, force_kmem);
}

DMAMapping DMASpace::pd_cq_buffer(int slot, int qid, bool force_kmem) const {
    return pick(lumra::kPreallocDriveCq + slot * lumra::kDriveQueues + qid - 1, force_kmem);
}

DMAMapping DMASpace::dg_sq_buffer(int dg_id, int qid) const {
    return pick(lumra::kPreallocGroupSq + dg_id * lumra::kGroupQueues + qid - 1, false);
}

DMAMapping DMASpace::dg_cq_buffer(int dg_id, int qid) const {
    return pick(lumra::kPreallocGroupCq + dg_id * lumra::kGroupQueues + qid - 1, false);
}

// The groups' doorbells follow 32 entries for drive slots, so group 3 has entry 35. Unlike a
// drive's doorbell page, this one may come from a BAR1 window.
DMAMapping DMASpace::dg_doorbell_page(int dg_id) const {
    return pick(lumra::kPreallocDoorbells + 32 + dg_id, false);
}
