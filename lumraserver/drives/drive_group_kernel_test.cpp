// Groups and virtual drives in the simulated kernel driver: fake drives made through the drive
// factory, the group and its VD created, resumed and destroyed by the miniport, the VD's disk
// arriving in the simulated device tree and leaving it again, and the group's queue pairs
// over the real DMA space.
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <lumraapi_private.pb.h>
#include <lumrasim/miniport.h>
#include <lumrasim/miniport_device.h>
#include <lumrasim/sim_phys.h>
#include <lumrasim/testing.h>
#include <lumrasim/vd_disk.h>
#include <simt/control.h>

#include "lumraserver/drives/drive_group.h"
#include "lumraserver/drives/drive_test_links.h"
#include "lumraserver/drives/physical_drive.h"
#include "lumraserver/gpu/dma_space.h"
#include "lumraserver/gpu/gpu_device.h"
#include "lumraserver/gpu/nvme_qp_table.h"
#include "lumraserver/platform/disk_enum.h"
#include "lumraserver/platform/driver_commands.h"
#include "lumraserver/platform/driver_handle.h"
#include "lumraserver/platform/platform_test_support.h"
#include "lumraserver/platform/raw_io.h"

namespace lumra {
namespace {

// Rebuild position given to the fake drives, and the sync_pos that the first test expects of a
// group with nothing left to synchronise.
constexpr uint64_t kAllOnes = ~uint64_t{0};

// The fixture brings up the kernel handle, the GPU device and the DMA space in that order, because
// each is created from the ones before it. The helpers keep what they create in drives_ and
// groups_, so that TearDown decides when the fixture lets go of them.
class DriveGroupKernelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::cuda::reset_for_tests();
        kernel_ = lumra_os_open_kernel_handle();
        ASSERT_TRUE(kernel_) << log_.text();
        gpu_ = ::GPUDevice::create(kernel_, 0);
        ASSERT_TRUE(gpu_) << log_.text();
        dma_ = ::DMASpace::create(kernel_, gpu_);
        ASSERT_TRUE(dma_) << log_.text();
        ipc_ = dma_->ipc();
        // Zeroed so that a flag found set later was set during the test; the last test reads
        // work_pending this way.
        std::memset(ipc_, 0, sizeof *ipc_);
    }
    // Releases in the reverse order of creation: groups before the drives they were built from,
    // and both before the DMA space, GPU and kernel handle that the drives were given.
    void TearDown() override {
        groups_.clear();
        drives_.clear();
        dma_.reset();
        gpu_.reset();
        kernel_.reset();
        sim::cuda::reset_for_tests();
    }

    // The record starts with no group (-1), and the drive joins its group through assign_to_dg.
    // The checks use EXPECT because a function that returns a value cannot use ASSERT.
    std::shared_ptr<LumraPhysicalDrive> fake_drive(int32_t pd_id, int32_t dg_id) {
        luapi::PhysicalDriveConfig r;
        r.set_pd_id(pd_id);
        r.set_dg_id(-1);
        r.set_guid("lumra.fake:" + std::to_string(pd_id));
        r.set_pd_type(luapi::PDT_FAKE);
        r.set_rebuild_pos(kAllOnes);
        auto d = LumraPhysicalDrive::create(kernel_, dma_, gpu_, nullptr, ipc_, r);
        EXPECT_TRUE(d && d->instance >= 0) << log_.text();
        d->assign_to_dg(dg_id, false);
        drives_.push_back(d);
        return d;
    }
    // Builds three members with ids dg_id * 4 + i, so group 2 gets drives 8, 9 and 10 and the ids
    // of different groups do not collide. The size is two data members of 262144 blocks; at 4 KiB
    // each, 524288 blocks make the 2147483648 bytes that the first test looks for in the log.
    std::shared_ptr<LumraDriveGroup> raid5(int32_t dg_id, uint32_t flags) {
        std::vector<std::shared_ptr<LumraPhysicalDrive>> members;
        for (int i = 0; i < 3; ++i) members.push_back(fake_drive(dg_id * 4 + i, dg_id));
        auto g =
            LumraDriveGroup::create(dg_id, luapi::DGM_RAID5, 2 * 262144, members, ipc_, kernel_,
                                    flags, 42, 0, luapi::DGIT_DEFAULT, luapi::RBS_HIGH);
        groups_.push_back(g);
        return g;
    }
    // The id is fixed at 0, so a group can take one such record at a time. The serial is sixteen
    // hexadecimal digits because the drive's EUI-64 and NGUID are computed from it as a number.
    static luapi::VirtualDriveConfig vd_record(uint64_t offset, uint64_t blocks) {
        luapi::VirtualDriveConfig r;
        r.set_vd_id(0);
        r.set_block_offset(offset);
        r.set_block_num(blocks);
        r.set_nqn("nqn.2026-01.org.example.lumra:SER0001A1B2C3D4E5F60718");
        r.set_model("SER0001");
        r.set_serial("A1B2C3D4E5F60718");
        r.set_fw_rev("0.01");
        return r;
    }

    sim::TempHost host_;
    test::LogCapture log_;
    test::RecordingLinks links_;
    std::shared_ptr<LumraHandle> kernel_;
    std::shared_ptr<::GPUDevice> gpu_;
    std::shared_ptr<::DMASpace> dma_;
    IPCPage* ipc_ = nullptr;
    std::vector<std::shared_ptr<LumraPhysicalDrive>> drives_;
    std::vector<std::shared_ptr<LumraDriveGroup>> groups_;
};

TEST_F(DriveGroupKernelTest, GroupAndVdDiskComeAndGoInTheDriver) {
    auto g = raid5(0, luapi::DGF_INIT | luapi::DGF_SKIP_HEAD_STRIPE);
    EXPECT_EQ(g->sync_pos, kAllOnes) << "fake members deallocate: the group is clean at once";
    EXPECT_EQ(g->state, uint32_t(luapi::DGS_OPTIMAL));
    ASSERT_EQ(g->start(dma_), 0) << log_.text();
    EXPECT_TRUE(log_.has("info DG0: Start DG0 end (mode RAID5 size 2147483648 bytes)"))
        << log_.text();
    EXPECT_EQ(g->start(), -5) << "the driver refuses a second group 0";
    EXPECT_TRUE(log_.has("error DG0: Can not create DG in kernel module: -5"));
    EXPECT_EQ(g->reset(), 0);
    EXPECT_EQ(g->resume(), 0) << log_.text();

    // The offset comes from used_blocks, which already lies past the skipped head stripe; the disk
    // reports it as 2 below.
    LumraVirtualDrive* vd = g->create_vd(vd_record(g->used_blocks, g->align_vd_size(1 << 30)));
    ASSERT_NE(vd, nullptr);
    EXPECT_EQ(vd->device_path(), "N/A") << "no disk before the drive starts";
    ASSERT_EQ(vd->start(), 0) << log_.text();
    EXPECT_TRUE(vd->running);
    EXPECT_EQ(vd->devpath, "");
    EXPECT_EQ(vd->resume(), 0) << log_.text();

    auto disk = sim::owned_miniport()->vd_disk(vd->kernel_index);
    ASSERT_TRUE(disk);
    EXPECT_EQ(disk->block_offset(), 2u);
    EXPECT_EQ(disk->length_bytes(), 1u << 30);
    // Three RAID5 members leave two for data: 124 * 2 = 248 KiB, already a multiple of 4 * 2. Its
    // exponent is floor(log2(248)) - 2 = 5, the mdts on the next line.
    EXPECT_EQ(disk->max_transfer_kib(), 248u);
    EXPECT_EQ(disk->identity().mdts, 5);
    // Sixteen digits padded with four spaces to the 20-byte serial field.
    EXPECT_EQ(disk->identity().serial, "A1B2C3D4E5F60718    ");
    // The last EUI-64 byte is the lowest byte of the serial number, and NGUID byte 5 is its
    // highest, so these two lines check both ends of the serial.
    EXPECT_EQ(disk->identity().eui64[7], 0x18);
    EXPECT_EQ(disk->identity().nguid[5], 0xA1);

    // Starting the drive leaves devpath empty, as checked above; the path is looked up only by
    // this call, once the disk has arrived.
    vd->refresh_device_path();
    ASSERT_EQ(vd->devpath.rfind("\\\\.\\PHYSICALDRIVE", 0), 0u) << vd->devpath;
    EXPECT_EQ(vd->display_path(true), vd->devpath);
    EXPECT_EQ(g->stop(), -5) << "a group with a drive cannot be destroyed";

    ASSERT_EQ(g->stop_vd(0), 0) << log_.text();
    EXPECT_FALSE(vd->running);
    EXPECT_EQ(vd->devpath, "");
    EXPECT_EQ(vd->device_path(), "N/A") << "the disk left the device tree";
    EXPECT_FALSE(sim::owned_miniport()->vd_disk(vd->kernel_index));
    // Stopping a drive that is not running succeeds with a warning, so a repeated stop is no
    // error.
    EXPECT_EQ(vd->stop(), 0);
    EXPECT_TRUE(log_.has("warning DG0: VD0 has not started yet"));

    vd->check_not_running();
    EXPECT_FALSE(log_.has("error DG0: Destroying running VD0!!!!!!!!!!!!!!!!"));
    // The drive has to be deleted before the group can stop. The vd pointer is not used after this
    // line.
    ASSERT_EQ(g->delete_vd(0), 0);
    EXPECT_EQ(g->stop(), 0) << log_.text();
    EXPECT_EQ(g->resume(), -5) << "the group is gone from the driver";
    EXPECT_TRUE(log_.has("error DG0: Failed to resume : -5"));
}

TEST_F(DriveGroupKernelTest, DriverSeesTheMembersAndTheirStates) {
    auto g = raid5(1, 0);
    drives_[2]->update_state(-1);  // fake drives cannot be pulled; force MISSING
    ASSERT_EQ(g->start(), 0) << log_.text();
    // Each word is instance << 16 | state. For the missing member only the low half is compared,
    // so the test does not depend on the instance it carries.
    const auto words = g->member_words();
    EXPECT_EQ(words[0], uint32_t(drives_[0]->instance) << 16 | kPdsOnline);
    EXPECT_EQ(words[2] & 0xFFFF, kPdsMissing);
    // Derives the group state again from the members; with one of three RAID5 members missing the
    // result is DEGRADED, and resume and the virtual drive must still work.
    g->prepare_launch();
    EXPECT_EQ(g->state, uint32_t(luapi::DGS_DEGRADED));
    EXPECT_EQ(g->resume(), 0) << log_.text();

    LumraVirtualDrive* vd = g->create_vd(vd_record(0, 1024));
    ASSERT_NE(vd, nullptr);
    ASSERT_EQ(vd->start(), 0) << log_.text();
    EXPECT_EQ(vd->resume(), 0) << log_.text();
    EXPECT_EQ(g->stop_vd(0), 0);
    EXPECT_EQ(g->stop_vd(3), -1);
    EXPECT_TRUE(log_.has("error DG1: Can not stop nonexistent VD3"));
}

TEST_F(DriveGroupKernelTest, SetupQpsWritesOnlyItsGroupsEntries) {
    auto g = raid5(2, 0);
    // Leaves the table filled with 0xFF bytes, which lets the loop below tell untouched entries
    // from written ones.
    nvme_qp_table_reset();
    auto* doorbells = dma_->dg_doorbell_page(2).host<uint8_t>();
    // A non-zero pattern, so that the later count of zeros proves that setup_qps cleared the page.
    std::memset(doorbells, 0x77, 4096);
    QueuePairChanges changed;
    g->setup_qps(*dma_, changed);
    const std::set<int> indexes = changed.take();
    ASSERT_EQ(indexes.size(), 128u);
    // 128 distinct indexes from 2336 to 2463 form one range without gaps.
    EXPECT_EQ(*indexes.begin(), 2336);
    EXPECT_EQ(*indexes.rbegin(), 2463);
    EXPECT_EQ(std::count(doorbells, doorbells + 4096, 0), 4096) << "the doorbell page is cleared";

    const NVMeQueuePair* table = host_nvme_qps();
    // 2335 and 2464 are the direct neighbours of the group's range; the others lie further out on
    // both sides.
    for (int i : {0, 2079, 2335, 2464, 2591}) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(&table[i]);
        EXPECT_EQ(std::count(bytes, bytes + sizeof(NVMeQueuePair), 0xFF), 128) << i;
    }
    // Queue ids start at 1, so queue 5 is the fifth entry, at 2336 + 4.
    const NVMeQueuePair& q5 = table[2336 + 4];
    EXPECT_EQ(q5.qid, 5);
    EXPECT_EQ(q5.cq_phase, 1);
    EXPECT_EQ(q5.sq_phys, dma_->dg_sq_buffer(2, 5).phys_addr);
    EXPECT_EQ(q5.cq_phys, dma_->dg_cq_buffer(2, 5).phys_addr);
    // Stride 4: the tail doorbell of queue 5 at 8 x 5, its head at 8 x 5 + 4.
    EXPECT_EQ(q5.sq_db_host, dma_->dg_doorbell_page(2).host_addr + 40);
    EXPECT_EQ(q5.cq_db_host, dma_->dg_doorbell_page(2).host_addr + 44);
}

// Stands in for the GPU kernels on the group's queues, found through the host's queue-pair
// table as the kernels find them: takes every submitted command, keeps written blocks and
// returns them to reads, and completes each command successfully.
class QueueResponder {
  public:
    QueueResponder(int32_t dg_id, int queues) : dg_id_(dg_id), queues_(queues) {
        // Started in the constructor body, when the members that the loop reads are already
        // initialised.
        thread_ = std::thread([this] { loop(); });
    }
    // The thread uses the other members, so it must have ended before they are destroyed.
    ~QueueResponder() {
        running_ = false;
        thread_.join();
    }
    std::vector<std::array<uint32_t, 16>> seen() {
        std::lock_guard lock(mu_);
        return seen_;
    }

  private:
    // The responder's own place in one queue pair. The phase starts as 1, matching the cq_phase
    // that a freshly set up entry holds.
    struct Position {
        uint32_t sq_head = 0, cq_tail = 0;
        bool phase = true;
    };
    void loop() {
        // Indexed by queue id; slot 0 stays unused because ids start at 1.
        std::vector<Position> pos(queues_ + 1);
        while (running_) {
            bool any = false;
            // The |= evaluates serve for each queue even after one had work, so a busy queue does
            // not starve the rest.
            for (int q = 1; q <= queues_; ++q) any |= serve(q, pos[q]);
            if (!any) std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    bool serve(int qid, Position& p) {
        const NVMeQueuePair& qp = host_nvme_qps()[group_qp_index(dg_id_, qid)];
        const auto* tail_bell = reinterpret_cast<const uint32_t*>(qp.sq_db_host);
        bool any = false;
        // Acquire keeps the copy of the entry from being read ahead of the doorbell value that
        // announced it.
        while (p.sq_head != __atomic_load_n(tail_bell, __ATOMIC_ACQUIRE)) {
            std::array<uint32_t, 16> sqe;
            std::memcpy(sqe.data(), reinterpret_cast<const uint8_t*>(qp.sq_host) + 64 * p.sq_head,
                        64);
            p.sq_head = (p.sq_head + 1) % kGroupQueueEntries;
            // Runs before the completion is written, because the submitter may use the page as
            // soon as it sees the command complete.
            execute(sqe);
            auto* cqe = reinterpret_cast<uint32_t*>(qp.cq_host + 16 * p.cq_tail);
            cqe[0] = cqe[1] = 0;
            cqe[2] = p.sq_head | uint32_t(qid) << 16;
            // Written last and with release, since the phase bit is what makes the entry valid;
            // the words before it must be visible by then. The low half returns the command id
            // from the upper half of the command's first word, and the zero status bits mean
            // success.
            __atomic_store_n(&cqe[3], (sqe[0] >> 16) | uint32_t(p.phase) << 16, __ATOMIC_RELEASE);
            sim::owned_miniport()->phys().notify(qp.cq_phys + 16 * p.cq_tail);
            // On wrap the phase flips, so that entries of the new round differ from the old ones
            // still in the ring.
            if (++p.cq_tail == kGroupQueueEntries) p.cq_tail = 0, p.phase = !p.phase;
            any = true;
        }
        return any;
    }
    void execute(const std::array<uint32_t, 16>& sqe) {
        std::lock_guard lock(mu_);
        // Recorded before the filter below, so seen() also returns commands that move no data.
        seen_.push_back(sqe);
        const uint8_t opcode = uint8_t(sqe[0]);
        const uint64_t prp1 = sqe[6] | uint64_t(sqe[7]) << 32;
        const uint64_t slba = sqe[10] | uint64_t(sqe[11]) << 32;
        if ((sqe[12] & 0xFFFF) != 0) return;  // the test moves one block at a time
        uint8_t* page = sim::owned_miniport()->phys().host(prp1);
        auto& block = blocks_[slba];
        // A block that was never written is created as zeros, which is what a read of it then
        // returns.
        block.resize(4096);
        if (opcode == 0x01) std::memcpy(block.data(), page, 4096);
        if (opcode == 0x02) std::memcpy(page, block.data(), 4096);
    }

    const int32_t dg_id_;
    const int queues_;
    std::atomic<bool> running_{true};
    std::mutex mu_;
    std::vector<std::array<uint32_t, 16>> seen_;       // guarded by mu_
    std::map<uint64_t, std::vector<uint8_t>> blocks_;  // guarded by mu_
    std::thread thread_;
};

TEST_F(DriveGroupKernelTest, VdDiskServesReadsAndWritesThroughTheGroupQueues) {
    auto g = raid5(0, luapi::DGF_SKIP_HEAD_STRIPE);
    ASSERT_EQ(g->start(), 0) << log_.text();
    // As the GPU thread does for a group new in its slot: reset, then its queue pairs.
    ASSERT_EQ(g->reset(), 0);
    QueuePairChanges changed;
    g->setup_qps(*dma_, changed);
    // Created after setup_qps, because its thread reads the queue-pair entries at once, and before
    // the group resumes. Declared after g, it is joined at the end of the test, before TearDown
    // releases the DMA space.
    QueueResponder gpu(0, lumra_os_get_cpu_nr(kernel_));
    ASSERT_EQ(g->resume(), 0) << log_.text();

    LumraVirtualDrive* vd = g->create_vd(vd_record(g->used_blocks, 256));
    ASSERT_NE(vd, nullptr);
    ASSERT_EQ(vd->start(), 0) << log_.text();
    ASSERT_EQ(vd->resume(), 0) << log_.text();
    vd->refresh_device_path();
    ASSERT_NE(vd->devpath, "N/A");

    std::vector<uint8_t> data(4096), back(4096, 0);
    // Bytes 3, 10, 17 and so on, so that data can't be mistaken for the zeros in back.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 3);
    // The last argument selects reading. Byte offset 5 * 4096 is block 5 of the drive, which
    // starts at group block 2, so the command must carry block 7.
    ASSERT_EQ(lumra_os_disk_rw(vd->devpath, data.data(), 5 * 4096, 4096, false), 0);
    ASSERT_EQ(lumra_os_disk_rw(vd->devpath, back.data(), 5 * 4096, 4096, true), 0);
    EXPECT_EQ(back, data);

    const auto seen = gpu.seen();
    ASSERT_GE(seen.size(), 2u);
    // Only the last two commands are examined, so requests sent while the disk arrived do not
    // disturb the check.
    const auto& write = seen[seen.size() - 2];
    EXPECT_EQ(write[0] & 0xFF, 0x01u);
    EXPECT_EQ(write[10], 2u + 5) << "group block: after the reserved head stripe";
    EXPECT_EQ(seen.back()[0] & 0xFF, 0x02u);
    EXPECT_EQ(ipc_->work_pending, 1u) << "the driver tells the kernels there is work";

    ASSERT_EQ(vd->stop(), 0);
}

}  // namespace
}  // namespace lumra
