// The memory the kernel driver shares with the service and the GPU: per-node DMA pools and
// the preallocated buffers (IPC page, queue buffers, doorbell pages), all mapped for the
// service and the GPU, and the answers to which addresses belong to which queue.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "lumraserver/gpu/bar1_windows.h"
#include "lumraserver/gpu/device/ipc_layout.h"
#include "lumraserver/gpu/dma_mapping.h"
#include "lumraserver/gpu/kernel_page_tables.h"
#include "lumraserver/platform/driver_handle.h"

class GPUDevice;

class DMASpace {
  public:
    // Null on failure; nothing stays mapped then.
    static std::shared_ptr<DMASpace> create(std::shared_ptr<LumraHandle> kernel,
                                            std::shared_ptr<GPUDevice> gpu);
    ~DMASpace();
    DMASpace(const DMASpace&) = delete;
    DMASpace& operator=(const DMASpace&) = delete;

    DMAMapping ipc_page() const;
    // The IPC page through its host mapping.
    lumra::IPCPage* ipc() const { return ipc_page().host<lumra::IPCPage>(); }

    // Drive slot 0-31; always kernel memory.
    DMAMapping pd_doorbell_page(int slot) const;
    // Drive slot 0-31, queue id 1-65.
    DMAMapping pd_sq_buffer(int slot, int qid, bool force_kmem) const;
    DMAMapping pd_cq_buffer(int slot, int qid, bool force_kmem) const;
    // Group slot 0-3, queue id 1-128.
    DMAMapping dg_sq_buffer(int dg_id, int qid) const;
    DMAMapping dg_cq_buffer(int dg_id, int qid) const;
    DMAMapping dg_doorbell_page(int dg_id) const;

    const lumra::LUMRA_DMA_Pool& dma_pool() const { return pool_; }
    const std::array<int64_t, lumra::kAddrOffsCount>& addr_offs() const { return addr_offs_; }
    Bar1Windows* bar1_windows() const { return bar1_.get(); }
    const std::shared_ptr<GPUDevice>& gpu() const { return gpu_; }

  private:
    DMASpace() = default;
    DMAMapping pick(int prealloc_index, bool force_kmem) const;
    bool map_pool(int id, uint64_t phys, uint32_t pgnr, int gpu_off, const char* kind);
    bool map_pools();
    void unmap_pools();

    std::shared_ptr<LumraHandle> kernel_;
    std::shared_ptr<GPUDevice> gpu_;
    std::unique_ptr<Bar1Windows> bar1_;
    std::unique_ptr<KernelPageTables> tables_;
    lumra::LUMRA_DMA_Pool pool_{};
    std::array<int64_t, lumra::kAddrOffsCount> addr_offs_{};
};

// The IPC page as initialisation leaves it: all zero except rebuilding_dg_id and cc_list_dg_id
// = -1.
void ipc_page_reset(lumra::IPCPage* page);
