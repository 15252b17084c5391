// The device models behind storage handles: a disk (a namespace on the system NVMe driver, a
// SCSI disk, the boot disk) on its sparse image, and the storage-port adapter of an NVMe
// controller. Each open gets its own object, which knows the access the handle was opened with.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "lumrasim/device_object.h"
#include "lumrasim/devtree.h"

namespace lumra::sim {

// What every storage handle can tell beyond I/O (GetNumaNodeNumberFromHandle).
class StorageDevice : public DeviceObject {
public:
    virtual int numa_node() const = 0;
};

// Opens the disk behind a present disk devnode of the machine; nullptr when the devnode is
// not a disk of the machine (a VD disk belongs to the miniport).
std::shared_ptr<StorageDevice> open_disk_device(const Devnode& node, uint32_t desired_access, uint32_t* error);
// The storage-port adapter of an NVMe controller (either driver).
std::shared_ptr<StorageDevice> open_nvme_adapter_device(const Devnode& node, uint32_t desired_access,
                                                        uint32_t* error);

// The answers of a disk's property queries, shared with the volume model which forwards them.
uint32_t disk_query_property(const Devnode& node, const void* in, uint32_t in_len, void* out, uint32_t out_len,
                             uint32_t* bytes_returned);
// Length in bytes of a machine disk (0 when unknown).
uint64_t disk_length_bytes(const Devnode& node);

}  // namespace lumra::sim
