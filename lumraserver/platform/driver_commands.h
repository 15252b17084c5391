// The storage service's commands to the kernel-mode miniport. Every wrapper takes the driver
// handle first, sends one command in the envelope and, when the driver refuses, logs one error
// line with the system error code and returns -5 (unless its comment says otherwise).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "driver_handle.h"
#include "driver_records.h"
#include "lumra_errno.h"

using LumraHandlePtr = std::shared_ptr<LumraHandle>;

// DMA pool description (kDmaPoolBytes) and preallocated memory table (kPreallocMemBytes),
// written as received into the caller's buffer.
int lumra_os_get_dma_pool(const LumraHandlePtr& kernel, void* pool);
int lumra_os_get_prealloc_mem(const LumraHandlePtr& kernel, void* table);

// The host address at which the driver mapped the physical range, or null.
void* lumra_os_map_address(const LumraHandlePtr& kernel, uint64_t phys_addr, uint64_t length);
void lumra_os_unmap_address(const LumraHandlePtr& kernel, uint64_t phys_addr, void* mapped,
                            uint64_t length);

// 0, -12 when the driver answers with a capacity of 0 (not logged), or -5.
int lumra_os_pci_nvme_query(const LumraHandlePtr& kernel, PciNvmeQueryRequest& request);
int lumra_os_pci_nvme_dealloc(const LumraHandlePtr& kernel, uint32_t instance);
int lumra_os_pci_nvme_reset(const LumraHandlePtr& kernel, uint32_t dg_id, uint32_t instance);
int lumra_os_pci_nvme_ctrler_disable(const LumraHandlePtr& kernel, uint32_t instance);

// The allocated id (0xFFFFFFFF, that is -1, if the driver answers without writing it) or -5.
int lumra_os_alloc_id(const LumraHandlePtr& kernel);
int lumra_os_free_id(const LumraHandlePtr& kernel, uint32_t id);

// Replaces the record's path by the device's PDO name, then sends it; the new instance is at
// offset 0 afterwards. The PDO lookup's -2 or -22 is passed through without sending anything.
int lumra_os_blk_create(const LumraHandlePtr& kernel, BlkCreateRequest& request);
int lumra_os_blk_destroy(const LumraHandlePtr& kernel, uint32_t instance);
int lumra_os_blk_reset(const LumraHandlePtr& kernel, uint32_t dg_id, uint32_t instance);
// Fills request.pdo_name from request.path: 0, -2 (the device cannot be opened) or -22.
int lumra_os_get_pdo_name(BlkCreateRequest& request);

int lumra_os_dg_create(const LumraHandlePtr& kernel, const DGCreateRequest& request);
int lumra_os_dg_destroy(const LumraHandlePtr& kernel, uint32_t dg_id);
int lumra_os_dg_reset(const LumraHandlePtr& kernel, uint32_t dg_id);
int lumra_os_dg_resume(const LumraHandlePtr& kernel, const DGResumeRequest& request);
int lumra_os_vd_create(const LumraHandlePtr& kernel, VDCreateRequest& request);
int lumra_os_vd_destroy(const LumraHandlePtr& kernel, uint32_t vd_kernel_index);
// Kernel index in the low half; bit 32 when the drive group is OPTIMAL or INIT.
int lumra_os_vd_resume(const LumraHandlePtr& kernel, uint64_t resume_word);

int lumra_os_dblfw_setup(const LumraHandlePtr& kernel, const DblfwSetupRequest& request);
int lumra_os_dblfw_clear(const LumraHandlePtr& kernel, uint32_t instance);

// The count (0 when the driver answers without writing it) or -5.
int lumra_os_get_cpu_nr(const LumraHandlePtr& kernel);
// On failure the text is left as it was.
int lumra_os_get_driver_version(const LumraHandlePtr& kernel, std::string& version);
int lumra_os_get_test_info(const LumraHandlePtr& kernel, TestInfo& info);

// At most 223 characters of the text go to the driver (no terminating zero at 223).
int lumra_os_forcekmem_set(const LumraHandlePtr& kernel, const std::string& nqn);
// At most 223 characters of the identifier, always zero-terminated, and the group id.
int lumra_os_set_pd_dg_id(const LumraHandlePtr& kernel, const std::string& identifier,
                          uint32_t dg_id);

// Read: the header alone goes out and length bytes come back into the request's buffer.
// Write: the header and length bytes of data go out. Any other type: the header alone.
int lumra_os_pci_internal_io(const LumraHandlePtr& kernel, const InternalIoRequest& request);

// Operations that other platforms provide and this one does not.
template <class... Args>
int lumra_os_not_supported(Args&&...) {
    return -lumra::kEOPNOTSUPP;
}
template <class... Args>
int lumra_os_stub_fail(Args&&...) {
    return -lumra::kEPERM;
}
