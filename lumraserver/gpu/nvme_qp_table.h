// The host's master copy of the NVMe queue-pair table the GPU kernels drive their queues
// from: 2592 entries, drive queues (slot x 65 + qid - 1) first, then the group queues
// (2080 + group x 128 + qid - 1). Entries never set up read as all 0xFF, on the GPU too.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>

#include "lumraserver/gpu/device/ipc_layout.h"
#include "lumraserver/gpu/dma_mapping.h"

inline constexpr int kNVMeQueueKindDrive = 1;  // any other kind is a group queue

// The process-wide table.
lumra::NVMeQueuePair* host_nvme_qps();
// Every byte back to 0xFF (the server main does this before the service exists).
void nvme_qp_table_reset();

// Fills one entry and zeroes its queue buffers: stride in bytes, the doorbell page and the
// two buffers from the DMA space; kind 1 is a drive queue (32 KiB / 8 KiB), otherwise a group
// queue (64 KiB / 16 KiB).
void init_nvme_qp(lumra::NVMeQueuePair* entry, uint16_t qid, uint32_t doorbell_stride,
                  const DMAMapping& doorbell_page, const DMAMapping& sq, const DMAMapping& cq,
                  int kind);

// The indexes whose entries changed since the last launch; filled by parallel drive
// preparation, so additions take a lock.
class QueuePairChanges {
  public:
    void add(int index);
    // The set so far, in increasing order, and the set emptied.
    std::set<int> take();
    bool empty();

  private:
    std::mutex mutex_;
    std::set<int> indexes_;  // guarded by mutex_
};

// Copies the 128 host bytes of each listed entry to nvme_qps, in increasing order; 0, or -5
// after logging the failed copy.
int upload_nvme_qps(const std::set<int>& indexes);
