// What the kernels have in flight, kept where a diagnostic dump finds it: the RAID command pool
// (`raid_cmd_pool`, one entry per group command or background pass being served, with the
// member commands of its current step) and the parity-job pool (`pjob_pool`, one ParityJob per
// row of a RAID5/6 step whose parity or recovery work was waiting when the engine stopped on an
// assertion). The counter `raid_pool_used` holds the entries taken. Device code and host code
// both include this header; it holds data only.
//
// Each warp context (I/O warps, then the background pass) owns a fixed part of both pools: 64
// RAID command entries, taken in turn (a context serves one command at a time, so the next one
// is always free and the others keep the context's last commands for the reader), and 2048
// parity jobs, job s for row slot s of its step. Nothing is shared between warps but the
// counter. An entry is in flight while its word in `busy` is not zero, a job while its state is
// not zero. The warp's leader writes them with plain stores (the dump is read once the kernels
// have stopped): an entry from the command's fetch to just before its completion is posted,
// its member commands as they are submitted and answered, the jobs when the warp stops on an
// assertion, which leaves everything as it is. prologue_common frees whatever a run left.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumra {

inline constexpr uint32_t kPoolWarpContexts = 64;
inline constexpr uint32_t kRaidCmdsPerWarp = 64;
inline constexpr uint32_t kRaidCmdEntries = kPoolWarpContexts * kRaidCmdsPerWarp;  // 4096
inline constexpr uint32_t kParityJobsPerWarp = 2048;
inline constexpr uint32_t kParityJobs = kPoolWarpContexts * kParityJobsPerWarp;  // 131072
inline constexpr uint32_t kRaidCmdListed = 60;  // member commands listed per entry

// One member command of the step an entry's command runs (its slot i of the step, i < 60).
struct MemberCmdRecord {
    uint64_t sector;  // member 512-byte sector (Dataset Management: its range count)
    uint16_t cid;     // generation << 9 | slot
    uint8_t member;   // index in the group
    uint8_t inst;     // drive instance
    uint8_t opcode;   // NVMe opcode
    uint8_t state;    // kMemberCmd*
    uint8_t pages;    // 4 KiB pages
    uint8_t tries;    // submissions so far
};
static_assert(sizeof(MemberCmdRecord) == 16);

inline constexpr uint8_t kMemberCmdBuilt = 1;      // waits for room in its queue
inline constexpr uint8_t kMemberCmdSubmitted = 2;  // outstanding on the member
inline constexpr uint8_t kMemberCmdDone = 3;
inline constexpr uint8_t kMemberCmdFailed = 4;
inline constexpr uint8_t kMemberCmdTimedOut = 5;  // past the time-out, pages still held
inline constexpr uint8_t kMemberCmdAnsweredLate = 6;
inline constexpr uint8_t kMemberCmdNeverAnswered = 7;

inline constexpr uint8_t kRaidCmdGroup = 1;  // a group command from a group queue
inline constexpr uint8_t kRaidCmdPass = 2;   // the background pass

struct RaidCmd {
    uint32_t seq;    // the context's commands so far, this one included
    uint8_t kind;    // kRaidCmd*
    uint8_t opcode;  // group command: NVMe opcode; pass: its kind (1 rebuild ... 5 check)
    uint16_t dg;
    uint16_t qid;        // group queue 1-128 (pass: 0)
    uint16_t cid;        // the driver's command id (pass: 0)
    uint16_t warp;       // warp context
    uint16_t steps;      // steps of member commands started
    uint64_t slba;       // first group block (pass: first row)
    uint64_t start_ns;   // taken (GPU time)
    uint32_t blocks;     // group blocks (pass: rows)
    uint16_t step_cmds;  // member commands of the current step (the first 60 are listed)
    uint8_t step_gen;    // CID generation of the current step: records of others are stale
    uint8_t fua;
    uint32_t pad[6];
    MemberCmdRecord cmds[kRaidCmdListed];
};
static_assert(sizeof(RaidCmd) == 1024);
static_assert(offsetof(RaidCmd, cmds) == 64);

struct RaidCmdPool {
    uint32_t busy[kRaidCmdEntries];  // 0 free, else 1 + the warp context
    RaidCmd cmds[kRaidCmdEntries];   // entry e belongs to context e / 64
};
static_assert(sizeof(RaidCmdPool) == 4210688);

inline constexpr uint8_t kJobReads = 1;    // its reads are outstanding
inline constexpr uint8_t kJobCompute = 2;  // reads done, parity or recovery being computed
inline constexpr uint8_t kJobWrites = 3;   // computed, the row's writes outstanding

// The parity or recovery work of one row of a step.
struct ParityJob {
    uint8_t state;   // 0 free, kJob*
    uint8_t kind;    // the row's plan: 2 recovered read, 3 full write, 4 read-modify-write,
                     // 5 reconstruct-write, 6 recovery then reconstruct-write
    uint8_t k;       // data blocks per row
    uint8_t parity;  // 1 P, 2 P and Q
    uint8_t jl, jh;  // data indexes the command covers
    int8_t x, y;     // lost data indexes (-1 none)
    uint8_t pad[2];  // P lies on member (k + parity - 1) - row % (k + parity), Q on the next
    uint16_t dg;
    uint16_t warp;  // warp context
    uint16_t rcmd;  // its RAID command entry
    uint64_t row;
    uint64_t p_phys;       // the row's P page (and Q page after it)
    uint32_t seq;          // seq of its RAID command
    uint32_t slot;         // row slot of the step (the job's index in the context's part)
    uint8_t unused[1000];  // not written
};
static_assert(sizeof(ParityJob) == 1040);

struct ParityJobPoolHeader {
    uint32_t job_bytes;  // 1040
    uint32_t jobs;       // 131072
    uint32_t jobs_per_warp;
    uint32_t warps;      // contexts in use in the run
    uint32_t cmd_bytes;  // 1024
    uint32_t cmds_per_warp;
};
static_assert(sizeof(ParityJobPoolHeader) == 24);

struct ParityJobPool {
    ParityJobPoolHeader header;
    ParityJob jobs[kParityJobs];  // context c: [2048 c, 2048 c + 2048)
};
static_assert(sizeof(ParityJobPool) == 136314904);

// Where the pools lie in the diagnostic dump.
inline constexpr size_t kDumpUsedOffset = 0;
inline constexpr size_t kDumpRaidCmdPoolOffset = 8;
inline constexpr size_t kDumpPjobPoolOffset = 8 + sizeof(RaidCmdPool);

}  // namespace lumra
