// What the diagnostic dump shows of the engine's work: at an assertion during writes, the group
// commands the kernels were serving, the member commands of their steps (the ones a member had
// not answered still outstanding) and the parity jobs of their rows; and nothing in flight once
// the work is done, in a run, after a relaunch, and after the engine started over following
// the assertion.
#include <cuda_runtime.h>
#include <lumrasim/miniport_device.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "lumraserver/gpu/device/diag_pools.h"
#include "lumraserver/gpu/engine_assert_test_support.h"
#include "lumraserver/gpu/engine_run_loop_fixture.h"
#include "lumraserver/gpu/gpu_launch.h"
#include "lumraserver/gpu/print_ring.h"

namespace lumra::vd_engine {
namespace {

// The pools as a dump holds them: the entries and jobs in flight, and the entries of finished
// commands that their warps have not taken again.
struct Pools {
    uint32_t used = 0;
    std::map<uint32_t, RaidCmd> busy;  // by entry
    std::vector<RaidCmd> finished;
    std::vector<ParityJob> jobs;
    ParityJobPoolHeader header{};

    // The member commands of an entry's current step that are listed.
    static std::vector<MemberCmdRecord> step_of(const RaidCmd& c) {
        std::vector<MemberCmdRecord> v;
        for (uint32_t i = 0; i < std::min<uint32_t>(c.step_cmds, kRaidCmdListed); ++i)
            if ((c.cmds[i].cid >> 9) == c.step_gen && (c.cmds[i].cid & 0x1FF) == i)
                v.push_back(c.cmds[i]);
        return v;
    }
};

Pools decode(const std::vector<uint8_t>& dump) {
    Pools p;
    std::memcpy(&p.used, dump.data() + kDumpUsedOffset, 4);
    const uint8_t* cmds = dump.data() + kDumpRaidCmdPoolOffset;
    for (uint32_t e = 0; e < kRaidCmdEntries; ++e) {
        uint32_t busy;
        std::memcpy(&busy, cmds + 4 * e, 4);
        RaidCmd c;
        std::memcpy(&c, cmds + offsetof(RaidCmdPool, cmds) + sizeof(RaidCmd) * e, sizeof c);
        if (busy != 0) {
            EXPECT_EQ(busy, 1u + e / kRaidCmdsPerWarp) << "entry " << e;
            p.busy[e] = c;
        } else if (c.seq != 0) {
            p.finished.push_back(c);
        }
    }
    const uint8_t* jobs = dump.data() + kDumpPjobPoolOffset;
    std::memcpy(&p.header, jobs, sizeof p.header);
    for (uint32_t i = 0; i < kParityJobs; ++i) {
        const uint8_t* at = jobs + offsetof(ParityJobPool, jobs) + sizeof(ParityJob) * i;
        if (at[offsetof(ParityJob, state)] == 0) continue;
        ParityJob j;
        std::memcpy(&j, at, sizeof j);
        EXPECT_EQ(i, j.warp * kParityJobsPerWarp + j.slot) << "job " << i;
        p.jobs.push_back(j);
    }
    return p;
}

class EngineDiag : public EngineRunLoop {
  protected:
    // The dump as the report writer takes it.
    Pools dump() {
        std::vector<uint8_t> buffer(kDiagDumpBytes);
        EXPECT_EQ(gpu_copy_diag_dump(buffer.data()), 0) << host_.log.text();
        return decode(buffer);
    }
    void expect_nothing_in_flight(const char* when) {
        const Pools p = dump();
        EXPECT_EQ(p.used, 0u) << when;
        EXPECT_TRUE(p.busy.empty()) << when;
        EXPECT_TRUE(p.jobs.empty()) << when;
    }
    // The pools frozen by an assertion while `writers` one-row writes from VD block 0 on were
    // held on member 0 (ASSERTs return from here only: the test goes on to end the writes).
    void check_frozen(const Pools& p, int writers) {
        EXPECT_EQ(p.used, uint32_t(writers));
        ASSERT_EQ(p.busy.size(), size_t(writers));
        std::set<uint64_t> written;
        std::map<uint32_t, uint64_t> row_of_entry;
        for (const auto& [e, c] : p.busy) {
            EXPECT_EQ(c.kind, kRaidCmdGroup);
            EXPECT_EQ(c.opcode, 0x01);
            EXPECT_EQ(c.dg, 0);
            EXPECT_GE(c.qid, 1);
            EXPECT_LE(int(c.qid), cpu_nr_);
            EXPECT_EQ(c.blocks, 2u);
            EXPECT_EQ(uint32_t(c.warp), e / kRaidCmdsPerWarp);
            written.insert(c.slba);
            const uint64_t row = c.slba / 2;
            row_of_entry[e] = row;
            // A full row: no reads, its three writes in one step; member 0's outstanding.
            EXPECT_EQ(c.steps, 1);
            ASSERT_EQ(c.step_cmds, 3);
            const std::vector<MemberCmdRecord> cmds = Pools::step_of(c);
            ASSERT_EQ(cmds.size(), 3u) << "entry " << e;
            std::set<uint32_t> members;
            for (const MemberCmdRecord& m : cmds) {
                members.insert(m.member);
                EXPECT_EQ(m.opcode, 0x01);
                EXPECT_EQ(m.sector, row * 8);
                EXPECT_EQ(m.pages, 1);
                EXPECT_EQ(m.inst, uint32_t(drives_[m.member]->instance));
                if (m.member == 0)
                    EXPECT_EQ(m.state, kMemberCmdSubmitted) << "held by its member";
                else
                    EXPECT_TRUE(m.state == kMemberCmdSubmitted || m.state == kMemberCmdDone);
            }
            EXPECT_EQ(members, (std::set<uint32_t>{0, 1, 2}));
        }
        std::set<uint64_t> issued;
        for (int i = 0; i < writers; ++i) issued.insert(vd_offset_ + 2 * uint64_t(i));
        EXPECT_EQ(written, issued) << "the entries name the writes issued";
        // One job per row: parity computed from the new data, its writes outstanding.
        ASSERT_EQ(p.jobs.size(), size_t(writers));
        for (const ParityJob& j : p.jobs) {
            ASSERT_EQ(row_of_entry.count(j.rcmd), 1u) << "job of entry " << j.rcmd;
            EXPECT_EQ(j.row, row_of_entry[j.rcmd]);
            EXPECT_EQ(j.seq, p.busy.at(j.rcmd).seq);
            EXPECT_EQ(j.state, kJobWrites);
            EXPECT_EQ(j.kind, 3) << "full row";
            EXPECT_EQ(j.k, 2);
            EXPECT_EQ(j.parity, 1);
            EXPECT_EQ(j.jl, 0);
            EXPECT_EQ(j.jh, 1);
            EXPECT_EQ(j.slot, 0u);
        }
    }

    // What the service's start does before it runs the engine again.
    void clear_assertion() {
        ipc_store(ipc_->gpu_asserted, 0u);
        ipc_store(ipc_->diag_report_done, uint8_t(0));
    }
};

TEST_F(EngineDiag, AnAssertionDuringWritesLeavesTheCommandsInFlightAndFinishedOnesLeaveNone) {
    prepare(kR5, 3, 2 * 512);
    if (HasFatalFailure()) return;
    run();
    resume_io();
    constexpr uint64_t kBlocks = 64;
    make_vd(kBlocks);
    if (HasFatalFailure()) return;
    ASSERT_EQ(vd_offset_ % 2, 0u) << "VD blocks 2i and 2i + 1 make up a row";
    Bytes shadow(kBlocks * 4096, 0);
    ASSERT_EQ(lumra_os_disk_rw(vd_->devpath, shadow.data(), 0, shadow.size(), false), 0);

    // A write of half a row (the other block is read first): done, it is in the pool only as
    // a finished entry.
    for (size_t i = 0; i < 4096; ++i) shadow[40 * 4096 + i] = uint8_t(i * 3 + 1);
    ASSERT_EQ(lumra_os_disk_rw(vd_->devpath, shadow.data() + 40 * 4096, 40 * 4096, 4096, false), 0);
    {
        const Pools p = dump();
        EXPECT_EQ(p.used, 0u);
        EXPECT_TRUE(p.busy.empty());
        EXPECT_TRUE(p.jobs.empty());
        EXPECT_EQ(p.header.job_bytes, sizeof(ParityJob));
        EXPECT_EQ(p.header.jobs_per_warp, kParityJobsPerWarp);
        EXPECT_TRUE(std::any_of(p.finished.begin(), p.finished.end(), [&](const RaidCmd& c) {
            return c.kind == kRaidCmdGroup && c.opcode == 0x01 && c.slba == vd_offset_ + 40 &&
                   c.blocks == 1 && c.steps == 2;  // its reads, then its writes
        })) << "the write's entry stays behind, freed";
    }

    // Nothing is left behind by a run that stopped.
    EXPECT_EQ(stop(), GpuRunEnd::Stopped) << host_.log.text();
    expect_nothing_in_flight("after the stop");
    ipc_take_requested_version(ipc_);
    changed_.clear();
    run();
    resume_io();

    // Member 0's writes are held: four one-row writes wait for it when the assertion comes.
    // Every row has a block or the parity on each of the three members.
    constexpr int kWriters = 4;
    ASSERT_GE(cpu_nr_, kWriters) << "each writer posts on a group queue of its own";
    const int held = sim::faults::add({{"point", "nvme.io"},
                                       {"match", {{"controller", "nvme0"}, {"opcode", 1}}},
                                       {"action", {{"delay", 3600 * 1000}}},
                                       {"count", kWriters}});
    ASSERT_GT(held, 0);
    Writers writers(vd_->devpath, shadow, 2, kWriters, cpu_nr_);
    if (!test::eventually([&] { return sim::faults::fired(held) == uint64_t(kWriters); })) {
        ADD_FAILURE() << "held " << sim::faults::fired(held);
        sim::clock::advance(std::chrono::hours(2));  // the held answers come: the writers end
        return;
    }
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
    ASSERT_EQ(lumra_launch(raise_engine_assertion, 1, 1, 0, s), cudaSuccess);
    thread_.join();
    EXPECT_EQ(end_, GpuRunEnd::Asserted) << host_.log.text();
    // Every warp has stopped where it was; the pools are as they were then.
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    cudaStreamDestroy(s);
    check_frozen(dump(), kWriters);

    // The engine starts over as after a failure (the held writes posted again by the driver
    // once the group is reset): they complete, and nothing stays in the pools.
    sim::faults::remove(held);
    clear_assertion();
    relaunch_after_failure();
    if (HasFatalFailure()) return;
    writers.join();
    for (size_t i = 0; i < writers.size(); ++i) EXPECT_EQ(writers.result(i), 0) << "writer " << i;
    expect_nothing_in_flight("after the writes held at the assertion");
    const sim::MiniportCounters c = sim::owned_miniport()->counters();
    EXPECT_EQ(c.gpu_protocol_errors, 0) << "a completion the driver did not expect";
    Bytes back(shadow.size());
    ASSERT_EQ(lumra_os_disk_rw(vd_->devpath, back.data(), 0, back.size(), true), 0);
    EXPECT_TRUE(back == shadow);
    EXPECT_EQ(stop(), GpuRunEnd::Stopped);
    check_backing(shadow, 0);
}

}  // namespace
}  // namespace lumra::vd_engine
