// The answers to the NVMe protocol-specific storage queries: Identify, the health log and
// features through IOCTL_STORAGE_QUERY_PROPERTY (property 49), Set Features through
// IOCTL_STORAGE_SET_PROPERTY and the whole-namespace trim through
// IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES. NVMe disks and controller adapters on the system
// driver, adapters of bound controllers and VD disks share them: each passes the NVMe model it
// stands for, and where a controller with live state answers (the miniport owner's bound
// controllers), the admin executor that reaches it.
#pragma once

#include <cstdint>
#include <functional>

#include "lumrasim/nvme_controller.h"
#include "lumrasim/nvme_model.h"

namespace lumra::sim {

// Runs one admin command (Identify, Get Log Page, Get/Set Features) on a live controller; the
// completion's status is the NVMe status field.
using NvmeAdminExecutor = std::function<NvmeCompletion(const NvmeCommand& cmd, uint8_t* data, uint32_t len)>;

// Deallocates a whole namespace of `model` (the trim of IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES);
// a Win32 error.
using NvmeNamespaceTrim = std::function<uint32_t(const NvmeModelNamespace& ns)>;

// `nsid_of_disk` is the namespace a disk handle stands for (0 on an adapter handle). Without a
// live executor the answers come from the model and the machine's volatile feature state,
// which is kept per model name.
uint32_t nvme_query_property(const NvmeModelDesc& model, uint32_t nsid_of_disk, const void* in, uint32_t in_len,
                             void* out, uint32_t out_len, uint32_t* bytes_returned,
                             const NvmeAdminExecutor& live = {});
uint32_t nvme_set_property(const NvmeModelDesc& model, const void* in, uint32_t in_len, void* out, uint32_t out_len,
                           uint32_t* bytes_returned, const NvmeAdminExecutor& live = {});
uint32_t nvme_manage_data_set(const NvmeModelDesc& model, uint32_t nsid, const NvmeNamespaceTrim& trim, const void* in,
                              uint32_t in_len, void* out, uint32_t out_len, uint32_t* bytes_returned);

// The system driver's trim of a namespace on its backing file: the holes are punched when
// DLFEAT says deallocated blocks read as zeros; otherwise the data stays as it is.
uint32_t nvme_punch_namespace(const NvmeModelDesc& model, const NvmeModelNamespace& ns);

// Lenient switch for the dataset-management Size field: the host once sent 0 there.
void set_dsm_size_zero_lenient(bool lenient);

}  // namespace lumra::sim
