// The life of a run on the SIMT executor: stop on a version change and queue positions that
// survive a relaunch, watchdog stamps and flags, members given up after a time-out or
// repeated errors, the assertion freeze with its print record, the idle rule of
// work_pending, and the statuses of commands the engine refuses.
#include <random>
#include <string>

#include "engine_fixture.h"

namespace lumra::engine_test {
namespace {

Bytes pattern(std::size_t bytes, std::uint8_t seed) {
    Bytes b(bytes);
    for (std::size_t i = 0; i < bytes; ++i) b[i] = std::uint8_t(seed + i * 13 + i / 4096);
    return b;
}

class EngineRun : public ::testing::Test {
  protected:
    void group(std::uint16_t mode, std::uint32_t n, std::uint64_t blocks, std::uint16_t state = 2) {
        drives_ = rig_->add_group(mode, n, blocks, 8192, state).drives;
        rig_->upload_queues();
    }

    lumra::sim::TempHost host_;
    std::unique_ptr<EngineRig> rig_ = std::make_unique<EngineRig>();
    std::vector<Drive*> drives_;
};

TEST_F(EngineRun, StopsOnAVersionChangeAndContinuesWhereItStoppedAfterARelaunch) {
    group(2, 2, 256);
    rig_->start();
    Bytes a = pattern(8192, 1);
    ASSERT_EQ(rig_->io(0, 0x01, 10, 2, a.data()), 0);
    rig_->stop();
    // The group queue's positions and the member queue's are back in nvme_qps.
    const NVMeQueuePair gq = rig_->device_qp(group_qp_index(0, 1));
    EXPECT_EQ(gq.sq_pos[0], 1u);
    EXPECT_EQ(gq.cq_pos[0], 1u);
    EXPECT_EQ(gq.cq_phase, 1u);
    std::uint32_t member_tail = 0;
    for (int qid = 1; qid <= EngineRig::kQids; ++qid)
        member_tail += rig_->device_qp(drive_qp_index(0, qid)).sq_pos[0];
    EXPECT_EQ(member_tail, 1u) << "one member command on one queue of member 0";
    EXPECT_EQ(drives_[0]->writes + drives_[1]->writes, 2u);

    // A command posted while the kernels are stopped waits in the group SQ and is served
    // once after the relaunch, from the positions the stop left.
    Bytes b = pattern(4096, 2);
    EngineRig::Posted p = rig_->post(0, 1, 0x01, 40, 1, b.data());
    rig_->start();
    std::uint16_t cid = 0;
    ASSERT_EQ(rig_->reap(0, 1, &cid), 0);
    EXPECT_EQ(cid, p.cid);
    EXPECT_EQ(rig_->last_sqhd(), 2u);
    EXPECT_EQ(rig_->last_sqid(), 1u);
    EXPECT_EQ(drives_[0]->writes + drives_[1]->writes, 4u);
    rig_->stop();
    EXPECT_EQ(std::memcmp(drives_[1]->media.data() + 40 * 4096, b.data(), 4096), 0);
    EXPECT_EQ(std::memcmp(drives_[0]->media.data() + 10 * 4096, a.data(), 8192), 0);
}

// Two primary blocks: the queue is served by a warp of each, which take turns under the
// queue's lock to fetch and to post. Every command is fetched once and answered once, and
// the positions the stop writes back are the ones both warps moved (under the thread
// sanitizer the case also checks that the lock orders the queue's fields between them).
TEST_F(EngineRun, AQueueServedByWarpsOfTwoBlocksAnswersEveryCommandOnce) {
    group(2, 2, 512);
    rig_->start(2);
    constexpr int kCommands = 96;
    std::vector<Bytes> data;
    std::vector<int> answered(kCommands, 0);
    std::vector<std::uint16_t> cids;
    for (int round = 0; round < 3; ++round) {
        rig_->reuse_pages();
        std::uint16_t first = 0;
        for (int i = 0; i < kCommands / 3; ++i) {
            const int c = round * (kCommands / 3) + i;
            data.push_back(pattern(4096, std::uint8_t(c)));
            const EngineRig::Posted p = rig_->post(0, 1, 0x01, std::uint64_t(c), 1, data[c].data());
            if (i == 0) first = p.cid;
        }
        for (int i = 0; i < kCommands / 3; ++i) {
            std::uint16_t cid = 0;
            ASSERT_EQ(rig_->reap(0, 1, &cid), 0);
            const int c = round * (kCommands / 3) + (cid - first);
            ASSERT_TRUE(cid >= first && cid - first < kCommands / 3) << "cid " << cid;
            ++answered[c];
        }
        EXPECT_FALSE(rig_->completion_waiting(0, 1)) << "an answer beyond the commands posted";
    }
    rig_->stop();
    for (int c = 0; c < kCommands; ++c) EXPECT_EQ(answered[c], 1) << "command " << c;
    const NVMeQueuePair gq = rig_->device_qp(group_qp_index(0, 1));
    EXPECT_EQ(gq.sq_pos[0], std::uint32_t(kCommands));
    EXPECT_EQ(gq.cq_pos[0], std::uint32_t(kCommands));
    for (int c = 0; c < kCommands; ++c)
        ASSERT_EQ(std::memcmp(drives_[0]->media.data() + c * 4096ull, data[c].data(), 4096), 0)
            << "block " << c;
}

TEST_F(EngineRun, EveryWarpZeroesItsStampAndFlagsItsBlock) {
    group(1, 1, 64);
    IPCPage* page = rig_->ipc();
    for (auto& s : page->primary_stamps) s = 1000;
    for (auto& s : page->secondary_stamps) s = 1000;
    rig_->start(2);
    EXPECT_TRUE(eventually([&] {
        for (int i = 0; i < 2 * kPrimaryWarpsPerBlock; ++i)
            if (load(&page->primary_stamps[i]) != 0) return false;
        for (auto& s : page->secondary_stamps)
            if (load(&s) != 0) return false;
        return true;
    }));
    EXPECT_EQ(load(&page->primary_stamps[2 * kPrimaryWarpsPerBlock]), 1000u)
        << "a block not launched";
    EXPECT_TRUE(eventually([&] { return load(&page->primary_block_flags[1]) == 1; }));
    EXPECT_EQ(load(&page->secondary_warp_flags[95]), 1);
    rig_->stop();
    EXPECT_EQ(page->primary_block_flags[0], 2);
    EXPECT_EQ(page->secondary_warp_flags[40], 2);
    EXPECT_EQ(page->gpu_asserted, 0u);
}

TEST_F(EngineRun, AMemberThatStopsAnsweringIsGivenUpAsMissingAfterTheTimeout) {
    group(4, 3, 2 * 128);
    rig_->start();
    Bytes data = pattern(4 * 4096, 3);
    drives_[2]->silent = true;
    EngineRig::Posted p = rig_->post(0, 1, 0x01, 2, 4, data.data());
    // Wait until the silent member has its command and the others have answered theirs,
    // then let the time-out pass on the sim clock.
    ASSERT_TRUE(EngineRig::wait_doorbell(*drives_[2]));
    ASSERT_TRUE(EngineRig::wait_answers_taken(*drives_[0]));
    ASSERT_TRUE(EngineRig::wait_answers_taken(*drives_[1]));
    lumra::sim::clock::advance(std::chrono::seconds(31));
    EXPECT_TRUE(eventually([&] { return load(&rig_->ipc()->pd_state[2]) == 6u; }));
    // The command's pages stay with it while the member may still answer, until the host has
    // disabled its controller.
    ASSERT_TRUE(eventually([&] { return load(&rig_->ipc()->held_insts) == 1u << 2; }));
    EXPECT_EQ(rig_->release_held(), 1u << 2);
    std::uint16_t cid = 0;
    ASSERT_EQ(rig_->reap(0, 1, &cid), 0) << "written degraded";
    EXPECT_EQ(cid, p.cid);
    EXPECT_EQ(load(&rig_->ipc()->pd_state[2]), 6u);
    EXPECT_EQ(load(&rig_->ipc()->pd_state[0]), 1u);
    // The host overwrites the word before it acted: the kernels store MISSING again.
    store(&rig_->ipc()->pd_state[2], 1u);
    EXPECT_TRUE(eventually([&] { return load(&rig_->ipc()->pd_state[2]) == 6u; }));
    Bytes back(4 * 4096);
    ASSERT_EQ(rig_->io(0, 0x02, 2, 4, back.data()), 0);
    EXPECT_EQ(back, data);
    rig_->stop();
}

// A member the host reports MISSING (pulled) with a write in flight: the write completes
// degraded at once, without the member time-out (the sim clock stands still).
TEST_F(EngineRun, AMemberTheHostReportsMissingIsGivenUpWithoutWaitingForTheTimeout) {
    group(4, 3, 2 * 128);
    lumra::sim::clock::set_manual(true);
    rig_->start();
    Bytes data = pattern(4 * 4096, 6);
    drives_[2]->silent = true;
    EngineRig::Posted p = rig_->post(0, 1, 0x01, 2, 4, data.data());
    ASSERT_TRUE(EngineRig::wait_doorbell(*drives_[2]));
    store(&rig_->ipc()->pd_state[2], std::uint32_t(6));
    lumra::sim::cuda::notify_device();
    std::uint16_t cid = 0;
    const int status = rig_->reap(0, 1, &cid, std::chrono::seconds(20));
    if (status < 0) {  // leaves it stoppable
        lumra::sim::clock::advance(std::chrono::seconds(31));
        eventually([&] { return load(&rig_->ipc()->held_insts) != 0; });
        rig_->release_held();
    }
    ASSERT_EQ(status, 0) << "written degraded without the time-out";
    EXPECT_EQ(cid, p.cid);
    EXPECT_EQ(load(&rig_->ipc()->pd_state[2]), 6u);
    Bytes back(4 * 4096);
    ASSERT_EQ(rig_->io(0, 0x02, 2, 4, back.data()), 0);
    EXPECT_EQ(back, data);
    rig_->stop();
}

TEST_F(EngineRun, ALostMemberOfRaid0FailsTheCommandAndStaysReported) {
    group(1, 2, 128);
    rig_->start();
    drives_[1]->silent = true;
    Bytes data = pattern(2 * 4096, 4);
    rig_->post(0, 1, 0x01, 0, 2, data.data());
    // Member 0's half of the write must be answered and taken before the clock passes the
    // time-out, or it times out too and member 0 is held as well.
    ASSERT_TRUE(EngineRig::wait_doorbell(*drives_[1]));
    ASSERT_TRUE(EngineRig::wait_answers_taken(*drives_[0]));
    lumra::sim::clock::advance(std::chrono::seconds(31));
    // Whatever is held is released, so that the run can stop when the check fails.
    EXPECT_TRUE(eventually([&] { return (load(&rig_->ipc()->held_insts) & 1u << 1) != 0; }));
    EXPECT_EQ(rig_->release_held(), 1u << 1) << "only the silent member is held";
    EXPECT_EQ(rig_->reap(0, 1), 0x0007);
    EXPECT_EQ(load(&rig_->ipc()->pd_state[1]), 1u)
        << "RAID0 keeps its member: nothing holds its data";
    drives_[1]->silent = false;
    rig_->stop();
}

// A member command given up at the time-out keeps its CID taken on its queue: far more commands
// on the same queue than the CID's per-warp counter has values never carry it again while its
// answer is outstanding, also in the next run, and the late answer, when it comes, completes
// none of them. Within the run that released its pages the drive (its controller disabled) is
// sent nothing more: its commands fail at once instead of waiting for their own time-outs.
TEST_F(EngineRun, TheCidOfATimedOutCommandIsNotUsedAgainBeforeItsLateAnswer) {
    group(1, 2, 128);  // RAID0: odd blocks on member 1, which nothing else holds
    rig_->start();
    drives_[1]->hold_next = 1;
    Bytes data = pattern(4096, 5);
    rig_->post(0, 1, 0x01, 1, 1, data.data());
    ASSERT_TRUE(eventually([&] { return drives_[1]->held_count == 1; }));
    // The time-out, then the host releases its pages (it disabled the controller; this drive
    // answers later all the same, so that a CID used again would show).
    lumra::sim::clock::advance(std::chrono::seconds(31));
    ASSERT_TRUE(eventually([&] { return load(&rig_->ipc()->held_insts) == 1u << 1; }));
    store(&rig_->ipc()->released_insts, 1u << 1);
    lumra::sim::cuda::notify_device();
    ASSERT_EQ(rig_->reap(0, 1), 0x0007);
    const std::uint64_t writes = drives_[1]->writes;
    {
        Bytes b = pattern(4096, 1);
        EXPECT_EQ(rig_->io(0, 0x01, 3, 1, b.data()), 0x0007) << "sent to a disabled controller";
        EXPECT_EQ(drives_[1]->writes, writes);
    }
    // The next run (the host clears the released mask before every run), on the same queue.
    rig_->stop();
    store(&rig_->ipc()->released_insts, 0u);
    rig_->start();
    for (int i = 0; i < 600; ++i) {
        Bytes b = pattern(4096, std::uint8_t(i));
        ASSERT_EQ(rig_->io(0, 0x01, 2 * std::uint64_t(i % 60) + 1, 1, b.data()), 0) << i;
    }
    EXPECT_EQ(drives_[1]->cids_reused, 0);
    drives_[1]->release_held = true;
    ASSERT_TRUE(eventually([&] { return drives_[1]->held_count == 0; }));
    for (int i = 0; i < 20; ++i) {
        Bytes b = pattern(4096, std::uint8_t(100 + i)), back(4096);
        ASSERT_EQ(rig_->io(0, 0x01, 2 * std::uint64_t(i) + 1, 1, b.data()), 0) << i;
        ASSERT_EQ(rig_->io(0, 0x02, 2 * std::uint64_t(i) + 1, 1, back.data()), 0) << i;
        EXPECT_EQ(back, b) << i;
    }
    EXPECT_EQ(load(&rig_->ipc()->pd_state[1]), 1u);
    rig_->stop();
}

// A member command given up at the time-out may still move data: the drive can answer it late.
// Its pages (here the driver's page of a group read) are not handed back before that answer, so
// the drive's late data never lands in a page that another request uses by then.
TEST_F(EngineRun, ThePagesOfATimedOutCommandAreNotReusedBeforeItsLateAnswer) {
    group(1, 2, 128);  // RAID0: odd blocks on member 1 (block 1 at member block 0, 3 at 1)
    rig_->start();
    const Bytes one = pattern(4096, 1);
    Bytes three = pattern(4096, 3);
    ASSERT_EQ(rig_->io(0, 0x01, 1, 1, Bytes(one).data()), 0);
    ASSERT_EQ(rig_->io(0, 0x01, 3, 1, three.data()), 0);
    drives_[1]->late_run = true;
    drives_[1]->hold_next = 1;
    rig_->reuse_pages();
    const EngineRig::Posted read = rig_->post(0, 1, 0x02, 1, 1, nullptr);
    ASSERT_TRUE(eventually([&] { return drives_[1]->held_count == 1; }));
    lumra::sim::clock::advance(std::chrono::seconds(31));
    std::uint16_t cid = 0;
    const int early = rig_->reap(0, 1, &cid, std::chrono::seconds(2));
    EXPECT_EQ(early, -1) << "the read completed while the drive may still write its page";
    if (early == -1) {
        drives_[1]->release_held = true;
        EXPECT_EQ(rig_->reap(0, 1, &cid), 0x0007) << "given up at the time-out";
        EXPECT_EQ(cid, read.cid);
        EXPECT_EQ(std::memcmp(read.pages[0], one.data(), 4096), 0) << "the late data is its own";
    } else {
        // The driver's page goes to the next request, and the drive answers just before it
        // runs that request's member command.
        drives_[1]->release_on_next = true;
    }
    // The next write reuses the read's page.
    Bytes fresh = pattern(4096, 9), back(4096);
    ASSERT_EQ(rig_->io(0, 0x01, 3, 1, fresh.data()), 0);
    EXPECT_EQ(drives_[1]->held_count, 0);
    ASSERT_EQ(rig_->io(0, 0x02, 3, 1, back.data()), 0);
    EXPECT_EQ(back, fresh) << "block 3 holds the data of another request";
    ASSERT_EQ(rig_->io(0, 0x02, 1, 1, back.data()), 0);
    EXPECT_EQ(back, one);
    rig_->stop();
}

// A drive that never answers keeps the pages of its command, however long it takes, until the
// host has disabled its controller (it may still write into them until then); then the command
// completes.
TEST_F(EngineRun, ThePagesOfACommandThatIsNeverAnsweredAreHeldUntilItsControllerIsDisabled) {
    group(2, 2, 128);  // RAID1
    rig_->start();
    const Bytes data = pattern(4096, 4);
    ASSERT_EQ(rig_->io(0, 0x01, 5, 1, Bytes(data).data()), 0);
    drives_[1]->silent = true;
    Bytes next = pattern(4096, 6);
    rig_->post(0, 1, 0x01, 5, 1, next.data());
    ASSERT_TRUE(EngineRig::wait_doorbell(*drives_[1]));
    ASSERT_TRUE(EngineRig::wait_answers_taken(*drives_[0], 2));
    lumra::sim::clock::advance(std::chrono::seconds(31));
    EXPECT_TRUE(eventually([&] { return load(&rig_->ipc()->pd_state[1]) == 6u; }))
        << "given up as missing at the time-out";
    EXPECT_TRUE(eventually([&] { return load(&rig_->ipc()->held_insts) == 1u << 1; }))
        << "the host is asked to disable the drive";
    for (int i = 0; i < 4; ++i) {
        lumra::sim::clock::advance(std::chrono::minutes(10));
        EXPECT_EQ(rig_->reap(0, 1, nullptr, std::chrono::milliseconds(500)), -1)
            << "its pages are held";
    }
    EXPECT_EQ(rig_->release_held(), 1u << 1);
    EXPECT_EQ(rig_->reap(0, 1), 0) << "written on the mirror that answers";
    Bytes back(4096);
    ASSERT_EQ(rig_->io(0, 0x02, 5, 1, back.data()), 0);
    EXPECT_EQ(back, next);
    EXPECT_EQ(std::memcmp(drives_[0]->media.data() + 5 * 4096, next.data(), 4096), 0);
    rig_->stop();
}

TEST_F(EngineRun, RepeatedErrorsGiveUpAMirrorAsFailedAndReadErrorsAreServedFromParity) {
    group(2, 2, 128);
    rig_->start();
    drives_[1]->fail_status = 0x0004;
    drives_[1]->fail_next = 2;
    Bytes data = pattern(4096, 5);
    ASSERT_EQ(rig_->io(0, 0x01, 7, 1, data.data()), 0);
    EXPECT_EQ(load(&rig_->ipc()->pd_state[1]), 3u);
    EXPECT_EQ(load(&rig_->ipc()->dma_err_cnt[1]), 2u);
    EXPECT_EQ(std::memcmp(drives_[0]->media.data() + 7 * 4096, data.data(), 4096), 0);
    rig_->stop();

    // RAID5: a media error on a data member is read around, and the member stays.
    rig_ = std::make_unique<EngineRig>();
    drives_.clear();
    group(4, 3, 2 * 64);
    rig_->start();
    Bytes row = pattern(2 * 4096, 6);
    ASSERT_EQ(rig_->io(0, 0x01, 0, 2, row.data()), 0);
    // Block 0 lies on member 0 (row 0: P on member 2).
    drives_[0]->fail_status = 0x0281;
    drives_[0]->fail_next = 2;
    Bytes back(4096);
    ASSERT_EQ(rig_->io(0, 0x02, 0, 1, back.data()), 0);
    EXPECT_EQ(std::memcmp(back.data(), row.data(), 4096), 0);
    EXPECT_EQ(load(&rig_->ipc()->pd_state[0]), 1u);
    rig_->stop();
}

TEST_F(EngineRun, AnImpossibleSlotAssertsAndEveryGridStopsWithItsRecord) {
    group(2, 2, 128);
    rig_->ipc()->active[0].mode = 9;
    rig_->start();
    EXPECT_TRUE(eventually([&] { return rig_->grids_done(); }))
        << "nobody waits for a version change";
    EXPECT_EQ(load(&rig_->ipc()->gpu_asserted), 1u);
    const std::uint8_t* rec = rig_->ring();
    std::uint16_t magic, f;
    std::memcpy(&magic, rec, 2);
    std::memcpy(&f, rec + 2, 2);
    ASSERT_EQ(magic, 0xC811);
    ASSERT_NE(f, 0);
    const std::string text(reinterpret_cast<const char*>(rec + 8 + f));
    EXPECT_NE(text.find("assertion failed"), std::string::npos) << text;
    EXPECT_NE(text.find("cannot run"), std::string::npos) << text;
    rig_->stop();
}

TEST_F(EngineRun, AnIdleEngineClearsWorkPendingAndStillServesWhatComesLater) {
    group(1, 1, 64);
    store(&rig_->ipc()->work_pending, std::uint64_t(1));
    rig_->start();
    lumra::sim::clock::advance(std::chrono::seconds(3));
    EXPECT_TRUE(eventually([&] { return load(&rig_->ipc()->work_pending) == 0; }));
    Bytes data = pattern(4096, 7);
    ASSERT_EQ(rig_->io(0, 0x01, 3, 1, data.data()), 0);
    EXPECT_EQ(load(&rig_->ipc()->work_pending), 1u) << "set by the driver, not cleared while busy";
    rig_->stop();
}

TEST_F(EngineRun, EveryIdleStretchAfterWorkClearsWorkPendingAgain) {
    group(1, 1, 64);
    store(&rig_->ipc()->work_pending, std::uint64_t(1));
    rig_->start();
    Bytes data = pattern(4096, 9);
    for (int stretch = 0; stretch < 3; ++stretch) {
        lumra::sim::clock::advance(std::chrono::seconds(3));
        ASSERT_TRUE(eventually([&] { return load(&rig_->ipc()->work_pending) == 0; }))
            << "idle stretch " << stretch;
        for (std::uint64_t lba = 0; lba < 4; ++lba)
            ASSERT_EQ(rig_->io(0, 0x01, lba, 1, data.data()), 0);
        EXPECT_EQ(load(&rig_->ipc()->work_pending), 1u);
    }
    rig_->stop();
}

TEST_F(EngineRun, CommandsTheGroupCannotTakeCompleteWithTheirStatus) {
    group(4, 3, 2 * 64);
    rig_->ipc()->active[0].flags = kSlotReadOnly;
    rig_->start();
    Bytes page(4096 * 2);
    EXPECT_EQ(rig_->io(0, 0x01, 0, 1, page.data()), 0x0020) << "read-only";
    EXPECT_EQ(rig_->io(0, 0x02, 127, 2, page.data()), 0x0080) << "beyond the end";
    EXPECT_EQ(rig_->io(0, 0x02, 126, 2, page.data()), 0);
    EXPECT_EQ(rig_->io(0, 0x7F, 0, 1, page.data()), 0x0001) << "unknown opcode";
    EXPECT_EQ(rig_->io(0, 0x00, 0, 1, page.data()), 0);
    EXPECT_EQ(drives_[0]->flushes + drives_[1]->flushes + drives_[2]->flushes, 3u);
    rig_->stop();
}

}  // namespace
}  // namespace lumra::engine_test
