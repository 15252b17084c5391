/*
 * Turns requests of the service into control codes sent through the shared driver handle. Wrappers
 * for a single number or a pair pack it with send_u32 or send_pair; these and most record wrappers
 * go through send_logged, which reports failures, and send issues the ioctl. Mapping, unmapping
 * and the NVMe query call send directly because they log or answer in their own way. Nothing is
 * remembered between calls, so the order of creating, resuming and destroying is up to the caller.
 */
#include "driver_commands.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "driver_ioctl.h"
#include "logger.h"
#include "lumra_errno.h"

namespace {

// One command; on failure *err is the system error code. An empty handle fails like a closed
// one instead of being dereferenced.
bool send(const LumraHandlePtr& kernel, uint32_t code, const void* in, uint32_t in_len,
          void* out, uint32_t out_len, int32_t* err) {
    if (!kernel) {
        *err = ERROR_INVALID_HANDLE;
        return false;
    }
    // The ioctl helper reports success as nonzero; from here upwards it is a bool, and send_logged
    // turns it into 0 or -5.
    return lumra_os_ioctl(kernel->get(), code, in, in_len, out, out_len, err) != 0;
}

// The common form: 0 on success, otherwise the failure line and -5.
int send_logged(const LumraHandlePtr& kernel, uint32_t code, const void* in, uint32_t in_len,
                void* out, uint32_t out_len, const char* failure_line) {
    int32_t err = 0;
    if (send(kernel, code, in, in_len, out, out_len, &err)) return 0;
    // The failure line arrives as a parameter, so its format cannot be checked at compile time and
    // fmt::runtime is required. The text must hold one placeholder, for the error code.
    lumra::log()->error(fmt::runtime(failure_line), err);
    return -lumra::kEIO;
}

int send_u32(const LumraHandlePtr& kernel, uint32_t code, uint32_t value,
             const char* failure_line) {
    return send_logged(kernel, code, &value, sizeof value, nullptr, 0, failure_line);
}

int send_pair(const LumraHandlePtr& kernel, uint32_t code, uint32_t dg_id, uint32_t instance,
              const char* failure_line) {
    // The group id goes first and the instance second. Both are plain 32-bit numbers, so a swapped
    // pair would compile and address the wrong objects.
    const uint32_t pair[2] = {dg_id, instance};
    return send_logged(kernel, code, pair, sizeof pair, nullptr, 0, failure_line);
}

std::string text_of(const char* field, size_t size) {
    // Stops at the first zero or at the end of the field, so a field filled to its last byte
    // without a terminator is not overrun.
    return std::string(field, std::find(field, field + size, '\0'));
}

}  // namespace

// No length is passed in, so the caller's buffer must have room for kDmaPoolBytes.
int lumra_os_get_dma_pool(const LumraHandlePtr& kernel, void* pool) {
    return send_logged(kernel, IOCTL_GET_DMA_POOL, nullptr, 0, pool, kDmaPoolBytes,
                       "Failed to get DMA pool, error = {}");
}

int lumra_os_get_prealloc_mem(const LumraHandlePtr& kernel, void* table) {
    return send_logged(kernel, IOCTL_GET_PREALLOC_MEM, nullptr, 0, table, kPreallocMemBytes,
                       "Failed to get prealloc memory, error = {}");
}

void* lumra_os_map_address(const LumraHandlePtr& kernel, uint64_t phys_addr, uint64_t length) {
    // One record serves as input and output: the host address starts at 0 and is read back after
    // the driver has answered.
    MapAddrRequest request{phys_addr, 0, length};
    int32_t err = 0;
    if (!send(kernel, IOCTL_MAP_ADDR, &request, sizeof request, &request, sizeof request,
              &err)) {
        lumra::log()->error("Failed to map address, error = {}", err);
        return nullptr;
    }
    // If the driver succeeds but leaves the address at 0, the caller gets null without a log line.
    return reinterpret_cast<void*>(static_cast<uintptr_t>(request.host_addr));
}

void lumra_os_unmap_address(const LumraHandlePtr& kernel, uint64_t phys_addr, void* mapped,
                            uint64_t length) {
    // The mapped address and length travel with the physical address, so the caller must keep all
    // three from the mapping. A failure is only logged, and the caller does not learn of it.
    const MapAddrRequest request{phys_addr, reinterpret_cast<uintptr_t>(mapped), length};
    int32_t err = 0;
    if (!send(kernel, IOCTL_UNMAP_ADDR, &request, sizeof request, nullptr, 0, &err)) {
        lumra::log()->error("Failed to unmap address, error = {}", err);
    }
}

int lumra_os_pci_nvme_query(const LumraHandlePtr& kernel, PciNvmeQueryRequest& request) {
    int32_t err = 0;
    if (!send(kernel, IOCTL_PCI_NVME_QUERY, &request, sizeof request, &request, sizeof request,
              &err)) {
        lumra::log()->error("Failed to query pci-nvme {}, error = {}",
                            text_of(request.nqn, sizeof request.nqn), err);
        return -lumra::kEIO;
    }
    // The ioctl itself succeeded here, so on -12 the record may already hold the driver's answer.
    return request.capacity_sectors == 0 ? -lumra::kENOMEM : 0;
}

int lumra_os_pci_nvme_dealloc(const LumraHandlePtr& kernel, uint32_t instance) {
    return send_u32(kernel, IOCTL_PCI_NVME_DEALLOC, instance,
                    "IOCTL_PCI_NVME_DEALLOC with error {}");
}

int lumra_os_pci_nvme_reset(const LumraHandlePtr& kernel, uint32_t dg_id, uint32_t instance) {
    return send_pair(kernel, IOCTL_PCI_NVME_RESET, dg_id, instance,
                     "IOCTL_PCI_NVME_RESET with error {}");
}

int lumra_os_pci_nvme_ctrler_disable(const LumraHandlePtr& kernel, uint32_t instance) {
    return send_u32(kernel, IOCTL_PCI_NVME_CTRLER_DISABLE, instance,
                    "IOCTL_PCI_NVME_CTRLER_DISABLE with error {}");
}

int lumra_os_alloc_id(const LumraHandlePtr& kernel) {
    // Preset to all ones so that an answer that writes nothing turns into a negative result
    // instead of id 0.
    uint32_t id = 0xFFFFFFFFu;
    if (int rc = send_logged(kernel, IOCTL_ALLOC_ID, nullptr, 0, &id, sizeof id,
                             "Failed to alloc ID, error = {}");
        rc != 0) {
        return rc;
    }
    return static_cast<int32_t>(id);
}

int lumra_os_free_id(const LumraHandlePtr& kernel, uint32_t id) {
    return send_u32(kernel, IOCTL_FREE_ID, id, "Failed to free ID, error = {}");
}

int lumra_os_blk_destroy(const LumraHandlePtr& kernel, uint32_t instance) {
    return send_u32(kernel, IOCTL_BLK_DESTROY, instance, "IOCTL_BLK_DESTROY with error {}");
}

int lumra_os_blk_reset(const LumraHandlePtr& kernel, uint32_t dg_id, uint32_t instance) {
    return send_pair(kernel, IOCTL_BLK_RESET, dg_id, instance, "IOCTL_BLK_RESET with error {}");
}

int lumra_os_dg_create(const LumraHandlePtr& kernel, const DGCreateRequest& request) {
    return send_logged(kernel, IOCTL_DG_CREATE, &request, sizeof request, nullptr, 0,
                       "IOCTL_DG_CREATE with error {}");
}

int lumra_os_dg_destroy(const LumraHandlePtr& kernel, uint32_t dg_id) {
    return send_u32(kernel, IOCTL_DG_DESTROY, dg_id, "IOCTL_DG_DESTROY with error {}");
}

int lumra_os_dg_reset(const LumraHandlePtr& kernel, uint32_t dg_id) {
    return send_u32(kernel, IOCTL_DG_RESET, dg_id, "IOCTL_DG_RESET with error {}");
}

int lumra_os_dg_resume(const LumraHandlePtr& kernel, const DGResumeRequest& request) {
    return send_logged(kernel, IOCTL_DG_RESUME, &request, sizeof request, nullptr, 0,
                       "IOCTL_DG_RESUME with error {}");
}

// The driver's answer overwrites the request, so a caller that needs the values it sent must keep
// its own copy.
int lumra_os_vd_create(const LumraHandlePtr& kernel, VDCreateRequest& request) {
    return send_logged(kernel, IOCTL_VD_CREATE, &request, sizeof request, &request,
                       sizeof request, "IOCTL_VD_CREATE with error {}");
}

int lumra_os_vd_destroy(const LumraHandlePtr& kernel, uint32_t vd_kernel_index) {
    return send_u32(kernel, IOCTL_VD_DESTROY, vd_kernel_index, "IOCTL_VD_DESTROY with error {}");
}

// Kernel index 5 goes out as 0x100000005 when bit 32 is set and as 5 when it is not; the driver
// receives the whole 8-byte word.
int lumra_os_vd_resume(const LumraHandlePtr& kernel, uint64_t resume_word) {
    return send_logged(kernel, IOCTL_VD_RESUME, &resume_word, sizeof resume_word, nullptr, 0,
                       "IOCTL_VD_RESUME with error {}");
}

int lumra_os_dblfw_setup(const LumraHandlePtr& kernel, const DblfwSetupRequest& request) {
    return send_logged(kernel, IOCTL_DBLFW_SETUP, &request, sizeof request, nullptr, 0,
                       "IOCTL_DBLFW_SETUP with error {}");
}

int lumra_os_dblfw_clear(const LumraHandlePtr& kernel, uint32_t instance) {
    return send_u32(kernel, IOCTL_DBLFW_CLEAR, instance, "IOCTL_DBLFW_CLEAR with error {}");
}

int lumra_os_get_cpu_nr(const LumraHandlePtr& kernel) {
    uint32_t count = 0;
    if (int rc = send_logged(kernel, IOCTL_GET_CPU_NR, nullptr, 0, &count, sizeof count,
                             "Failed to get cpu nr, {}");
        rc != 0) {
        return rc;
    }
    return static_cast<int32_t>(count);
}

int lumra_os_get_driver_version(const LumraHandlePtr& kernel, std::string& version) {
    // Reads into a local buffer first, so the caller's text is replaced only after success.
    char buffer[64] = {};
    if (int rc = send_logged(kernel, IOCTL_GET_DRIVER_VERSION, nullptr, 0, buffer, sizeof buffer,
                             "IOCTL_GET_DRIVER_VERSION with error {}");
        rc != 0) {
        return rc;
    }
    version = text_of(buffer, sizeof buffer);
    return 0;
}

int lumra_os_get_test_info(const LumraHandlePtr& kernel, TestInfo& info) {
    return send_logged(kernel, IOCTL_GET_TEST_INFO, nullptr, 0, &info, sizeof info,
                       "IOCTL_GET_TEST_INFO with error {}");
}

int lumra_os_forcekmem_set(const LumraHandlePtr& kernel, const std::string& nqn) {
    // The whole zero-filled field is sent whatever the length of the text: 10 characters are
    // followed by 213 zeros, and 230 characters are cut to 223.
    char field[kMaxNqnChars] = {};
    std::memcpy(field, nqn.data(), std::min(nqn.size(), sizeof field));
    return send_logged(kernel, IOCTL_FORCEKMEM_SET, field, sizeof field, nullptr, 0,
                       "IOCTL_FORCEKMEM_SET with error {}");
}

int lumra_os_set_pd_dg_id(const LumraHandlePtr& kernel, const std::string& identifier,
                          uint32_t dg_id) {
    SetPdDgIdRequest request{};
    // The copy stops at kMaxNqnChars, and the zeroed record supplies the terminator behind it.
    std::memcpy(request.identifier, identifier.data(), std::min(identifier.size(), kMaxNqnChars));
    request.dg_id = dg_id;
    return send_logged(kernel, IOCTL_SET_PD_DG_ID, &request, sizeof request, nullptr, 0,
                       "IOCTL_SET_PD_DG_ID with error {}");
}

int lumra_os_pci_internal_io(const LumraHandlePtr& kernel, const InternalIoRequest& request) {
    const auto length = static_cast<uint32_t>(request.length);
    const bool is_write = request.type == kInternalIoWrite;
    const bool is_read = request.type == kInternalIoRead;

    // The data follows the header in one block. A write of 4096 bytes sends the header plus 4096
    // and expects nothing back; a read of 4096 sends the header and offers 4096 bytes for output.
    std::vector<uint8_t> payload(sizeof request + (is_write ? length : 0));
    std::memcpy(payload.data(), &request, sizeof request);
    // A write of length 0 skips the copy, since memcpy must not be given a null pointer even for
    // zero bytes.
    if (is_write && length != 0) {
        std::memcpy(payload.data() + sizeof request,
                    reinterpret_cast<const void*>(static_cast<uintptr_t>(request.buffer)), length);
    }
    // The buffer field carries the caller's address as an integer, so that memory must stay valid
    // for length bytes throughout the call. On a read the driver's answer lands there directly,
    // without a copy in between.
    void* out = is_read ? reinterpret_cast<void*>(static_cast<uintptr_t>(request.buffer)) : nullptr;
    return send_logged(kernel, IOCTL_PCI_INTERNAL_IO, payload.data(),
                       static_cast<uint32_t>(payload.size()), out, is_read ? length : 0,
                       "IOCTL_PCI_INTERNAL_IO with error {}");
}
