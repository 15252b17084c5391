// What the storage service reads from NVMe Identify data (NVM Express layouts): the controller's
// qualified name with the NVMe default form, the namespace size and the capability
// bits. Pure functions over the 4096-byte structures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace lumra {

inline constexpr size_t kIdentifyBytes = 4096;
inline constexpr size_t kSmartLogBytes = 512;

// Capability bits of lumra_os_nvme_get_caps.
inline constexpr uint64_t kNvmeCapNamespaceManagement = 0x1;
inline constexpr uint64_t kNvmeCapDatasetManagement = 0x2;
inline constexpr uint64_t kNvmeCapDeallocReadsZero = 0x4;
inline constexpr uint64_t kNvmeCapWriteZeroes = 0x8;
inline constexpr uint64_t kNvmeCapCompare = 0x10;
inline constexpr uint64_t kNvmeCapVolatileWriteCache = 0x20;

struct NvmeControllerIdentity {
    std::string nqn;
    std::string model;     // 40 bytes as reported
    std::string serial;    // 20 bytes as reported
    std::string firmware;  // 8 bytes as reported
};

// Identify Controller data the service can use: a vendor id and at least one namespace.
bool identify_controller_usable(const uint8_t* identify);

// SUBNQN without trailing blanks; the default "nqn.2014.08.org.nvmexpress:" form when SUBNQN is
// empty or the controller reports no version.
NvmeControllerIdentity parse_identify_controller(const uint8_t* identify);

// NSZE times the block size of the LBA format FLBAS selects (an LBADS of 0 counts as 512 bytes);
// 0 when that does not fit in 64 bits.
uint64_t namespace_size_bytes(const uint8_t* identify_namespace);

uint64_t controller_capabilities(const uint8_t* identify);
uint64_t namespace_capabilities(const uint8_t* identify_namespace);

}  // namespace lumra
