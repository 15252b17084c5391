/*
 * Puts a VD behind the handle interface that other disks have. Control codes go to the shared disk
 * code, which gets this object as the media it can zero, trim or ask for a disk number; reads and
 * writes pass that code's access check and then go to the VD. The handle shares ownership of the
 * VD, so a destroyed one is still a valid object and answers as not connected.
 */
#include "vd_disk_handle.h"

#include <vector>

#include "../devices/device_state.h"
#include "lumrasim/machine.h"
#include "lumrasim/miniport_device.h"
#include "lumrasim/vd_disk.h"
#include "miniport_host_model.h"

namespace lumra::sim {
namespace {
constexpr uint32_t kErrorDeviceNotConnected = 1167;
constexpr uint32_t kErrorIoDevice = 1117;

// Falls back to 0xFFFE when the machine has no miniport object or the object has no such key.
uint16_t vd_vid() {
    const nlohmann::json& mp = current_machine().miniport;
    return mp.is_object() ? mp.value("vd_vid", uint16_t(0xFFFE)) : uint16_t(0xFFFE);
}
}  // namespace

// The profile is built from the member because the parameter has been moved from by then, so disk_
// must stay declared before profile_.
VdDiskHandle::VdDiskHandle(std::shared_ptr<VdDisk> disk, uint32_t access)
    : disk_(std::move(disk)), profile_(vd_disk_profile(*disk_, vd_vid())), access_(access) {}

uint32_t VdDiskHandle::ioctl(uint32_t code, const void* in, uint32_t in_len, void* out, uint32_t out_len,
                             uint32_t* bytes_returned) {
    *bytes_returned = 0;
    if (disk_->destroyed()) return kErrorDeviceNotConnected;
    return disk_control(profile_, *this, access_, code, in, in_len, out, out_len, bytes_returned);
}

uint32_t VdDiskHandle::read(uint64_t offset, void* buf, uint32_t len, uint32_t* done) {
    *done = 0;
    if (disk_->destroyed()) return kErrorDeviceNotConnected;
    // The length goes in by address, so the read below uses whatever length the check leaves.
    if (uint32_t rc = disk_io_check(profile_, access_, offset, &len, false)) return rc;
    return disk_->read(offset, buf, len, done);
}

uint32_t VdDiskHandle::write(uint64_t offset, const void* buf, uint32_t len, uint32_t* done) {
    *done = 0;
    if (disk_->destroyed()) return kErrorDeviceNotConnected;
    if (uint32_t rc = disk_io_check(profile_, access_, offset, &len, true)) return rc;
    return disk_->write(offset, buf, len, done);
}

uint32_t VdDiskHandle::flush() {
    const uint32_t rc = disk_->flush();
    // Only flushes that succeeded are counted.
    if (rc == 0) device_state::count("disks", profile_.key, "flushes");
    return rc;
}

uint64_t VdDiskHandle::size_bytes() const { return disk_->length_bytes(); }

int VdDiskHandle::disk_number() { return disk_->disk_number; }

uint32_t VdDiskHandle::write_zeros(uint64_t offset, uint64_t length) {
    // Through the VD's own I/O path, so the members' data really change.
    const std::vector<uint8_t> zeros(length, 0);
    uint32_t done = 0;
    if (uint32_t rc = disk_->write(offset, zeros.data(), uint32_t(length), &done)) return rc;
    // A short write that reported no error still counts as a device error.
    return done == length ? 0 : kErrorIoDevice;
}

// Covers the namespace from offset 0. Its size must be a multiple of 4096 and fit the VD, or the
// request is refused.
uint32_t VdDiskHandle::trim(const NvmeModelNamespace& ns) { return disk_->deallocate(0, ns.bytes); }

std::shared_ptr<DeviceObject> open_vd_disk_object(const std::shared_ptr<VdDisk>& disk, uint32_t desired_access) {
    return std::make_shared<VdDiskHandle>(disk, desired_access);
}

}  // namespace lumra::sim
