// The driver's preallocated buffers (IPC page, queue buffers, doorbell pages) mapped for the
// service and the GPU: one DMAMapping per used index of the preallocated-memory record.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "lumraserver/gpu/device/ipc_layout.h"
#include "lumraserver/gpu/dma_mapping.h"

class GPUDevice;

// Bytes of the buffer at an index of the preallocated-memory record (0 for unused indexes).
uint32_t prealloc_entry_bytes(int index);

class KernelPageTables {
  public:
    explicit KernelPageTables(std::shared_ptr<GPUDevice> gpu);
    ~KernelPageTables();
    KernelPageTables(const KernelPageTables&) = delete;
    KernelPageTables& operator=(const KernelPageTables&) = delete;

    // Maps every buffer of the record in the order IPC page, group queues, drive queues,
    // doorbell pages. On the first failure everything mapped so far is unmapped again and
    // false comes back.
    bool map_all(const std::vector<uint64_t>& prealloc);
    // Unmaps every mapped entry and clears it.
    void release();

    const DMAMapping& entry(int index) const { return entries_[static_cast<size_t>(index)]; }

  private:
    bool map_entry(int index, uint64_t phys_addr);

    std::shared_ptr<GPUDevice> gpu_;
    std::array<DMAMapping, lumra::kPreallocUsed> entries_{};
};
