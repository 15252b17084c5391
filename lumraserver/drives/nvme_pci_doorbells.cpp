// How the GPU reaches an NVMe PCI drive's doorbells: a mapping of the controller's doorbell
// registers, or the drive slot's doorbell page in the DMA space that the kernel driver
// forwards to the controller.
#include "lumraserver/gpu/device/ipc_layout.h"
#include "lumraserver/gpu/gpu_device.h"
#include "lumraserver/platform/driver_commands.h"
#include "lumraserver/platform/logger.h"
#include "nvme_pci_drive.h"

namespace {

// The doorbell registers start 4 KiB into the controller's register space.
constexpr uint64_t kDoorbellRegisterOffset = 4096;

}  // namespace

DMAMapping NVMePCIDrive::doorbell_page() const {
    return dblfwd ? dma_doorbell_page() : doorbell_map;
}

uint32_t NVMePCIDrive::doorbell_stride() const { return dblfwd ? 4 : query.doorbell_stride; }

void NVMePCIDrive::map_doorbell() {
    if (dblfwd) {
        if (dg_id < 0 || dg_id >= lumra::kMaxDriveGroups) {
            lumra::log()->error("PD{} incorrect DG id: {}", pd_id, dg_id);
            update_state(-1);
            return;
        }
        if (const int rc = setup_forwarding(); rc != 0) {
            lumra::log()->error("Failed to setup door bell forward for PD{}: {}", pd_id, rc);
            update_state(-1);
        }
        return;
    }
    if (doorbell_map.mapped() || query.bar0_phys_addr == 0) return;
    lumra::log()->debug("PD{}: mapping doorbell address", pd_id);
    if (gpu)
        doorbell_map = gpu->map_host_mem(query.bar0_phys_addr + kDoorbellRegisterOffset,
                                         kDoorbellPageBytes, false);
    if (doorbell_map.phys_addr != 0) {
        lumra::log()->debug("PD{}: mapped doorbell address", pd_id);
        return;
    }
    doorbell_map = DMAMapping{};
    update_state(-1);
}

void NVMePCIDrive::unmap_doorbell() {
    if (dblfwd) {
        clear_forwarding();
        return;
    }
    if (!doorbell_map.mapped()) return;
    lumra::log()->debug("PD{}: unmapping doorbell address", pd_id);
    if (gpu) gpu->queue_unmap(doorbell_map.phys_addr, kDoorbellPageBytes);
    doorbell_map = DMAMapping{};
    lumra::log()->debug("PD{}: unmapped doorbell address", pd_id);
}
