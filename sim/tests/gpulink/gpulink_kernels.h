// Kernels that drive the simulated miniport's queues through the device view of its memory:
// one that submits NVMe commands to a drive queue and rings its doorbell, and a persistent
// one that stands in for the GPU side of the group-queue protocol.
#pragma once

#include <simt.h>

#include <cstdint>

namespace gpulink_test {

// One NVMe I/O queue pair of a drive as device code sees it, with the positions it
// continues from. Doorbell pointers are device addresses of the SQ tail and CQ head
// registers (BAR0 doorbells or the slot's forwarding page).
struct DriveQueue {
    std::uint32_t* sq;  // entries of 16 dwords
    std::uint32_t* cq;  // entries of 4 dwords
    std::uint32_t* sq_doorbell;
    std::uint32_t* cq_doorbell;
    std::uint32_t entries;
    std::uint32_t sq_tail;
    std::uint32_t cq_head;
    std::uint32_t phase;
};

// One command for drive_commands: opcode, LBA range and the physical page of the data.
struct DriveCommand {
    std::uint8_t opcode;
    std::uint16_t cid;
    std::uint64_t slba;
    std::uint32_t blocks;  // 512-byte LBAs, at most one page
    std::uint64_t prp1;
};

inline constexpr int kMaxCommands = 4;

// What drive_commands reports (device memory the host copies back).
struct DriveResult {
    std::uint32_t status[kMaxCommands];  // CQE dword 3 bits 31:17
    std::uint32_t cid[kMaxCommands];
    std::uint32_t sq_tail;
    std::uint32_t cq_head;
    std::uint32_t phase;
    std::uint32_t done;
};

inline constexpr int kGroupQueues = 4;
inline constexpr std::uint32_t kGroupEntries = 1024;

// The GPU side of one drive group with a single member drive: group queue q is served by
// block q - 1, which passes each command to the member's I/O queue q (group blocks of 4 KiB
// map to member LBAs of 512 bytes at eight times the block number).
struct GroupRun {
    std::uint32_t* group_sq[kGroupQueues];
    std::uint32_t* group_cq[kGroupQueues];
    std::uint32_t* group_doorbells;  // SQ tail of q at byte 8q, CQ head at 8q + 4
    DriveQueue drive[kGroupQueues];
    std::uint32_t* stop;             // non-zero ends the grid
    std::uint32_t* served;           // group commands answered, counted by the grid
};

}  // namespace gpulink_test

SIMT_DEVVAR_EXTERN(gpulink_test::DriveResult, gpulink_drive_result);

SIMT_KERNEL_DECL(drive_commands, gpulink_test::DriveQueue queue,
                 gpulink_test::DriveCommand first, gpulink_test::DriveCommand second,
                 std::uint32_t count);
SIMT_KERNEL_DECL(group_responder, gpulink_test::GroupRun run);
