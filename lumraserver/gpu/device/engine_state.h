// The state the kernels keep for one run: the launched groups as the prologue found them,
// the I/O warps' command tables and member queues, the row locks and the run's pool pages.
// Device memory of the kernels alone; gpu_queue.cu defines the variables.
#pragma once

#include <cstdint>

#include "ipc_layout.h"
#include "nvme_fmt.h"
#include "raid_map.h"
#include "simt.h"

namespace lumra::dev {

inline constexpr std::uint32_t kIoWarpsPerBlock = 10;
inline constexpr std::uint32_t kMaxIoWarps = kIoWarpsPerBlock * lumra::kMaxPrimaryBlocks;
// The background pass has a command context and a row-lock slot after the I/O warps'.
inline constexpr std::uint32_t kPassWarp = kMaxIoWarps;
inline constexpr std::uint32_t kWarpContexts = kMaxIoWarps + 1;
inline constexpr std::uint32_t kMaxMemberCmds = 256;  // member commands of one step
inline constexpr std::uint32_t kMaxCmdPages = 32;     // 128 KiB per member command
inline constexpr std::uint32_t kPrpSlotBytes = 256;   // 32 entries: one member command
inline constexpr std::uint32_t kPrpPagesPerWarp = kMaxMemberCmds * kPrpSlotBytes / 4096;
inline constexpr std::uint32_t kMaxBatchRows = 64;  // rows of a foreground step
inline constexpr std::uint32_t kMaxPassRows = 256;  // rows of a background pass step
// The background pass's part of the GPU pool, in I/O warp shares, and its most scratch pages.
inline constexpr std::uint32_t kPassShares = 4;
inline constexpr std::uint32_t kMaxPassScratch = 2048;
// Member commands of a warp given up at the time-out whose answers have not come (per warp).
inline constexpr std::uint32_t kMaxLostCmds = 32;
inline constexpr std::uint64_t kDefaultMemberTimeoutNs = 30ull * 1000 * 1000 * 1000;
inline constexpr std::uint64_t kStampIntervalNs = 100ull * 1000 * 1000;
inline constexpr std::uint64_t kIdleAfterNs = 2ull * 1000 * 1000 * 1000;

// Member states of a launch slot and the states the kernels report for members they give up.
inline constexpr std::uint8_t kPdOnline = 1;
inline constexpr std::uint8_t kPdFailed = 3;
inline constexpr std::uint8_t kPdRebuild = 5;
inline constexpr std::uint8_t kPdMissing = 6;

// Group states that change what the kernels do.
inline constexpr std::uint16_t kDgsInit = 7;
inline constexpr std::uint16_t kDgsResync = 8;
inline constexpr std::uint16_t kDgsRescue = 9;

struct MemberRun {
    std::uint8_t inst;
    std::uint8_t state;
    std::uint8_t lba_shift;
    std::uint8_t type_flags;
    std::uint32_t depth;        // entries of its queues (at most the buffers' 512)
    std::uint64_t rebuild_pos;  // member sectors rebuilt so far (REBUILD members)
};

struct GroupRun {
    Geometry geo;
    std::uint32_t launched;
    std::uint32_t read_only;
    std::uint32_t zero_init;
    std::uint32_t in_sync;     // INIT or RESYNC: rows from sync_pos on have no valid redundancy
    std::uint64_t sync_pos;    // member sectors
    std::uint32_t present;     // members that take I/O (ONLINE, REBUILD), less those given up
    std::uint32_t rebuilding;  // REBUILD members
    std::uint32_t online;      // ONLINE members at the start of the run
    std::uint32_t rescue;      // RESCUE: a read no other member serves comes from a REBUILD one
    MemberRun m[lumra::kMaxGroupMembers];
};

struct EngineRun {
    std::uint32_t cpu_nr;
    std::uint32_t io_warps;  // I/O warps that serve queues (each owns member qid 1 + w)
    std::uint32_t nrq_min;
    std::uint32_t primary_blocks;
    std::uint32_t ready;          // pool pages carved
    std::uint32_t scratch_pages;  // per I/O warp
    std::uint64_t zero_phys;      // a page of zeros (Write Zeroes)
    std::uint8_t* zero_gpu;
    std::uint64_t pool_phys;  // the kernels' part of the GPU pool
    std::uint8_t* pool_gpu;
    std::uint32_t pool_pages;
    // Row-lock tickets drawn in the run (64 bits: it never wraps back to a "free" 0).
    unsigned long long lock_ticket;
    std::uint32_t lock_waits;  // times an acquisition waited for an overlapping holder
    std::uint32_t cc_deferrals;  // check chunks whose repairs waited for the host's last take
    std::uint64_t member_timeout_ns;
    std::uint64_t last_activity_ns;
    std::uint32_t busy_warps;                    // I/O warps inside a group command
    std::uint32_t stop;                          // raised by the coordinator on a version change
    std::uint32_t given_up[lumra::kDriveSlots];  // 0, or the state reported for an instance
    std::uint32_t no_write_zeroes;               // instances that refused Write Zeroes this run
    std::uint32_t pass_scratch_pages;            // scratch pages of the background pass
    std::uint32_t host_missing;  // instances the host reported MISSING during the run
    std::uint32_t held;          // instances whose pages are held past a time-out in the run
};

// One member command of a step.
struct MemberCmd {
    std::uint64_t sector;  // Dataset Management: the ranges in its page
    std::uint64_t submit_ns;
    std::uint32_t first_page;  // index into the warp's page list
    std::uint16_t pages;
    std::uint16_t cid;
    std::uint16_t status;
    std::uint8_t member;
    std::uint8_t opcode;
    std::uint8_t state;  // kCmd*
    std::uint8_t tries;
    std::uint8_t fua;
    std::uint8_t stream;  // merge key beside the member (RAID10 halves)
};
inline constexpr std::uint8_t kCmdBuilt = 1;
inline constexpr std::uint8_t kCmdSubmitted = 2;
inline constexpr std::uint8_t kCmdDone = 3;
inline constexpr std::uint8_t kCmdFailed = 4;
inline constexpr std::uint8_t kCmdTimedOut = 5;       // past the time-out, its pages still held
inline constexpr std::uint8_t kCmdAnsweredLate = 6;   // answered after the time-out
inline constexpr std::uint8_t kCmdNeverAnswered = 7;  // pages handed back, CID kept

// A row of a RAID5/6 step: the command's part of it and how it is served.
struct RowPlan {
    std::uint64_t row;
    std::uint8_t jl, jh;  // data indexes the command covers
    std::uint8_t kind;    // kRow*
    std::int8_t x, y;     // lost data indexes to recover (-1 none)
    std::uint8_t rescue;  // read with the REBUILD members counted current (RESCUE)
    // The parity pages the step reads into the row's scratch pages (bit 0 P, bit 1 Q): what
    // the computation after the reads has, whatever the members' states meanwhile.
    std::uint8_t parity_in;
    // The row's scratch page i (data index i, P at k, Q at k + 1) is the warp's scratch page
    // `scratch` + i. A row written whole has only its P (and Q) pages, so that this lies up to
    // k pages before them.
    std::int16_t scratch;
};
inline constexpr std::uint8_t kParityInP = 1;
inline constexpr std::uint8_t kParityInQ = 2;
inline constexpr std::uint8_t kRowReadDirect = 1;
inline constexpr std::uint8_t kRowReadRecover = 2;
inline constexpr std::uint8_t kRowFullWrite = 3;
inline constexpr std::uint8_t kRowRmw = 4;
inline constexpr std::uint8_t kRowReconstructWrite = 5;
inline constexpr std::uint8_t kRowRecoverWrite = 6;
inline constexpr std::uint8_t kRowZeroes = 7;  // Write Zeroes of a whole row, parity included

// A group queue as the warps that serve it see it; positions go back to nvme_qps at the stop.
// With fewer queues than I/O warps several warps serve one queue: each takes the queue's lock
// to fetch an SQE and to post a CQE, and `inflight` keeps a CQ slot for every command fetched
// and not yet answered.
struct GroupQueueRun {
    std::uint32_t* sq;
    std::uint32_t* cq;
    std::uint32_t* tail_db;  // the driver's SQ tail
    std::uint32_t* head_db;  // the driver's CQ head
    std::uint32_t head;      // next SQ entry to fetch
    std::uint32_t tail_seen;
    std::uint32_t cq_tail;  // next CQ slot
    std::uint32_t cq_head_seen;
    std::uint32_t phase;  // phase to write next
    std::uint32_t valid;
    std::uint32_t lock;      // 1 while a warp fetches from or posts to the queue
    std::uint32_t inflight;  // commands fetched and not yet completed
};

// One NVMe queue pair of a member as its owning warp drives it.
struct MemberQueue {
    std::uint32_t* sq;
    std::uint32_t* cq;
    std::uint32_t* sq_db;
    std::uint32_t* cq_db;
    std::uint32_t depth;
    std::uint32_t sq_tail;
    std::uint32_t sq_head;
    std::uint32_t cq_head;
    std::uint32_t phase;
    std::uint32_t valid;
    std::uint32_t dirty_cq;  // head moved since the last doorbell
    std::uint32_t pad;
};

// A member command given up at the time-out: its CID stays taken on the warp's queue of that
// instance until its late answer comes.
struct LostCmd {
    std::uint16_t cid;
    std::uint8_t inst;
    std::uint8_t pad;
};

// Page work a warp's leader hands to all 32 lanes of its warp (warp_team.h).
struct TeamJob {
    std::uint32_t kind;  // kTeam*
    std::uint32_t dg;
    std::uint32_t s0;    // the scratch row of a check's job
    std::uint32_t rows;  // in job_rows
    std::uint64_t slba;  // of the group command (foreground rows)
    std::uint32_t pass_kind;
    std::int32_t x, y;  // lost data blocks of a check's row
    std::uint32_t flags;
    const std::uint8_t* a;  // the pages a compare looks at
    const std::uint8_t* b;
};

struct WarpCtx {
    MemberCmd cmds[kMaxMemberCmds];
    std::uint64_t page_refs[kMaxMemberCmds * kMaxCmdPages];  // command i: [32 i, 32 i + 32)
    std::uint64_t cmd_pages[512];        // data pages of the group command being served (phys)
    MemberQueue mq[lumra::kDriveSlots];  // by instance, queue id 1 + warp
    std::int16_t last_cmd[lumra::kMaxGroupMembers][2];
    std::uint32_t ncmds;
    std::uint32_t npage_refs;
    std::uint64_t scratch_phys;
    std::uint8_t* scratch_gpu;
    std::uint64_t prp_phys;
    std::uint8_t* prp_gpu;
    std::uint32_t generation;
    std::uint32_t round_robin;
    std::uint32_t excluded;      // members not to read from for the command being served
    std::uint32_t rescue_reads;  // REBUILD members count as current for the row being planned
    // The group command being served: kept here, not in registers, which the kernel's fullest
    // stretches need.
    Sqe sqe;
    // The command being served in the diagnostic pools (inflight_pools.h): 1 + its entry (0
    // none), and the warp's commands so far.
    std::uint32_t rcmd;
    std::uint32_t rcmd_seq;
    RowPlan rows[kMaxPassRows];
    std::uint16_t owned[lumra::kMaxDriveGroups * lumra::kGroupQueues];  // group queues served
    std::uint32_t nowned;
    std::uint32_t nlost;
    LostCmd lost[kMaxLostCmds];
    std::uint32_t lost_full;  // instances whose queue has more lost commands than the table holds
    std::uint32_t pad2;
    TeamJob job;  // written by the leader before it wakes the other lanes
    std::uint32_t job_failures;  // lanes whose share of the job failed
    std::uint32_t pad3;
    std::uint8_t job_rows[kMaxPassRows];  // scratch rows of the job, in order
#if defined(LUMRA_SIMT_CPU)
    std::uint16_t job_ends[kMaxPassRows];  // calls over the pages of the job's rows up to each
#endif
    static_assert(kMaxPassRows <= 256, "a scratch row fits job_rows");
#if defined(LUMRA_SIMT_CPU)
    std::uint64_t lane_words[32];  // page words each lane handled (see Lanes::words)
#endif
};

// The row range a warp holds in a group (bakery order by ticket; 0: no range held).
struct RowLockSlot {
    std::uint32_t choosing;
    std::uint32_t dg;
    unsigned long long ticket;
    std::uint64_t lo;
    std::uint64_t hi;
};

}  // namespace lumra::dev

SIMT_DEVVAR_EXTERN(lumra::dev::GroupRun[lumra::kMaxDriveGroups], g_groups);
SIMT_DEVVAR_EXTERN(lumra::dev::EngineRun, g_run);
SIMT_DEVVAR_EXTERN(lumra::dev::WarpCtx[lumra::dev::kWarpContexts], g_warps);
SIMT_DEVVAR_EXTERN(lumra::dev::RowLockSlot[lumra::dev::kWarpContexts], g_row_locks);
SIMT_DEVVAR_EXTERN(lumra::dev::GroupQueueRun[lumra::kMaxDriveGroups * lumra::kGroupQueues], g_gq);
SIMT_DEVVAR_EXTERN(uint32_t[256], glb_gf8log2_tbl);
SIMT_DEVVAR_EXTERN(uint32_t[512], glb_gf8pow2_tbl);
