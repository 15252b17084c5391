// The device models behind storage handles: a disk (a namespace on the system NVMe driver, a
// SCSI disk, the boot disk) on its sparse image, and the storage-port adapter of an NVMe
// controller. Each open gets its own object, which knows the access the handle was opened with.
//
// The control codes every disk answers are shared with the miniport's VD disks: a disk is
// described by its DiskProfile and reaches its media through DiskMedia, so the descriptors,
// attributes, cache information and layout deletion work the same on either.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumrasim/device_object.h"
#include "lumrasim/devtree.h"
#include "lumrasim/machine.h"
#include "lumrasim/nvme_model.h"
#include "nvme_queries.h"

namespace lumra::sim {

// What every storage handle can tell beyond I/O (GetNumaNodeNumberFromHandle).
class StorageDevice : public DeviceObject {
public:
    virtual int numa_node() const = 0;
};

// A disk as its handle presents it.
struct DiskProfile {
    std::string key;  // its entry in the volatile disk state and in traces (the devnode's model)
    uint64_t bytes = 0;
    uint32_t sector_size = 512;
    // STORAGE_DEVICE_DESCRIPTOR
    std::string vendor, product, revision, serial;
    uint32_t bus_type = 10;  // NVMe 17, SAS 10, SATA 11, SCSI 1
    // STORAGE_DEVICE_ID_DESCRIPTOR, in this order
    std::vector<StorageIdentifierDesc> identifiers;
    int numa_node = 0;
    // The NVMe identity behind the protocol queries, and the namespace the disk stands for.
    std::optional<NvmeModelDesc> nvme;
    uint32_t nsid = 0;
};

// The media and the device-tree side of one open disk, as the shared control codes need them.
class DiskMedia {
public:
    virtual ~DiskMedia() = default;
    virtual int disk_number() = 0;
    // Zeros [offset, offset + length) on the media; a Win32 error.
    virtual uint32_t write_zeros(uint64_t offset, uint64_t length) = 0;
    // Deallocates a whole namespace (the protocol trim); a Win32 error.
    virtual uint32_t trim(const NvmeModelNamespace& ns) = 0;
};

// STORAGE_DEVICE_DESCRIPTOR: the 40-byte fixed part and its NUL-terminated strings.
std::vector<uint8_t> storage_device_descriptor(const DiskProfile& disk);
// STORAGE_DEVICE_ID_DESCRIPTOR with the profile's identifiers.
std::vector<uint8_t> storage_device_id_descriptor(const DiskProfile& disk);

// IOCTL_STORAGE_QUERY_PROPERTY on a disk: properties 0, 2 and (NVMe identities only) 49.
uint32_t disk_query_property(const DiskProfile& disk, const void* in, uint32_t in_len, void* out, uint32_t out_len,
                             uint32_t* bytes_returned);
// The control codes of a disk handle opened with `access`, from the disk's profile and its
// volatile state; ERROR_INVALID_FUNCTION for codes a disk does not answer.
uint32_t disk_control(const DiskProfile& disk, DiskMedia& media, uint32_t access, uint32_t code, const void* in,
                      uint32_t in_len, void* out, uint32_t out_len, uint32_t* bytes_returned);
// The rules of ReadFile / WriteFile on a disk handle: whole sectors, offline, read-only, write
// access, a start before the end. A transfer that crosses the end is cut to it in `len`.
uint32_t disk_io_check(const DiskProfile& disk, uint32_t access, uint64_t offset, uint32_t* len, bool writing);
// Forgets the volatile state of a disk that came into being anew (a new VD under an old name).
void disk_state_reset(const std::string& key);

// Opens the disk behind a present disk devnode of the machine; nullptr when the devnode is
// not a disk of the machine (a VD disk belongs to the miniport).
std::shared_ptr<StorageDevice> open_disk_device(const Devnode& node, uint32_t desired_access, uint32_t* error);
// The storage-port adapter of an NVMe controller (either driver).
std::shared_ptr<StorageDevice> open_nvme_adapter_device(const Devnode& node, uint32_t desired_access,
                                                        uint32_t* error);

// The admin executor of a controller bound to the product driver, while this process owns
// the miniport and the controller is attached to it; an empty function otherwise.
using BoundControllerLookup = std::function<NvmeAdminExecutor(const std::string& nqn)>;
// Registered once by the miniport's host side.
void set_bound_controller_lookup(BoundControllerLookup lookup);

// The answers of a disk's property queries, shared with the volume model which forwards them.
uint32_t disk_query_property(const Devnode& node, const void* in, uint32_t in_len, void* out, uint32_t out_len,
                             uint32_t* bytes_returned);
// Length in bytes of a machine disk (0 when unknown).
uint64_t disk_length_bytes(const Devnode& node);

}  // namespace lumra::sim
