// Control codes, error numbers and little-endian field access for the storage device models.
// The models encode and decode the Windows records by offset themselves, so a layout error in
// the declarations the service compiles against shows as a failing test.
#pragma once

#include "lumrasim/byte_order.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace lumra::sim::storage {

constexpr uint32_t ctl_code(uint32_t type, uint32_t function, uint32_t method, uint32_t access) {
    return (type << 16) | (access << 14) | (function << 2) | method;
}
// Access bits of a control code: 1 needs read access on the handle, 2 write access.
constexpr uint32_t required_access(uint32_t code) { return (code >> 14) & 3; }

inline constexpr uint32_t kQueryProperty = 0x2D1400;
inline constexpr uint32_t kSetProperty = 0x2D940C;
inline constexpr uint32_t kManageDataSetAttributes = 0x2D9404;
inline constexpr uint32_t kGetDeviceNumber = 0x2D1080;
inline constexpr uint32_t kReadCapacity = 0x2D5140;
inline constexpr uint32_t kDiskGetLengthInfo = 0x7405C;
inline constexpr uint32_t kDiskSetDiskAttributes = 0x7C0F4;
inline constexpr uint32_t kDiskDeleteDriveLayout = 0x7C100;
inline constexpr uint32_t kDiskSetCacheInformation = 0x7C0D8;
inline constexpr uint32_t kDiskGetCacheInformation = 0x740D4;
inline constexpr uint32_t kVolumeGetVolumeDiskExtents = 0x560000;
inline constexpr uint32_t kFsctlLockVolume = 0x90018;
inline constexpr uint32_t kFsctlUnlockVolume = 0x9001C;
inline constexpr uint32_t kFsctlDismountVolume = 0x90020;

static_assert(ctl_code(0x2D, 0x500, 0, 0) == kQueryProperty);
static_assert(ctl_code(0x2D, 0x503, 0, 2) == kSetProperty);
static_assert(ctl_code(0x2D, 0x501, 0, 2) == kManageDataSetAttributes);
static_assert(ctl_code(0x2D, 0x420, 0, 0) == kGetDeviceNumber);
static_assert(ctl_code(0x2D, 0x450, 0, 1) == kReadCapacity);
static_assert(ctl_code(7, 0x17, 0, 1) == kDiskGetLengthInfo);
static_assert(ctl_code(7, 0x3D, 0, 3) == kDiskSetDiskAttributes);
static_assert(ctl_code(7, 0x40, 0, 3) == kDiskDeleteDriveLayout);
static_assert(ctl_code(7, 0x36, 0, 3) == kDiskSetCacheInformation);
static_assert(ctl_code(7, 0x35, 0, 1) == kDiskGetCacheInformation);
static_assert(ctl_code(0x56, 0, 0, 0) == kVolumeGetVolumeDiskExtents);
static_assert(ctl_code(9, 6, 0, 0) == kFsctlLockVolume);
static_assert(ctl_code(9, 7, 0, 0) == kFsctlUnlockVolume);
static_assert(ctl_code(9, 8, 0, 0) == kFsctlDismountVolume);

// Win32 errors the models answer with.
inline constexpr uint32_t kOk = 0;
inline constexpr uint32_t kInvalidFunction = 1;
inline constexpr uint32_t kFileNotFound = 2;
inline constexpr uint32_t kAccessDenied = 5;
inline constexpr uint32_t kWriteProtect = 19;
inline constexpr uint32_t kNotReady = 21;
inline constexpr uint32_t kSectorNotFound = 27;
inline constexpr uint32_t kNotSupported = 50;
inline constexpr uint32_t kInvalidParameter = 87;
inline constexpr uint32_t kInsufficientBuffer = 122;
inline constexpr uint32_t kMoreData = 234;
inline constexpr uint32_t kIoDevice = 1117;
inline constexpr uint32_t kDeviceNotConnected = 1167;

inline constexpr uint32_t kGenericRead = 0x80000000u;
inline constexpr uint32_t kGenericWrite = 0x40000000u;

using le::load;
using le::store;

}  // namespace lumra::sim::storage
