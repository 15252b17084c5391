#include "vd_disk_handle.h"

#include <cstring>

#include "lumrasim/miniport_device.h"
#include "lumrasim/vd_disk.h"

namespace lumra::sim {
namespace {
constexpr uint32_t kErrorInvalidFunction = 1;
constexpr uint32_t kErrorInsufficientBuffer = 122;
}  // namespace

VdDiskHandle::VdDiskHandle(std::shared_ptr<VdDisk> disk) : disk_(std::move(disk)) {}

uint32_t VdDiskHandle::ioctl(uint32_t code, const void* in, uint32_t in_len, void* out,
                             uint32_t out_len, uint32_t* bytes_returned) {
    (void)in;
    (void)in_len;
    *bytes_returned = 0;
    switch (code) {
    case 0x7405C: {  // IOCTL_DISK_GET_LENGTH_INFO
        if (out_len < 8) return kErrorInsufficientBuffer;
        const uint64_t len = disk_->length_bytes();
        std::memcpy(out, &len, 8);
        *bytes_returned = 8;
        return 0;
    }
    case 0x2D1080: {  // IOCTL_STORAGE_GET_DEVICE_NUMBER
        if (out_len < 12) return kErrorInsufficientBuffer;
        const uint32_t v[3] = {7, uint32_t(disk_->disk_number), 0xFFFFFFFFu};
        std::memcpy(out, v, 12);
        *bytes_returned = 12;
        return 0;
    }
    default: return kErrorInvalidFunction;
    }
}

uint32_t VdDiskHandle::read(uint64_t offset, void* buf, uint32_t len, uint32_t* done) {
    return disk_->read(offset, buf, len, done);
}

uint32_t VdDiskHandle::write(uint64_t offset, const void* buf, uint32_t len, uint32_t* done) {
    return disk_->write(offset, buf, len, done);
}

uint32_t VdDiskHandle::flush() { return disk_->flush(); }

uint64_t VdDiskHandle::size_bytes() const { return disk_->length_bytes(); }

std::shared_ptr<DeviceObject> open_vd_disk_object(const std::shared_ptr<VdDisk>& disk) {
    return std::make_shared<VdDiskHandle>(disk);
}

}  // namespace lumra::sim
