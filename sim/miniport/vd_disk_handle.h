// The handle of a VD disk opened in the process that owns the miniport: raw sector I/O goes
// to the drive group's queues, and the disk control codes answer from the VD's identity.
#pragma once

#include <memory>

#include "lumrasim/device_object.h"

namespace lumra::sim {

class VdDisk;

class VdDiskHandle : public DeviceObject {
public:
    explicit VdDiskHandle(std::shared_ptr<VdDisk> disk);

    uint32_t ioctl(uint32_t code, const void* in, uint32_t in_len, void* out, uint32_t out_len,
                   uint32_t* bytes_returned) override;
    uint32_t read(uint64_t offset, void* buf, uint32_t len, uint32_t* done) override;
    uint32_t write(uint64_t offset, const void* buf, uint32_t len, uint32_t* done) override;
    uint32_t flush() override;
    uint64_t size_bytes() const override;

private:
    std::shared_ptr<VdDisk> disk_;
};

}  // namespace lumra::sim
