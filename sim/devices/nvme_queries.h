// The system NVMe driver's answers to the protocol-specific storage queries: Identify,
// the health log and features through IOCTL_STORAGE_QUERY_PROPERTY (property 49), Set
// Features through IOCTL_STORAGE_SET_PROPERTY and the whole-namespace trim through
// IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES. Disks and controller adapters share them.
#pragma once

#include <cstdint>

#include "lumrasim/machine.h"

namespace lumra::sim {

// `nsid_of_disk` is the namespace a disk handle stands for (0 on an adapter handle).
uint32_t nvme_query_property(const NvmeControllerDesc& controller, uint32_t nsid_of_disk, const void* in,
                             uint32_t in_len, void* out, uint32_t out_len, uint32_t* bytes_returned);
uint32_t nvme_set_property(const NvmeControllerDesc& controller, const void* in, uint32_t in_len, void* out,
                           uint32_t out_len, uint32_t* bytes_returned);
uint32_t nvme_manage_data_set(const NvmeControllerDesc& controller, uint32_t nsid, const void* in, uint32_t in_len,
                              void* out, uint32_t out_len, uint32_t* bytes_returned);

// Lenient switch for the dataset-management Size field: the host once sent 0 there.
void set_dsm_size_zero_lenient(bool lenient);

}  // namespace lumra::sim
