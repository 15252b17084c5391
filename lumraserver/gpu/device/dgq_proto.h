// The drive-group queues between the kernel driver and the GPU kernels: the driver puts NVMe
// I/O commands for the group's virtual drives into SQ 1..cpu_nr of the group and rings the
// group's doorbell page; the kernels serve them and post standard completions.
//
// - SLBA and NLB count group blocks of 4 KiB; PRP1 is page aligned, so block i of a command
//   lies in its page i (PRP2 is the second page or, beyond two, a list page).
// - NSID is the driver's (group << 16 | virtual drive) + 1, informational.
// - Doorbell page: SQ tail of queue q at byte 8q (driver writes), CQ head at 8q + 4 (driver
//   writes; the kernels never overrun it).
// - Completion: dword 2 SQHD | SQID << 16, dword 3 CID | phase << 16 | status << 17.
// - After posting, the driver stores 1 into the IPC page's work_pending; the kernels store 0
//   when they go idle and look at every queue again afterwards.
#pragma once

#include <cstdint>

#include "simt.h"

namespace lumra::dev {

inline constexpr std::uint32_t kGroupQueueEntries = 1024;
inline constexpr std::uint32_t kGroupBlockBytes = 4096;
inline constexpr std::uint32_t kGroupMaxBlocks = 512;  // 2 MiB, the largest transfer

SIMT_DEV std::uint32_t group_sq_tail_offset(std::uint32_t qid) { return 8 * qid; }
SIMT_DEV std::uint32_t group_cq_head_offset(std::uint32_t qid) { return 8 * qid + 4; }

SIMT_DEV std::uint32_t ring_next(std::uint32_t pos, std::uint32_t entries) {
    return pos + 1 == entries ? 0 : pos + 1;
}
// Entries a producer at `tail` may still add before a consumer at `head` (one stays free).
SIMT_DEV std::uint32_t ring_room(std::uint32_t tail, std::uint32_t head, std::uint32_t entries) {
    return (head + entries - tail - 1) % entries;
}

}  // namespace lumra::dev
