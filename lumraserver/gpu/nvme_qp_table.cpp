/*
 * Keeps the host's queue-pair table and copies chosen entries of it to the device symbol nvme_qps.
 * init_nvme_qp changes host memory only, so the GPU sees an entry after its index has gone to
 * upload_nvme_qps. QueuePairChanges collects such indexes under a lock, but the table itself has
 * none, so an entry must not be written while it is uploaded.
 */
#include "lumraserver/gpu/nvme_qp_table.h"

#include <atomic>
#include <cstring>

#include <cuda_runtime_api.h>

#include "lumraserver/gpu/device/gpu_queue.h"
#include "lumraserver/platform/logger.h"
#include "lumraserver/platform/lumra_errno.h"

namespace {

lumra::NVMeQueuePair* make_table() {
    static lumra::NVMeQueuePair table[lumra::kQueuePairCount];
    std::memset(static_cast<void*>(table), 0xFF, sizeof table);
    return table;
}

}  // namespace

lumra::NVMeQueuePair* host_nvme_qps() {
    // The static initialiser runs make_table once, even when threads race here, so later calls
    // don't wipe entries already set up.
    static lumra::NVMeQueuePair* table = make_table();
    return table;
}

void nvme_qp_table_reset() {
    std::memset(static_cast<void*>(host_nvme_qps()), 0xFF,
                sizeof(lumra::NVMeQueuePair) * lumra::kQueuePairCount);
}

void init_nvme_qp(lumra::NVMeQueuePair* entry, uint16_t qid, uint32_t doorbell_stride,
                  const DMAMapping& doorbell_page, const DMAMapping& sq, const DMAMapping& cq,
                  int kind) {
    const bool drive = kind == kNVMeQueueKindDrive;
    const uint64_t sq_bytes = drive ? lumra::kDriveSqBytes : lumra::kGroupSqBytes;
    const uint64_t cq_bytes = drive ? lumra::kDriveCqBytes : lumra::kGroupCqBytes;
    // Each queue has two neighbouring doorbells, submission tail then completion head: qid 1 with
    // stride 4 gives offsets 8 and 12.
    const uint64_t tail = 2ull * qid * doorbell_stride;
    const uint64_t head = (2ull * qid + 1) * doorbell_stride;

    entry->qid = qid;
    entry->sq_phys = sq.phys_addr;
    entry->sq_gpu = sq.gpu_addr;
    entry->sq_host = sq.host_addr;
    entry->sq_pos[0] = entry->sq_pos[1] = 0;
    entry->sq_db_gpu = doorbell_page.gpu_addr + tail;
    entry->sq_db_host = doorbell_page.host_addr + tail;
    if (sq.host_addr != 0) std::memset(sq.host(), 0, sq_bytes);

    entry->cq_phys = cq.phys_addr;
    entry->cq_gpu = cq.gpu_addr;
    entry->cq_host = cq.host_addr;
    entry->cq_pos[0] = entry->cq_pos[1] = 0;
    entry->cq_db_gpu = doorbell_page.gpu_addr + head;
    entry->cq_db_host = doorbell_page.host_addr + head;
    if (cq.host_addr != 0) std::memset(cq.host(), 0, cq_bytes);
    // New completions carry phase 1 on the first pass through the ring. The buffer zeroed above
    // reads as phase 0, so stale entries aren't taken for completions.
    entry->cq_phase = 1;
}

void QueuePairChanges::add(int index) {
    std::lock_guard lock(mutex_);
    indexes_.insert(index);
}

std::set<int> QueuePairChanges::take() {
    std::lock_guard lock(mutex_);
    std::set<int> out;
    // Swapping under the lock puts a concurrent add either in this set or in the next one, so none
    // is lost. The caller then holds the only record of these indexes if the upload fails.
    out.swap(indexes_);
    return out;
}

bool QueuePairChanges::empty() {
    std::lock_guard lock(mutex_);
    return indexes_.empty();
}

int upload_nvme_qps(const std::set<int>& indexes) {
    auto log = lumra::log();
    void* device_table = nullptr;
    if (cudaError_t e = cudaGetSymbolAddress(&device_table, &nvme_qps); e != cudaSuccess) {
        log->error("Unable to get symbol address of nvme_qps, {}", cudaGetErrorString(e));
        return -lumra::kEIO;
    }
    const lumra::NVMeQueuePair* table = host_nvme_qps();
    for (int index : indexes) {
        // The set is ascending, so a negative index stops the call before any copy, while {5,
        // 2592} copies entry 5 and then fails.
        if (index < 0 || index >= lumra::kQueuePairCount) {
            log->error("Invalid nvme qp index {}", index);
            return -lumra::kEINVAL;
        }
        auto* dst = static_cast<lumra::NVMeQueuePair*>(device_table) + index;
        if (cudaMemcpy(dst, &table[index], sizeof *dst, cudaMemcpyHostToDevice) != cudaSuccess) {
            log->error("cudaMemcpy launch error");
            return -lumra::kEIO;
        }
        cudaDeviceSynchronize();
        // Picks up an error from the synchronise call, whose own result isn't checked, and clears
        // it.
        if (cudaError_t e = cudaGetLastError(); e != cudaSuccess) {
            log->error("cudaMemcpy result error {}", cudaGetErrorString(e));
            return -lumra::kEIO;
        }
    }
    return 0;
}
