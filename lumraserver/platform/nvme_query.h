// NVMe queries and commands through the Windows storage stack (protocol-specific property
// queries), on an open device or on a device path (UTF-8).
#pragma once

#include <cstdint>
#include <string>

#include "win_api.h"

// Limits of a controller as the drive admission reads them. This platform cannot probe them:
// the record comes back zeroed with kNvmeLimitsNotProbed as its queue length.
struct NVMeCtrlLimits {
    uint32_t reserved;
    uint32_t mdts;
    uint32_t lba_shift;
    uint32_t mpsmin;
    uint32_t queue_len;
    uint32_t padding;
};
static_assert(sizeof(NVMeCtrlLimits) == 24);
inline constexpr uint32_t kNvmeLimitsNotProbed = 0xDEADBEEF;

inline constexpr uint32_t kNvmeFeatureVolatileWriteCache = 6;

// Primitives on an open device; 0 or a negative code, one error line per failure.
int nvme_identify_ctrl(HANDLE device, uint8_t* out /* 4096 */);
int nvme_identify_ns(HANDLE device, uint32_t nsid, uint8_t* out /* 4096 */);
int nvme_get_smart_log(HANDLE device, uint8_t* out /* 512 */);
int nvme_get_feature(HANDLE device, uint32_t feature, uint32_t dword11, uint32_t& value);
int nvme_set_feature(HANDLE device, uint32_t feature, uint32_t value);
int nvme_dealloc(HANDLE device);

// Operations on a device path; a path that cannot be opened gives the negated system error.
int lumra_os_nvme_get_info(const std::string& path, std::string& nqn, std::string& model,
                           std::string& serial, std::string& firmware, uint64_t& size_bytes,
                           std::string& transport, NVMeCtrlLimits* limits = nullptr);
// namespace_bytes, when given, gets the size of namespace 1 as its identify reports it.
int lumra_os_nvme_get_caps(const std::string& path, uint64_t& caps,
                           uint64_t* namespace_bytes = nullptr);
int lumra_os_nvme_get_smart_log(const std::string& path, uint8_t* log /* 512 */);
int lumra_os_nvme_get_vwc(const std::string& path, bool& enabled);
int lumra_os_nvme_set_vwc(const std::string& path, bool enabled);
int lumra_os_nvme_dealloc(const std::string& path);
