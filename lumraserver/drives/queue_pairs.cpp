// Setting up a drive's queue pairs in the host queue-pair table, and the DMA-space doorbell
// page of the kinds whose doorbells the kernel driver serves.
#include <algorithm>

#include "lumraserver/gpu/device/ipc_layout.h"
#include "lumraserver/gpu/dma_space.h"
#include "lumraserver/gpu/nvme_qp_table.h"
#include "lumraserver/platform/logger.h"
#include "physical_drive.h"

DMAMapping LumraPhysicalDrive::dma_doorbell_page() const {
    if (!dma_space || instance < 0 || instance >= lumra::kDriveSlots) return {};
    return dma_space->pd_doorbell_page(instance);
}

void LumraPhysicalDrive::reset_qps(QueuePairChanges& changed) {
    if (state == kPdsMissing) {
        lumra::log()->debug("Cannot reset_qps missing PD");
        return;
    }
    if (!dma_space || instance < 0 || instance >= lumra::kDriveSlots) return;
    // nrq I/O queues plus one; a drive slot holds 65 entries, and an entry of another slot is
    // never written (the driver-backed kinds report 65 I/O queues).
    const uint32_t last_qid = std::min<uint32_t>(nrq + 1, lumra::kDriveQueues);
    const DMAMapping doorbells = doorbell_page();
    const uint32_t stride = doorbell_stride();
    for (uint32_t qid = 1; qid <= last_qid; ++qid) {
        const DMAMapping sq = dma_space->pd_sq_buffer(instance, static_cast<int>(qid), kmem);
        const DMAMapping cq = dma_space->pd_cq_buffer(instance, static_cast<int>(qid), kmem);
        const int entry = lumra::drive_qp_index(instance, static_cast<int>(qid));
        lumra::NVMeQueuePair* qp = host_nvme_qps() + entry;
        init_nvme_qp(qp, static_cast<uint16_t>(qid), stride, doorbells, sq, cq,
                     kNVMeQueueKindDrive);
        changed.add(entry);
        lumra::log()->debug(
            "pd_qp_id={}, qid={}, sq_db_h={}, sq_db_d={}, cq_db_h={}, cq_db_d={} cq_addr_p={:x}",
            instance, qid, qp->sq_db_host, qp->sq_db_gpu, qp->cq_db_host, qp->cq_db_gpu,
            qp->cq_phys);
    }
}
