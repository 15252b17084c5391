// The handle of a VD disk opened in the process that owns the miniport: raw sector I/O goes
// to the drive group's queues, and the disk control codes answer as any disk's do (shared
// with the disk model), from the VD's identity and its volatile disk state.
#pragma once

#include <memory>

#include "../devices/disk_device.h"

namespace lumra::sim {

class VdDisk;

class VdDiskHandle : public StorageDevice, private DiskMedia {
public:
    // `access` is the GENERIC_READ / GENERIC_WRITE the handle was opened with.
    VdDiskHandle(std::shared_ptr<VdDisk> disk, uint32_t access);

    uint32_t ioctl(uint32_t code, const void* in, uint32_t in_len, void* out, uint32_t out_len,
                   uint32_t* bytes_returned) override;
    uint32_t read(uint64_t offset, void* buf, uint32_t len, uint32_t* done) override;
    uint32_t write(uint64_t offset, const void* buf, uint32_t len, uint32_t* done) override;
    uint32_t flush() override;
    uint64_t size_bytes() const override;
    int numa_node() const override { return 0; }

private:
    int disk_number() override;
    uint32_t write_zeros(uint64_t offset, uint64_t length) override;
    uint32_t trim(const NvmeModelNamespace& ns) override;

    std::shared_ptr<VdDisk> disk_;
    const DiskProfile profile_;
    const uint32_t access_;
};

}  // namespace lumra::sim
