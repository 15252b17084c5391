// NVMe completion status as the stand-in models it, and the one table that turns it into the
// Win32 error a disk request or an internal I/O of the miniport ends with.
#pragma once

#include <cstdint>

namespace lumra::sim {

// NVMe status field as SCT << 8 | SC (DNR and More are not modelled).
namespace nvme_status {
inline constexpr uint16_t kSuccess = 0x000;
inline constexpr uint16_t kInvalidOpcode = 0x001;
inline constexpr uint16_t kInvalidField = 0x002;
inline constexpr uint16_t kDataTransferError = 0x004;
inline constexpr uint16_t kInternalError = 0x006;
inline constexpr uint16_t kAbortedSqDeletion = 0x008;
inline constexpr uint16_t kInvalidNamespace = 0x00B;
inline constexpr uint16_t kPrpOffsetInvalid = 0x013;
inline constexpr uint16_t kLbaOutOfRange = 0x080;
inline constexpr uint16_t kCompletionQueueInvalid = 0x100;
inline constexpr uint16_t kInvalidQueueIdentifier = 0x101;
inline constexpr uint16_t kInvalidQueueSize = 0x102;
inline constexpr uint16_t kInvalidLogPage = 0x109;
inline constexpr uint16_t kInvalidQueueDeletion = 0x10C;
inline constexpr uint16_t kUnrecoveredReadError = 0x281;
inline constexpr uint16_t kCompareFailure = 0x285;
inline constexpr uint16_t kAccessDenied = 0x286;
}  // namespace nvme_status

// SCT << 8 | SC to Win32: success 0; write protected (SCT 0 SC 0x20) 19; LBA out of range
// (SCT 0 SC 0x80) 27; access denied, a locked range (SCT 2 SC 0x86) 5; any other media error
// (SCT 2) 23; everything else ERROR_IO_DEVICE 1117.
constexpr uint32_t nvme_status_to_win32(uint16_t status) {
    constexpr uint16_t kWriteProtected = 0x020;
    if (status == nvme_status::kSuccess) return 0;
    if (status == kWriteProtected) return 19;
    if (status == nvme_status::kLbaOutOfRange) return 27;
    if (status == nvme_status::kAccessDenied) return 5;
    if ((status >> 8) == 2) return 23;
    return 1117;
}

}  // namespace lumra::sim
