// Byte layouts shared by the host, the kernel driver and the GPU kernels: the IPC page, the
// drive-group launch slots inside it, the NVMe queue-pair descriptors of the queue table and
// the driver's DMA pool description. All little-endian; the GPU side reads them through the
// GPU address of the same memory, so nothing here may depend on the compiler's padding.
// Device code and host code both include this header; it holds data only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumra {

// ---------------------------------------------------------------------------------------
// Counts that size the tables.
inline constexpr int kMaxDriveGroups = 4;        // group slots 0-3
inline constexpr int kGroupQueues = 128;         // queue ids 1-128 per group
inline constexpr int kDriveSlots = 32;           // drive slots (kernel instances) 0-31
inline constexpr int kDriveQueues = 65;          // queue ids 1-65 per drive
inline constexpr int kMaxGroupMembers = 32;

inline constexpr int kDriveQueueEntries = 512;   // 64-byte SQEs, 16-byte CQEs
inline constexpr int kGroupQueueEntries = 1024;
inline constexpr uint32_t kDriveSqBytes = 32 * 1024;
inline constexpr uint32_t kDriveCqBytes = 8 * 1024;
inline constexpr uint32_t kGroupSqBytes = 64 * 1024;
inline constexpr uint32_t kGroupCqBytes = 16 * 1024;
inline constexpr uint32_t kDoorbellPageBytes = 4096;
inline constexpr uint32_t kGroupDoorbellStride = 4;

// Queue-pair table: drive queues first, then the group queues.
inline constexpr int kQueuePairCount = kDriveSlots * kDriveQueues + kMaxDriveGroups * kGroupQueues;
inline constexpr int kFirstGroupQueuePair = kDriveSlots * kDriveQueues;  // 2080

constexpr int drive_qp_index(int slot, int qid) { return slot * kDriveQueues + qid - 1; }
constexpr int group_qp_index(int dg_id, int qid) {
    return kFirstGroupQueuePair + dg_id * kGroupQueues + qid - 1;
}

// Preallocated-memory record of the driver: indexes of its buffers.
inline constexpr int kPreallocCount = 5480;
inline constexpr int kPreallocIpcPage = 0;
inline constexpr int kPreallocGroupSq = 1;       // + dg_id * 128 + qid - 1
inline constexpr int kPreallocGroupCq = 513;
inline constexpr int kPreallocDriveSq = 1025;    // + slot * 65 + qid - 1
inline constexpr int kPreallocDriveCq = 3105;
inline constexpr int kPreallocDoorbells = 5185;  // 0-31 drive slots, 32-35 groups
inline constexpr int kPreallocUsed = 5221;

// ---------------------------------------------------------------------------------------
// One member of a launch slot.
struct DGMemberEntry {
    uint8_t instance;       // kernel instance, 0xFF for a member without one
    uint8_t state;          // PhysicalDriveState (1 online, 5 rebuild; others absent)
    uint8_t type_flags;     // pd_type | kMemberNeedsZeroFill | kMemberKmem
    uint8_t shift_qlen;     // lba_shift << 4 | (qlen & 0xF), qlen the log2 of the entries per queue
    uint32_t gpu_param;     // driver-defined, passed through
};
static_assert(sizeof(DGMemberEntry) == 8);

inline constexpr uint8_t kMemberNeedsZeroFill = 0x80;
inline constexpr uint8_t kMemberKmem = 0x40;
inline constexpr uint8_t kMemberNoInstance = 0xFF;

// What the GPU kernels run of one drive group.
struct DGLaunchSlot {
    uint16_t mode;          // DriveGroupMode
    uint16_t state;         // DriveGroupState
    uint8_t member_nr;      // 0: the slot is not launched
    uint8_t cc_policy;      // CCPolicy of a check running on the group, 0 none
    uint8_t flags;          // bit 0 read-only; the other bits belong to the GPU side
    uint8_t zero_init;
    uint8_t rebuild_speed;  // RebuildSpeed value; 16 while zero_init
    uint8_t gpu_private[7];
    uint64_t total_blocks;  // 4 KiB blocks
    uint64_t position;      // sync position or the check's current position (member sectors)
    DGMemberEntry members[kMaxGroupMembers];
};
static_assert(sizeof(DGLaunchSlot) == 288);
static_assert(offsetof(DGLaunchSlot, total_blocks) == 16);
static_assert(offsetof(DGLaunchSlot, position) == 24);
static_assert(offsetof(DGLaunchSlot, members) == 32);

inline constexpr uint8_t kSlotReadOnly = 0x01;

// ---------------------------------------------------------------------------------------
// The 4 KiB control page shared by the host, the driver and the GPU kernels. Packed to 4 so
// that the 64-bit fields fall where the page's layout puts them (several sit at offsets that
// are multiples of 8 only by accident of what precedes them).
//
// Its words between the host and the kernels (the kernels' accesses are at system scope; the
// host's go through ipc_load/ipc_store, acquire and release):
// - requested_version (host), running_version: the host stores a new version with release
//   after it staged the launch slots; the kernels acquire both on every look, so that a change
//   seen is a change whose slots are complete.
// - work_pending: the driver stores 1 (an exchange) after every posting to a group queue; the
//   coordinator stores 0 with release, then a seq_cst fence, then looks at the queues again
//   (and stores 1 if something waits): of a posting and the 0 one always sees the other.
// - active[] (slots): the host's, read relaxed by the kernels after they acquired the version.
// - pd_state[]: the host stores states with release; the kernels store FAILED or MISSING with
//   release and acquire the word before they act on it. Both only store (never
//   read-modify-write), and the coordinator stores a given-up state again where the host
//   overwrote it.
// - rebuild_pos[]: the host's, acquired by the kernels at the start of a pass.
// - bg_pos, bg_end, rebuild_members, rebuild_member_nr, rebuilding_dg_id: the pass
//   publication, a sequence the background pass writes (see publish_pass): rebuilding_dg_id
//   -1 with release, the rest relaxed between seq_cst fences, then rebuilding_dg_id with
//   release; bg_pos moves with release after the rows below it are written. The host acquires
//   rebuilding_dg_id, then the rest, and takes the position only if rebuilding_dg_id still
//   names the same group after it.
// - cc_events_pending, cc_list_dg_id: the findings' hand-over (see cc_publish).
// - primary_stamps[], secondary_stamps[]: a warp stores 0 with release to say it lives; the
//   host stores other values to see whether it does.
// - primary_block_flags[], secondary_warp_flags[]: stored with release by each block or warp
//   as it starts and ends; the host acquires them.
// - dma_err_cnt[]: a relaxed count the kernels add to; the host reads it as a statistic.
// - gpu_asserted: stored 1 with release after the assertion's print record; the host acquires
//   it, then reads the record.
// - held_insts (kernels, release), released_insts (host, release): each side acquires the
//   other's word; the kernels hand a held page back only after they acquired its bit.
#pragma pack(push, 4)
struct IPCPage {
    uint64_t work_pending;                          // 0
    DGLaunchSlot active[kMaxDriveGroups];           // 8
    DGLaunchSlot staged[kMaxDriveGroups];           // 1160
    uint64_t requested_version;                     // 2312
    uint64_t running_version;                       // 2320
    uint32_t pd_state[kDriveSlots];                 // 2328, by drive instance
    uint64_t rebuild_pos[kDriveSlots];              // 2456, by drive instance
    uint8_t rebuild_members[kDriveSlots];           // 2712, instances in the pass
    uint64_t bg_pos;                                // 2744, member sectors
    uint64_t bg_end;                                // 2752
    int16_t rebuilding_dg_id;                       // 2760, -1 none
    uint16_t cc_events_pending;                     // 2762, GPU sets, CC manager clears
    uint32_t rebuild_member_nr;                     // 2764
    uint32_t primary_stamps[48];                    // 2768, [block * 12 + warp]
    uint32_t secondary_stamps[96];                  // 2960, [block * 32 + warp]
    uint8_t primary_block_flags[4];                 // 3344
    uint8_t secondary_warp_flags[96];               // 3348
    uint32_t primary_block_nr;                      // 3444
    uint32_t dma_err_cnt[kDriveSlots];              // 3448, by drive instance
    uint32_t gpu_asserted;                          // 3576
    uint8_t diag_report_done;                       // 3580
    uint8_t gpu_private[3];                         // 3581
    // Member commands past their time-out keep their pages: the drive may still move their
    // data. The kernels set the bit of every instance that holds such pages; the host disables
    // that drive's controller (or finds it gone) and then sets its bit in the released mask,
    // after which the kernels hand the pages back. The host clears both before every run.
    uint32_t held_insts;                            // 3584, GPU sets
    uint32_t released_insts;                        // 3588, host sets
    int16_t cc_list_dg_id;                          // 3592, group of the listed findings, -1 none
    uint8_t gpu_private_tail[502];                  // 3594
};
#pragma pack(pop)
static_assert(sizeof(IPCPage) == 4096);
static_assert(offsetof(IPCPage, active) == 8);
static_assert(offsetof(IPCPage, staged) == 1160);
static_assert(offsetof(IPCPage, requested_version) == 2312);
static_assert(offsetof(IPCPage, running_version) == 2320);
static_assert(offsetof(IPCPage, pd_state) == 2328);
static_assert(offsetof(IPCPage, rebuild_pos) == 2456);
static_assert(offsetof(IPCPage, rebuild_members) == 2712);
static_assert(offsetof(IPCPage, bg_pos) == 2744);
static_assert(offsetof(IPCPage, bg_end) == 2752);
static_assert(offsetof(IPCPage, rebuilding_dg_id) == 2760);
static_assert(offsetof(IPCPage, cc_events_pending) == 2762);
static_assert(offsetof(IPCPage, rebuild_member_nr) == 2764);
static_assert(offsetof(IPCPage, primary_stamps) == 2768);
static_assert(offsetof(IPCPage, secondary_stamps) == 2960);
static_assert(offsetof(IPCPage, primary_block_flags) == 3344);
static_assert(offsetof(IPCPage, secondary_warp_flags) == 3348);
static_assert(offsetof(IPCPage, primary_block_nr) == 3444);
static_assert(offsetof(IPCPage, dma_err_cnt) == 3448);
static_assert(offsetof(IPCPage, gpu_asserted) == 3576);
static_assert(offsetof(IPCPage, diag_report_done) == 3580);
static_assert(offsetof(IPCPage, held_insts) == 3584);
static_assert(offsetof(IPCPage, released_insts) == 3588);
static_assert(offsetof(IPCPage, cc_list_dg_id) == 3592);

inline constexpr int kPrimaryWarpsPerBlock = 12;    // 384 threads
inline constexpr int kSecondaryWarpsPerBlock = 32;  // 1024 threads
inline constexpr int kMaxPrimaryBlocks = 4;
inline constexpr int kSecondaryBlocks = 3;

// ---------------------------------------------------------------------------------------
// One entry of the NVMe queue-pair table (host master copy and the GPU's nvme_qps). An entry
// never set up is all 0xFF.
struct NVMeQueuePair {
    uint64_t sq_phys;       // 0x00
    uint64_t sq_db_gpu;     // 0x08 tail doorbell
    uint64_t sq_db_host;    // 0x10
    uint32_t sq_pos[2];     // 0x18, 0 at set-up
    uint64_t cq_phys;       // 0x20
    uint64_t cq_db_gpu;     // 0x28 head doorbell
    uint64_t cq_db_host;    // 0x30
    uint32_t cq_pos[2];     // 0x38, 0 at set-up
    uint64_t sq_gpu;        // 0x40
    uint64_t sq_host;       // 0x48
    uint64_t cq_gpu;        // 0x50
    uint64_t cq_host;       // 0x58
    uint16_t qid;           // 0x60
    uint8_t gpu_private0;   // 0x62
    uint8_t cq_phase;       // 0x63, 1 at set-up: the phase expected first
    uint8_t gpu_private[28];  // 0x64
};
static_assert(sizeof(NVMeQueuePair) == 128);
static_assert(offsetof(NVMeQueuePair, cq_phys) == 0x20);
static_assert(offsetof(NVMeQueuePair, sq_gpu) == 0x40);
static_assert(offsetof(NVMeQueuePair, qid) == 0x60);
static_assert(offsetof(NVMeQueuePair, cq_phase) == 0x63);

// ---------------------------------------------------------------------------------------
// The driver's description of its DMA pools (command 0x900), uploaded unchanged to dma_pool.
struct LUMRA_DMA_Pool {
    uint32_t node_nr;               // 0x000, at most 128
    uint32_t kern_pages_outside;    // 0x004, kernel pool pages outside the node's page table
    uint32_t gpu_pages_outside;     // 0x008
    uint32_t kern_pgnr;             // 0x00C, kernel pool pages per node
    uint32_t gpu_pgnr;              // 0x010
    uint8_t reserved[16];           // 0x014
    uint8_t node_id[128];           // 0x024
    uint8_t pad[4];                 // 0x0A4
    uint64_t kern_pool[128];        // 0x0A8, physical, by node id
    uint64_t gpu_pool[128];         // 0x4A8
    uint64_t kern_ptbl[128];        // 0x8A8
    uint64_t gpu_ptbl[128];         // 0xCA8
};
static_assert(sizeof(LUMRA_DMA_Pool) == 4264);
static_assert(offsetof(LUMRA_DMA_Pool, node_id) == 0x24);
static_assert(offsetof(LUMRA_DMA_Pool, kern_pool) == 0xA8);
static_assert(offsetof(LUMRA_DMA_Pool, gpu_ptbl) == 0xCA8);

// Address-offset table (addr_offs): [node] GPU - phys of the kernel pool, [128 + node] host -
// phys of the kernel pool, [256 + node] and [384 + node] the same for the GPU pool; -1 unmapped.
inline constexpr int kAddrOffsCount = 512;

// Consistency-check policies of a slot and kinds of a cc_event_list entry (kind << 56 |
// position: group block for RAID 1/10, stripe row for RAID 5/6).
inline constexpr uint8_t kCcpNone = 0;
inline constexpr uint8_t kCcpStopOnError = 1;
inline constexpr uint8_t kCcpAutoFix = 2;
inline constexpr uint32_t kCceFoundInconsistent = 1;
inline constexpr uint32_t kCceForceResynced = 2;
inline constexpr uint32_t kCceRepaired = 3;
inline constexpr int kCcEventCapacity = 8192;

}  // namespace lumra
