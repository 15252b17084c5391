// Drive groups, virtual drives and the group-queue protocol, with a test thread standing in
// for the GPU kernels.
#include "lumrasim/clock.h"
#include "lumrasim/testing.h"
#include "lumrasim/trace.h"
#include "lumrasim/vd_disk.h"
#include "miniport_fixture.h"
#include "miniport_records.h"

namespace lumra::sim::testing {
namespace {

Bytes vd_record(uint32_t dg_id, uint32_t vd_id, uint64_t offset, uint64_t blocks,
                const std::string& nqn, uint32_t max_transfer_kib = 128) {
    Bytes b(392, 0);
    put<uint64_t>(b, 0x000, offset);
    put<uint64_t>(b, 0x008, blocks);
    put<uint32_t>(b, 0x010, dg_id);
    put<uint32_t>(b, 0x014, vd_id);
    put<uint32_t>(b, 0x018, 1);
    put<uint32_t>(b, 0x01C, max_transfer_kib);
    put<uint32_t>(b, 0x020, 1);
    std::memcpy(&b[0x044], nqn.data(), nqn.size());
    std::memcpy(&b[0x123], "SER0001", 7);
    std::memcpy(&b[0x14B], "VD0000000001", 12);
    std::memcpy(&b[0x15F], "1.0", 3);
    b[0x17F] = 5;
    return b;
}

Bytes u32(uint32_t v) {
    Bytes b(4, 0);
    put<uint32_t>(b, 0, v);
    return b;
}

Bytes u64(uint64_t v) {
    Bytes b(8, 0);
    put<uint64_t>(b, 0, v);
    return b;
}

class MiniportGroupTest : public MiniportTest {
  protected:
    void SetUp() override {
        MiniportTest::SetUp();
        mp_->set_vd_disk_hooks({[this](const std::shared_ptr<VdDisk>& d) {
                                    std::lock_guard lock(events_mu_);
                                    created_.push_back(d);
                                },
                                [this](const std::shared_ptr<VdDisk>& d) {
                                    std::lock_guard lock(events_mu_);
                                    destroyed_.push_back(d);
                                }});
        member_ = mp_->attach_controller(controller_desc("nvme0"), 0);
        ASSERT_GE(member_, 0);
    }
    uint32_t member() const { return uint32_t(member_) << 16 | 1; }

    int member_ = -1;
    std::vector<std::shared_ptr<VdDisk>> created_, destroyed_;
};

TEST_F(MiniportGroupTest, GroupAndVdRecordsAreChecked) {
    struct Case {
        const char* what;
        Bytes record;
        uint32_t error;
    } groups[] = {
        {"group id 4", dg_record(4, 1000, {member()}), 87},
        {"no members", dg_record(0, 1000, {}), 87},
        {"member instance 33", dg_record(0, 1000, {33u << 16}), 87},
        {"member without a slot", dg_record(0, 1000, {5u << 16}), 87},
        {"parity not matching RAID 5", [&] { Bytes b = dg_record(0, 1000, {member()}, 4); b[16] = 0; return b; }(), 87},
        {"reserved byte set", [&] { Bytes b = dg_record(0, 1000, {member()}); b[5] = 1; return b; }(), 87},
        {"no blocks", dg_record(0, 0, {member()}), 87},
        {"valid, member slot absent as 0xFFFF", dg_record(0, 1000, {member(), 0xFFFFu << 16}), 0},
        {"second create of group 0", dg_record(0, 1000, {member()}), 183},
    };
    for (const auto& c : groups) EXPECT_EQ(call(fn(0x90C), c.record).error, c.error) << c.what;
    ASSERT_EQ(call(fn(0x90C), dg_record(2, ~0ull, {member()})).error, 0u);

    const std::string nqn = "nqn.2024-01.com.lumra:vd0";
    struct VdCase {
        const char* what;
        Bytes record;
        uint32_t error;
    } vds[] = {
        {"unknown group", vd_record(1, 0, 0, 10, nqn), 87},
        {"vd id 8", vd_record(0, 8, 0, 10, nqn), 87},
        {"zero blocks", vd_record(0, 0, 0, 0, nqn), 87},
        {"beyond the group", vd_record(0, 0, 995, 10, nqn), 87},
        {"end wraps past 2^64", vd_record(0, 0, 2, ~0ull, nqn), 87},
        {"length in bytes past 2^64", vd_record(2, 0, 0, (1ull << 52) + 1, nqn), 87},
        {"max transfer not a multiple of 4", vd_record(0, 0, 0, 10, nqn, 6), 87},
        {"mdts out of range", [&] { Bytes b = vd_record(0, 0, 0, 10, nqn); b[0x17F] = 10; return b; }(), 87},
        {"mdts not of the max transfer", [&] { Bytes b = vd_record(0, 0, 0, 10, nqn, 512); return b; }(), 87},
        {"consistent not 0 or 1", [&] { Bytes b = vd_record(0, 0, 0, 10, nqn); b[0x018] = 2; return b; }(), 87},
        {"redundant not 0 or 1", [&] { Bytes b = vd_record(0, 0, 0, 10, nqn); b[0x180] = 2; return b; }(), 87},
        {"no-kmem not 0 or 1", [&] { Bytes b = vd_record(0, 0, 0, 10, nqn); b[0x182] = 0xFF; return b; }(), 87},
        {"empty nqn", vd_record(0, 0, 0, 10, ""), 87},
        {"valid", vd_record(0, 0, 100, 400, nqn), 0},
        {"same vd again", vd_record(0, 0, 600, 10, nqn), 183},
        {"overlapping range", vd_record(0, 1, 450, 100, nqn + "b"), 87},
        {"adjacent range", vd_record(0, 1, 500, 100, nqn + "b"), 0},
    };
    for (const auto& c : vds) {
        Reply r = call(fn(0x90E), c.record, 392);
        EXPECT_EQ(r.error, c.error) << c.what;
        if (r.error == 0) {
            EXPECT_EQ(r.out, c.record) << c.what;
        }
    }
    ASSERT_EQ(created_.size(), 2u);
    EXPECT_EQ(created_[0]->identity().wwid, nqn);
    EXPECT_EQ(created_[0]->identity().model, "SER0001");
    EXPECT_EQ(created_[0]->length_bytes(), 400u * 4096);
    // The identity its protocol queries answer with.
    const NvmeModelDesc vd = vd_nvme_model(*created_[0], 0xFFFE);
    const auto ctrl = nvme_identify_controller(vd);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&ctrl[24]), 7), "SER0001");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&ctrl[4]), 12), "VD0000000001");
    EXPECT_EQ(get<uint32_t>(Bytes(ctrl.begin(), ctrl.end()), 516), 1u);
    EXPECT_EQ(get<uint16_t>(Bytes(ctrl.begin(), ctrl.end()), 520), 0x0Cu);
    EXPECT_EQ(ctrl[525] & 1, 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(&ctrl[768]), nqn.c_str());
    const auto ns = nvme_identify_namespace(vd, 1);
    EXPECT_EQ(get<uint64_t>(Bytes(ns.begin(), ns.end()), 0), 400u);
    EXPECT_EQ(ns[130], 12);

    EXPECT_EQ(call(fn(0x90D), u32(0)).error, 170u);  // still has VDs
    EXPECT_EQ(call(fn(0x90F), u32(0 << 16 | 5)).error, 87u);
    EXPECT_EQ(call(fn(0x911), u64(1ull << 33)).error, 87u);
    EXPECT_EQ(call(fn(0x911), u64(1ull << 32 | 0)).error, 0u);
    EXPECT_EQ(call(fn(0x90F), u32(0)).error, 0u);
    EXPECT_EQ(call(fn(0x90F), u32(1)).error, 0u);
    ASSERT_EQ(destroyed_.size(), 2u);
    EXPECT_EQ(call(fn(0x90D), u32(0)).error, 0u);
    EXPECT_EQ(call(fn(0x90D), u32(0)).error, 87u);
}

class VdIoTest : public MiniportGroupTest {
  protected:
    void SetUp() override {
        MiniportGroupTest::SetUp();
        ASSERT_EQ(call(fn(0x90C), dg_record(0, 4096, {member()})).error, 0u);
        ASSERT_EQ(call(fn(0x90E), vd_record(0, 0, 2, 1024, "nqn.2024-01.com.lumra:vd0"), 392).error,
                  0u);
        disk_ = mp_->vd_disk(0);
        ASSERT_TRUE(disk_);
        gpu_ = std::make_unique<GpuResponder>(mp_->phys(), *mp_, 0, mp_->settings().cpu_nr);
        gpu_->start();
    }
    void TearDown() override {
        gpu_.reset();
        disk_.reset();
        MiniportGroupTest::TearDown();
    }
    uint32_t write_async_result_ = 0;
    std::shared_ptr<VdDisk> disk_;
    std::unique_ptr<GpuResponder> gpu_;
};

TEST_F(VdIoTest, DiskWriteBecomesOneGroupCommand) {
    ASSERT_EQ(call(fn(0x911), u64(1ull << 32)).error, 0u);
    Bytes data(16384);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i / 4096 + 1);
    uint32_t done = 0;
    ASSERT_EQ(disk_->write(0, data.data(), 16384, &done), 0u);
    EXPECT_EQ(done, 16384u);
    const auto seen = gpu_->seen();
    ASSERT_EQ(seen.size(), 1u);
    const auto& e = seen[0].dw;
    EXPECT_EQ(e[0] & 0xFF, 0x01u);
    EXPECT_EQ(e[1], 1u);                           // the VD's kernel index + 1
    EXPECT_EQ(e[10] | uint64_t(e[11]) << 32, 2u);  // block_offset + VD block
    EXPECT_EQ(e[12] & 0xFFFF, 3u);
    Bytes pool = call(fn(0x900), {}, 4264).out;
    const uint64_t kernel = get<uint64_t>(pool, 0xA8);
    const uint32_t pgnr = get<uint32_t>(pool, 0x0C), outside = get<uint32_t>(pool, 4);
    const uint64_t first = kernel + 4096ull * (pgnr - outside), end = kernel + 4096ull * pgnr;
    const uint64_t prp1 = e[6] | uint64_t(e[7]) << 32, prp2 = e[8] | uint64_t(e[9]) << 32;
    EXPECT_TRUE(prp1 >= first && prp1 < end && prp1 % 4096 == 0);
    EXPECT_TRUE(prp2 >= first && prp2 < end);
    EXPECT_EQ(gpu_->block(2)[0], 1);
    EXPECT_EQ(gpu_->block(5)[4095], 4);
    EXPECT_EQ(get<uint64_t>(Bytes(mp_->phys().host(mp_->prealloc_phys(0)),
                                  mp_->phys().host(mp_->prealloc_phys(0)) + 8),
                            0),
              1u);
    ASSERT_TRUE(wait_events(2));  // the bind event, then the idle check
    int idle_checks = 0;
    for (const auto& [code, text] : events())
        if (code == 4) {
            ++idle_checks;
            EXPECT_EQ(text, "");
        }
    EXPECT_EQ(idle_checks, 1);

    Bytes back(16384);
    ASSERT_EQ(disk_->read(0, back.data(), 16384, &done), 0u);
    EXPECT_EQ(back, data);
    EXPECT_EQ(mp_->counters().total_gpu, 2);
    EXPECT_EQ(mp_->counters().inflight_gpu, 0);
}

TEST_F(VdIoTest, LargeRequestsSplitAtWholeTransferUnits) {
    ASSERT_EQ(call(fn(0x911), u64(0)).error, 0u);
    // 128 KiB max transfer = 32 blocks; the VD starts at group block 2, so a 64 KiB write at
    // VD block 28 (group 30..46) splits at group block 32.
    Bytes data(65536, 0x42);
    ASSERT_EQ(disk_->write(28 * 4096, data.data(), 65536, nullptr), 0u);
    const auto seen = gpu_->seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].dw[10], 30u);
    EXPECT_EQ(seen[0].dw[12] & 0xFFFF, 1u);
    EXPECT_EQ(seen[1].dw[10], 32u);
    EXPECT_EQ(seen[1].dw[12] & 0xFFFF, 13u);
    EXPECT_EQ(disk_->write(1, data.data(), 4096, nullptr), 87u);
    EXPECT_EQ(disk_->write(1023 * 4096, data.data(), 8192, nullptr), 87u);
    // Ranges whose end wraps past 2^64 back into the disk are refused before anything is posted.
    EXPECT_EQ(disk_->write(~0ull - 4095, data.data(), 8192, nullptr), 87u);
    EXPECT_EQ(disk_->deallocate(4096, ~0ull - 4095), 87u);
    EXPECT_EQ(disk_->deallocate(1024 * 4096, 0), 0u);
    EXPECT_EQ(gpu_->seen().size(), 2u);
}

TEST_F(VdIoTest, GatesHoldRequestsAndResetRepostsThem) {
    Bytes data(4096, 0x77);
    // Before the first resume the VD holds its requests.
    std::atomic<uint32_t> result{0xFFFF};
    std::thread writer([&] { result = disk_->write(0, data.data(), 4096, nullptr); });
    ASSERT_TRUE(wait_held(1));
    EXPECT_TRUE(gpu_->seen().empty());
    EXPECT_EQ(result.load(), 0xFFFFu);
    EXPECT_EQ(mp_->counters().total_gpu, 0);
    ASSERT_EQ(call(fn(0x911), u64(0)).error, 0u);
    writer.join();
    EXPECT_EQ(result.load(), 0u);
    EXPECT_EQ(mp_->counters().held_gpu, 0);

    // A command the GPU has not answered at a group reset is posted again after the resume.
    gpu_->pause_answers(true);
    result = 0xFFFF;
    std::thread second([&] { result = disk_->write(4096, data.data(), 4096, nullptr); });
    ASSERT_TRUE(eventually([&] { return gpu_->seen().size() >= 2; }));
    ASSERT_EQ(gpu_->seen().size(), 2u);
    gpu_->relaunch([&] { ASSERT_EQ(call(fn(0x915), u32(0)).error, 0u); });
    gpu_->pause_answers(false);
    // Back on the held list, not posted again before the group resumes.
    ASSERT_TRUE(wait_held(1));
    EXPECT_EQ(result.load(), 0xFFFFu);
    EXPECT_EQ(mp_->counters().inflight_gpu, 0);
    EXPECT_EQ(gpu_->seen().size(), 2u);
    Bytes resume(140, 0);
    put<uint32_t>(resume, 4, 1);
    put<uint32_t>(resume, 12, member());
    ASSERT_EQ(call(fn(0x921), resume).error, 0u);
    second.join();
    EXPECT_EQ(result.load(), 0u);
    const auto seen = gpu_->seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].dw[10], 3u);
    EXPECT_EQ(gpu_->block(3)[0], 0x77);

    // A read-only resume fails writes at once, without posting; reads still go.
    put<uint32_t>(resume, 8, 1);
    gpu_->relaunch([&] { ASSERT_EQ(call(fn(0x915), u32(0)).error, 0u); });
    ASSERT_EQ(call(fn(0x921), resume).error, 0u);
    EXPECT_EQ(disk_->write(0, data.data(), 4096, nullptr), 19u);
    EXPECT_EQ(disk_->deallocate(0, 4096), 19u);
    EXPECT_EQ(gpu_->seen().size(), 3u);
    Bytes back(4096);
    EXPECT_EQ(disk_->read(0, back.data(), 4096, nullptr), 0u);
    EXPECT_EQ(back[0], 0x77);
}

// The pieces of one request are answered apart: the one answered before a group reset stays
// done, the one outstanding goes back to the held list and alone is posted again, and the
// request completes once both are answered.
TEST_F(VdIoTest, PieceAnsweredBeforeAResetIsNotPostedAgain) {
    ASSERT_EQ(call(fn(0x911), u64(0)).error, 0u);
    Bytes data(65536);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i / 4096 + 1);
    gpu_->pause_answers(true);
    std::atomic<uint32_t> result{0xFFFF};
    // VD block 28 is group block 30: pieces 30..31 and 32..45.
    std::thread writer([&] { result = disk_->write(28 * 4096, data.data(), 65536, nullptr); });
    ASSERT_TRUE(eventually([&] { return gpu_->seen().size() >= 2; }));
    gpu_->release(1);
    ASSERT_TRUE(eventually([&] { return mp_->counters().inflight_gpu == 1; }));
    EXPECT_EQ(result.load(), 0xFFFFu);
    gpu_->relaunch([&] { ASSERT_EQ(call(fn(0x915), u32(0)).error, 0u); });
    gpu_->pause_answers(false);
    ASSERT_TRUE(wait_held(1));
    EXPECT_EQ(result.load(), 0xFFFFu);
    Bytes resume(140, 0);
    put<uint32_t>(resume, 4, 1);
    put<uint32_t>(resume, 12, member());
    ASSERT_EQ(call(fn(0x921), resume).error, 0u);
    writer.join();
    EXPECT_EQ(result.load(), 0u);
    const auto seen = gpu_->seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].dw[10], 30u);
    EXPECT_EQ(seen[1].dw[10], 32u);
    EXPECT_EQ(seen[2].dw[10], 32u);
    EXPECT_EQ(seen[2].dw[12] & 0xFFFF, 13u);
    for (uint64_t b = 30; b < 46; ++b) EXPECT_EQ(gpu_->block(b)[4095], uint8_t(b - 30 + 1)) << b;
    EXPECT_EQ(mp_->counters().inflight_gpu, 0);
    EXPECT_EQ(mp_->counters().held_gpu, 0);
}

TEST_F(VdIoTest, CompletionStatusMapsToWin32Errors) {
    ASSERT_EQ(call(fn(0x911), u64(0)).error, 0u);
    struct Case {
        uint16_t status;
        uint32_t error;
    } cases[] = {{0x020, 19}, {0x080, 27}, {0x281, 23}, {0x286, 5}, {0x006, 1117}};
    Bytes data(4096, 1);
    for (const auto& c : cases) {
        gpu_->fail_next_with(c.status);
        EXPECT_EQ(disk_->write(0, data.data(), 4096, nullptr), c.error) << c.status;
    }
}

TEST_F(VdIoTest, DestroyFailsHeldRequestsAndRemovesTheDisk) {
    Bytes data(4096, 1);
    std::atomic<uint32_t> result{0xFFFF};
    std::thread held([&] { result = disk_->write(0, data.data(), 4096, nullptr); });
    ASSERT_TRUE(wait_held(1));
    ASSERT_EQ(call(fn(0x90F), u32(0)).error, 0u);
    held.join();
    EXPECT_EQ(result.load(), 1167u);
    ASSERT_EQ(destroyed_.size(), 1u);
    EXPECT_EQ(disk_->read(0, data.data(), 4096, nullptr), 1167u);
    EXPECT_FALSE(mp_->vd_disk(0));
}

// One group queue, so that every request shares one CID space, and a sim clock that moves
// only when the test says so.
class VdTimeoutTest : public VdIoTest {
  protected:
    MiniportSettings settings() override {
        MiniportSettings s = VdIoTest::settings();
        s.cpu_nr = 1;
        return s;
    }
    void SetUp() override {
        clock::set_manual(true);
        VdIoTest::SetUp();
    }
    void TearDown() override {
        clock::reset();  // before the waits of the teardown
        VdIoTest::TearDown();
    }
    TempHost host_;  // the clock's shared state lives in a state directory
};

TEST_F(VdTimeoutTest, TimedOutRequestFailsAndItsLateAnswerCompletesNothingElse) {
    using std::chrono::milliseconds;
    trace::clear();
    ASSERT_EQ(call(fn(0x911), u64(0)).error, 0u);
    mp_->set_vd_request_timeout_ms(500);
    gpu_->pause_answers(true);
    const uint32_t free_pages = mp_->counters().staging_free_pages;

    std::atomic<uint32_t> first{0xFFFF}, second{0xFFFF};
    Bytes a(4096, 0xAA), b(4096, 0xBB);
    std::thread late([&] { first = disk_->write(0, a.data(), 4096, nullptr); });
    ASSERT_TRUE(eventually([&] { return gpu_->seen().size() == 1; }));
    clock::advance(milliseconds(499));
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(first.load(), 0xFFFFu);
    clock::advance(milliseconds(1));
    late.join();
    EXPECT_EQ(first.load(), 1117u);
    MiniportCounters c = mp_->counters();
    EXPECT_EQ(c.lost_gpu, 1);
    EXPECT_EQ(c.inflight_gpu, 0);
    // The GPU side may still write the lost command's pages: they stay lent.
    EXPECT_EQ(c.staging_free_pages, free_pages - 1);

    // A request posted meanwhile takes another CID, and the late answer does not finish it.
    mp_->set_vd_request_timeout_ms(0);
    std::thread next([&] { second = disk_->write(4096, b.data(), 4096, nullptr); });
    ASSERT_TRUE(eventually([&] { return gpu_->seen().size() == 2; }));
    const auto seen = gpu_->seen();
    EXPECT_NE(seen[0].dw[0] >> 16, seen[1].dw[0] >> 16);
    gpu_->release(1);
    ASSERT_TRUE(eventually([&] { return mp_->counters().lost_gpu == 0; }));
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(second.load(), 0xFFFFu);
    EXPECT_EQ(mp_->counters().inflight_gpu, 1);
    EXPECT_EQ(mp_->counters().staging_free_pages, free_pages - 1);
    gpu_->release(1);
    next.join();
    EXPECT_EQ(second.load(), 0u);
    EXPECT_EQ(mp_->counters().staging_free_pages, free_pages);
    EXPECT_EQ(trace::count("miniport.vd_timeout"), 1u);
    EXPECT_EQ(trace::count("miniport.late_cqe"), 1u);
}

TEST_F(VdTimeoutTest, TimeHeldAtAGateDoesNotCount) {
    using std::chrono::milliseconds;
    mp_->set_vd_request_timeout_ms(500);
    std::atomic<uint32_t> result{0xFFFF};
    Bytes data(4096, 0x11);
    std::thread writer([&] { result = disk_->write(0, data.data(), 4096, nullptr); });
    ASSERT_TRUE(wait_held(1));
    clock::advance(milliseconds(5000));
    ASSERT_EQ(call(fn(0x911), u64(0)).error, 0u);  // the VD opens; the GPU answers at once
    writer.join();
    EXPECT_EQ(result.load(), 0u);
}

// The GPU side breaks the group-queue protocol. A forged CQE takes the place of the kernels'
// answer; each breach is refused with a trace record and a visible error, never taken as a
// success, dropped in silence or left to hang the request.
class StrictQueueTest : public VdTimeoutTest {
  protected:
    void SetUp() override {
        VdTimeoutTest::SetUp();
        ASSERT_EQ(call(fn(0x911), u64(0)).error, 0u);
        gpu_->pause_answers(true);  // fetches SQEs, answers none: the test answers
        trace::clear();
    }
    uint32_t* cqe(uint32_t slot) {
        return reinterpret_cast<uint32_t*>(
            mp_->phys().host(mp_->prealloc_phys(513) + 16ull * slot));
    }
    void forge(uint32_t slot, uint16_t cid, uint32_t sqhd, uint32_t sqid, bool phase,
               uint16_t status = 0) {
        uint32_t* c = cqe(slot);
        c[0] = c[1] = 0;
        c[2] = sqhd | sqid << 16;
        __atomic_store_n(&c[3], cid | uint32_t(phase) << 16 | uint32_t(status) << 17,
                         __ATOMIC_RELEASE);
        mp_->phys().notify(mp_->prealloc_phys(513));
    }
    // Starts a one-block write and returns the CID the GPU side fetched for it.
    uint16_t post(std::thread& t, std::atomic<uint32_t>& result, size_t seen_before) {
        t = std::thread([&result, this] {
            Bytes b(4096, 0x5A);
            result = disk_->write(0, b.data(), 4096, nullptr);
        });
        EXPECT_TRUE(eventually([&] { return gpu_->seen().size() == seen_before + 1; }));
        return uint16_t(gpu_->seen().back().dw[0] >> 16);
    }
    std::vector<std::string> rules() {
        std::vector<std::string> out;
        for (const auto& e : trace::events("miniport.gpu_protocol"))
            out.push_back(e["rule"].get<std::string>());
        return out;
    }
};

TEST_F(StrictQueueTest, BrokenCompletionsAreRefusedAndTheRequestFailsVisibly) {
    std::thread t;
    std::atomic<uint32_t> result{0xFFFF};

    // A CID that names no outstanding command completes nothing; the real answer still does.
    uint16_t cid = post(t, result, 0);
    forge(0, uint16_t(cid + 7), 1, 1, true);
    ASSERT_TRUE(eventually([&] { return mp_->counters().gpu_protocol_errors == 1; }));
    EXPECT_EQ(result.load(), 0xFFFFu);
    forge(1, cid, 1, 1, true);
    t.join();
    EXPECT_EQ(result.load(), 0u);

    struct Case {
        const char* rule;
        uint32_t sqhd;  // relative to the last head taken
        uint32_t sqid;
        bool flip;  // the phase the GPU side should write
    } cases[] = {
        {"sqid", 1, 2, true},
        {"sqhd", 3, 1, true},     // past the tail: one entry more is posted
        {"sqhd", 1023, 1, true},  // backwards
        {"phase", 1, 1, false},   // written in the old phase
    };
    const uint32_t head = 1;
    uint32_t slot = 2;
    for (const auto& c : cases) {
        result = 0xFFFF;
        cid = post(t, result, gpu_->seen().size());
        forge(slot, cid, (head + c.sqhd) % 1024, c.sqid, c.flip);
        t.join();
        EXPECT_EQ(result.load(), 1117u) << c.rule;
        EXPECT_EQ(rules().back(), c.rule);
        ++slot;  // a refused CQE is consumed; the head the GPU reported is not taken
    }
    EXPECT_EQ(rules().size(), 5u);
    EXPECT_EQ(mp_->counters().gpu_protocol_errors, 5);
    EXPECT_EQ(mp_->counters().inflight_gpu, 0);
}

// The GPU side's CQ stores are announced and consumed on its thread; the poller is the
// fallback for a store nobody announces, also after it went to its long sleep at rest.
TEST_F(StrictQueueTest, RestingPollerStillTakesAnAnswerNobodyAnnounced) {
    ASSERT_TRUE(eventually([&] { return mp_->counters().resting_pollers == 1; }));
    std::thread t;
    std::atomic<uint32_t> result{0xFFFF};
    const uint16_t cid = post(t, result, 0);
    // The write waits for its answer: the poller looks often again.
    ASSERT_TRUE(eventually([&] { return mp_->counters().resting_pollers == 0; }));
    uint32_t* c = cqe(0);
    c[0] = c[1] = 0;
    c[2] = 1 | 1u << 16;
    __atomic_store_n(&c[3], uint32_t(cid) | 1u << 16, __ATOMIC_RELEASE);  // not announced
    t.join();
    EXPECT_EQ(result.load(), 0u);
    EXPECT_EQ(mp_->counters().gpu_protocol_errors, 0);
    EXPECT_EQ(mp_->counters().inflight_gpu, 0);
}

// A small kernel pool: 1022 staging pages after its two page-table pages.
class StagingTest : public StrictQueueTest {
  protected:
    MiniportSettings settings() override {
        MiniportSettings s = StrictQueueTest::settings();
        s.kernel_pgnr = 1024;
        return s;
    }
};

TEST_F(StagingTest, PagesBeyondThePoolAreRefusedAndTheCloseOfAVdEndsEveryWait) {
    using std::chrono::milliseconds;
    // Kernel index 0 << 16 | 1; its requests split at group block 4096 only.
    const uint32_t vd1 = 1;
    Bytes record = vd_record(0, 1, 2048, 2000, "nqn.2024-01.com.lumra:vd1", 8192);
    record[0x17F] = 9;  // the transfer exponent of 8 MiB, at its most
    ASSERT_EQ(call(fn(0x90E), record, 392).error, 0u);
    ASSERT_EQ(call(fn(0x911), u64(vd1)).error, 0u);
    auto disk = mp_->vd_disk(vd1);
    ASSERT_TRUE(disk);
    const uint32_t capacity = mp_->counters().staging_free_pages;
    ASSERT_EQ(capacity, 1022u);

    // 1100 blocks and their PRP list can never fit: refused at once instead of waiting for ever.
    Bytes big(1100 * 4096, 1);
    EXPECT_EQ(disk->write(0, big.data(), uint32_t(big.size()), nullptr), 1117u);
    EXPECT_EQ(rules(), std::vector<std::string>{"staging"});
    EXPECT_EQ(gpu_->seen().size(), 0u);

    // The first 600-block write takes 601 pages and stays unanswered; the second waits for
    // pages until the VD closes.
    Bytes half(600 * 4096, 2);
    std::atomic<uint32_t> first{0xFFFF}, second{0xFFFF}, destroyed{0xFFFF};
    std::thread a([&] { first = disk->write(0, half.data(), uint32_t(half.size()), nullptr); });
    ASSERT_TRUE(eventually([&] { return gpu_->seen().size() == 1; }));
    std::thread b(
        [&] { second = disk->write(600 * 4096, half.data(), uint32_t(half.size()), nullptr); });
    ASSERT_TRUE(eventually([&] { return trace::count("miniport.staging_wait") == 1; }));
    std::thread destroy([&] { destroyed = call(fn(0x90F), u32(vd1)).error; });
    b.join();
    EXPECT_EQ(second.load(), 1167u);
    // The close waits for the posted command in sim time, which stands still here.
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(first.load(), 0xFFFFu);
    EXPECT_EQ(destroyed.load(), 0xFFFFu);
    clock::advance(std::chrono::seconds(30));
    destroy.join();
    a.join();
    EXPECT_EQ(destroyed.load(), 0u);
    EXPECT_EQ(first.load(), 1167u);
    EXPECT_EQ(trace::count("miniport.vd_close_timeout"), 1u);
    // The GPU side may still write the given-up command's pages: they stay lent.
    const MiniportCounters c = mp_->counters();
    EXPECT_EQ(c.staging_free_pages, capacity - 601);
    EXPECT_EQ(c.lost_gpu, 1);
    EXPECT_EQ(c.inflight_gpu, 0);
}

}  // namespace
}  // namespace lumra::sim::testing
