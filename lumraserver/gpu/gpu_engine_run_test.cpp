// The run loop with the engine's own kernels: drives and a drive group prepared as the GPU
// thread prepares them, the device tables uploaded by gpu_init_resources, and gpu_run_kernels
// on a thread of its own serving a VD's disk, stopped by a kick and launched again, launched
// again after a grid failure as the GPU thread's next cycle does it, and holding the pages of a
// member command past its time-out until the drive's controller is disabled.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <lumrasim/miniport_device.h>
#include <unistd.h>

#include <algorithm>

#include "lumraserver/gpu/engine_run_loop_fixture.h"
#include "lumraserver/gpu/print_ring.h"

namespace lumra::vd_engine {
namespace {

TEST_F(EngineRunLoop, ServesAVdAndKeepsItsDataAcrossARelaunch) {
    prepare(kR5, 3, 2 * 512);
    if (HasFatalFailure()) return;
    run();
    EXPECT_NE(print_ring_address(), 0u);
    resume_io();
    make_vd(256);
    if (HasFatalFailure()) return;
    exercise(0, 256, 7);
    if (HasFatalFailure()) return;

    Bytes written(64 * 4096);
    for (size_t i = 0; i < written.size(); ++i) written[i] = uint8_t(i * 13 + i / 4096);
    ASSERT_EQ(lumra_os_disk_rw(vd_->devpath, written.data(), 32 * 4096, written.size(), false), 0);

    // A kick stops the kernels; the next cycle launches them again with nothing re-uploaded.
    EXPECT_EQ(stop(), GpuRunEnd::Stopped) << host_.log.text();
    EXPECT_EQ(print_ring_address(), 0u);
    EXPECT_EQ(ipc_->rebuilding_dg_id, -1);
    ipc_take_requested_version(ipc_);
    changed_.clear();
    run();
    resume_io();
    Bytes read(written.size());
    ASSERT_EQ(lumra_os_disk_rw(vd_->devpath, read.data(), 32 * 4096, read.size(), true), 0);
    EXPECT_TRUE(read == written);
    exercise(0, 256, 11);
    EXPECT_EQ(stop(), GpuRunEnd::Stopped);
    EXPECT_EQ(host_.log.text().find("no response over"), std::string::npos) << host_.log.text();
}

// A GPU with no room for a primary block (three multiprocessors or fewer) fails the run at the
// primary launch, and the engine's own prologues are not run on a geometry they would assert on:
// an assertion would keep the device for a report and leave the service unable to stop.
class EngineRunLoopSmallGpu : public EngineRunLoop {
  protected:
    EngineRunLoopSmallGpu() {
        gpu_edit_ = [](sim::cuda::GpuDescription& d) { d.multiprocessors = 3; };
    }
};

TEST_F(EngineRunLoopSmallGpu, FailsThePrimaryLaunchWithoutAnAssertion) {
    prepare(kR5, 3, 2 * 512);
    if (HasFatalFailure()) return;
    run();
    // Were the grids launched after all, this ends them.
    kick();
    thread_.join();
    EXPECT_EQ(end_, GpuRunEnd::NotLaunched);
    EXPECT_TRUE(host_.log.has("error Launch primary grid Error: invalid configuration argument"))
        << host_.log.text();
    EXPECT_EQ(ipc_load(ipc_->primary_block_nr), 0u);
    EXPECT_EQ(ipc_load(ipc_->gpu_asserted), 0u) << host_.log.text();
    EXPECT_EQ(host_.log.text().find("assertion failed"), std::string::npos) << host_.log.text();
    EXPECT_EQ(print_ring_address(), 0u);
}

// A grid failure while writes are in flight, some of them held on a member: the run ends, the
// next cycle resets the group and its members and launches again, and the driver posts again
// what the failed grids held. Every write completes once, with its data on the members and the
// parity of its rows right, and the driver saw no completion it did not expect.
TEST_F(EngineRunLoop, WritesInFlightAtAGridFailureCompleteOnceWithTheirData) {
    prepare(kR5, 3, 2 * 512);
    if (HasFatalFailure()) return;
    run();
    resume_io();
    constexpr uint64_t kBlocks = 256;
    make_vd(kBlocks);
    if (HasFatalFailure()) return;
    Bytes shadow(kBlocks * 4096, 0);
    ASSERT_EQ(lumra_os_disk_rw(vd_->devpath, shadow.data(), 0, shadow.size(), false), 0);

    // Member 0 answers the next writes 1.5 s late: the group commands are held in the grids.
    const int held = sim::faults::add({{"point", "nvme.io"},
                                       {"match", {{"controller", "nvme0"}, {"opcode", 1}}},
                                       {"action", {{"delay", 1500}}},
                                       {"count", 3}});
    Writers writers(vd_->devpath, shadow, 16, 12, cpu_nr_);
    ASSERT_TRUE(test::eventually([&] { return sim::faults::fired(held) >= 1; }))
        << "no member write is held";
    fail_the_grids();
    recover_after_grid_failure();
    if (HasFatalFailure()) return;
    EXPECT_NE(host_.log.text().find("GPU grid ended unexpectedly: primary "), std::string::npos)
        << host_.log.text();
    writers.join();
    for (size_t i = 0; i < writers.size(); ++i) EXPECT_EQ(writers.result(i), 0) << "writer " << i;
    sim::faults::remove(held);

    const sim::MiniportCounters c = sim::owned_miniport()->counters();
    EXPECT_EQ(c.gpu_protocol_errors, 0) << "a completion the driver did not expect";
    EXPECT_EQ(c.inflight_gpu, 0);
    EXPECT_EQ(c.held_gpu, 0);
    EXPECT_EQ(c.lost_gpu, 0);
    Bytes back(shadow.size());
    ASSERT_EQ(lumra_os_disk_rw(vd_->devpath, back.data(), 0, back.size(), true), 0);
    EXPECT_TRUE(back == shadow);
    EXPECT_EQ(stop(), GpuRunEnd::Stopped);
    check_backing(shadow, 0);
}

// A rebuild or an initialisation in the middle when the grids fail: the worker takes the
// position the stopped grids reached, and the relaunched pass goes on from there, writing no row
// before it again and leaving none out. What the pass restores was destroyed before it began:
// the whole replaced member, or every parity block.
struct PassCase {
    const char* name;
    bool rebuild;
};

class EngineRunLoopPass : public EngineRunLoop, public ::testing::WithParamInterface<PassCase> {
  protected:
    void junk(uint32_t member, uint64_t offset, size_t len) {
        Bytes b(len);
        for (size_t i = 0; i < len; ++i) b[i] = uint8_t(0xA5 ^ (i * 11));
        const int fd = ::open(
            host_.host_.path("disks/nvme" + std::to_string(member) + "n1.img").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, b.data(), len, off_t(offset)), ssize_t(len));
        ::close(fd);
    }
    // The worker's reading of the pass's progress; the position taken.
    uint64_t take_progress() {
        if (ipc_load(ipc_->rebuilding_dg_id) != 0) return 0;
        const uint64_t pos = ipc_load(ipc_->bg_pos);
        if (GetParam().rebuild)
            drives_[2]->update_rebuild_progress(pos);
        else
            group_->sync_pos = pos;
        return pos;
    }
    bool pass_at_or_after(uint64_t sectors) {
        return ipc_load(ipc_->rebuilding_dg_id) == 0 && ipc_load(ipc_->bg_pos) >= sectors;
    }
};

TEST_P(EngineRunLoopPass, GoesOnAfterAGridFailureWithoutRepeatingOrSkippingRows) {
    constexpr uint64_t kTotal = 2 * 2048;  // RAID5 of 3: 2048 rows, a block per member each
    constexpr uint64_t kRows = kTotal / 2;
    constexpr uint64_t kEnd = kRows * 8;  // member sectors
    prepare(kR5, 3, kTotal);
    if (HasFatalFailure()) return;
    run();
    resume_io();
    make_vd(kTotal - group_->used_blocks);
    if (HasFatalFailure()) return;
    Bytes shadow(vd_->block_num * 4096);
    for (size_t i = 0; i < shadow.size(); ++i) shadow[i] = uint8_t(i * 13 + i / 4096 + i / 65536);
    for (size_t at = 0; at < shadow.size(); at += 1 << 20) {
        const size_t len = std::min<size_t>(1 << 20, shadow.size() - at);
        ASSERT_EQ(lumra_os_disk_rw(vd_->devpath, shadow.data() + at, at, len, false), 0);
    }
    EXPECT_EQ(stop(), GpuRunEnd::Stopped);

    if (GetParam().rebuild) {
        junk(2, 0, kRows * 4096);
        drives_[2]->flags |= kPdfDegraded;
        drives_[2]->rebuild_pos = 0;
        drives_[2]->update_state(0);
        ASSERT_EQ(drives_[2]->state, uint32_t(kPdsRebuild));
    } else {
        for (uint64_t r = 0; r < kRows; ++r) junk(2 - uint32_t(r % 3), r * 4096, 4096);
        group_->flags |= luapi::DGF_INIT;
        group_->sync_pos = 0;
    }
    group_->rebuild_speed = luapi::RBS_LOW;  // one chunk at a time
    // The first rule that matches a command is the one that acts, and each acts on every
    // command it matches (a rule fires once unless told otherwise). The pass's writes in the
    // second half of the members take 1.5 s each until the failure has been seen, so that the
    // pass is still in the middle then however slowly this test gets to fail it.
    const int hold = sim::faults::add(
        {{"point", "nvme.io"},
         {"match", {{"controller", "nvme*"}, {"opcode", 1}, {"lba", {kEnd / 2, kEnd * 2}}}},
         {"action", {{"delay", 1500}}},
         {"count", 0}});
    // Member writes take 30 ms: the pass is in the middle for seconds.
    const int slow = sim::faults::add({{"point", "nvme.io"},
                                       {"match", {{"controller", "nvme*"}, {"opcode", 1}}},
                                       {"action", {{"delay", 30}}},
                                       {"count", 0}});
    {
        QueuePairChanges changes;
        uint32_t nrq = 65;
        reset_members(0, changes, nrq);
        if (HasFatalFailure()) return;
        ASSERT_EQ(group_->state, uint32_t(GetParam().rebuild ? luapi::DGS_RECOVERY
                                                             : luapi::DGS_INIT));
        ipc_take_requested_version(ipc_);
        changed_ = changes.take();
    }
    run();
    resume_io();
    ASSERT_TRUE(test::eventually([&] { return pass_at_or_after(kEnd / 4); })) << "no pass";
    take_progress();
    fail_the_grids();
    finish_failed_run();
    sim::faults::remove(hold);
    if (HasFatalFailure()) return;
    ASSERT_EQ(ipc_load(ipc_->rebuilding_dg_id), 0) << "the pass's position is left for the worker";
    const uint64_t reached = take_progress();
    ASSERT_GT(reached, kEnd / 4);
    ASSERT_LT(reached, kEnd) << "the pass ended before the failure";

    // Any member write before the position reached would be a row done again. The slowing rule
    // goes first: it matches every write and would act in the observer's place.
    sim::faults::remove(slow);
    const int repeated = sim::faults::add(
        {{"point", "nvme.io"},
         {"match", {{"controller", "nvme*"}, {"opcode", 1}, {"lba", {0, reached - 1}}}},
         {"action", {{"observe", true}}}});
    relaunch_after_failure();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(test::eventually([&] {
        return pass_at_or_after(kEnd) && ipc_load(ipc_->bg_end) == kEnd;
    })) << "the pass does not end: "
        << ipc_load(ipc_->bg_pos) << " of " << ipc_load(ipc_->bg_end);
    EXPECT_EQ(sim::faults::fired(repeated), 0u) << "rows before " << reached << " done again";
    sim::faults::remove(repeated);
    EXPECT_EQ(stop(), GpuRunEnd::Stopped);
    check_backing(shadow, 0);
}

INSTANTIATE_TEST_SUITE_P(Passes, EngineRunLoopPass,
                         ::testing::Values(PassCase{"Rebuild", true}, PassCase{"Init", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A member write that its drive never answers: at the time-out the member is given up and the
// write completes without it only once the run has disabled the drive's controller, since until
// then the drive may still move the write's data; a read of the same blocks is served from the
// others.
TEST_F(EngineRunLoop, AnUnansweredMemberCommandEndsOnlyAfterItsControllerIsDisabled) {
    prepare(kR5, 3, 2 * 512);
    if (HasFatalFailure()) return;
    run();
    resume_io();
    make_vd(64);
    if (HasFatalFailure()) return;
    const uint32_t inst = uint32_t(drives_[1]->instance);
    const int lost = sim::faults::add({{"point", "nvme.io"},
                                       {"match", {{"controller", "nvme1"}, {"opcode", 1}}},
                                       {"action", "never_complete"},
                                       {"count", 1}});
    Bytes data(8 * 4096);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 5 + i / 4096);
    std::atomic<int> result{-1000};
    std::thread writer([&] {
        Bytes copy = data;
        result = lumra_os_disk_rw(vd_->devpath, copy.data(), 0, copy.size(), false);
    });
    ASSERT_TRUE(test::eventually([&] { return sim::faults::fired(lost) == 1; }));
    EXPECT_EQ(released_.load(), 0u);
    // Past the member time-out.
    lumra::sim::clock::advance(std::chrono::seconds(31));
    ASSERT_TRUE(test::eventually([&] { return result.load() != -1000; }))
        << "the write never ended\n"
        << host_.log.text();
    writer.join();
    EXPECT_EQ(result.load(), 0) << "written without the member given up";
    EXPECT_EQ(released_.load(), 1u << inst) << "its controller was disabled first";
    EXPECT_EQ(ipc_->pd_state[inst], 6u) << "given up as missing";
    EXPECT_NE(host_.log.text().find("PDInst[" + std::to_string(inst) +
                                    "] did not answer a command within its time-out"),
              std::string::npos)
        << host_.log.text();
    Bytes back(data.size());
    ASSERT_EQ(lumra_os_disk_rw(vd_->devpath, back.data(), 0, back.size(), true), 0);
    EXPECT_TRUE(back == data);
    sim::faults::remove(lost);
    EXPECT_EQ(stop(), GpuRunEnd::Stopped);
}

}  // namespace
}  // namespace lumra::vd_engine
