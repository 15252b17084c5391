// The SCSI, block-device and fake kinds on the simulated host: a driver block device over a
// disk of the machine (the SAS disks), their sizes, internal I/O and hot removal.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <simt/control.h>

#include "block_device_drive.h"
#include "drive_host_test_support.h"
#include "fake_drive.h"
#include "lumraserver/gpu/dma_space.h"
#include "lumraserver/gpu/gpu_device.h"
#include "lumraserver/gpu/nvme_qp_table.h"
#include "lumraserver/platform/raw_io.h"
#include "lumraserver/platform/scsi_query.h"
#include "scsi_drive.h"

namespace {

using lumra::test::DriveHost;

constexpr char kSas0[] = "naa.5FFFFFF000000000";
// The simulated disk holds 1 GiB, or 2097152 sectors; without the 131072 sectors of the 64 MiB
// metadata area 1966080 remain. That is a multiple of 8, so rounding to whole 4096-byte blocks
// leaves it alone.
constexpr uint64_t kSas0Sectors = ((1ull << 30) - (64ull << 20)) / 512;

std::string sas0_path() {
    std::string path;
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function without a
    // value and so does not compile in one that returns a string.
    EXPECT_EQ(lumra_os_scsi_get_path(kSas0, path), 0);
    return path;
}

TEST(BlockDrives, BlockDeviceKeepsTheTailForMetadataAndWritesTheDisk) {
    DriveHost host;
    const std::string path = sas0_path();
    auto drive = host.create(DriveHost::record(3, "lumra.blk:" + path, kPdtGenericBlk));
    ASSERT_TRUE(drive);
    EXPECT_EQ(drive->state, kPdsUnconfiguredGood) << host.log.text();
    EXPECT_EQ(drive->devpath, path);
    EXPECT_EQ(drive->nr_sects, kSas0Sectors);
    EXPECT_EQ(drive->nrq, 65u);
    // The queue length is held as a power of two: 9 stands for 512 entries, just as the shift of 9
    // below stands for 512-byte sectors.
    EXPECT_EQ(drive->qlen, 9u);
    EXPECT_EQ(drive->lba_shift, 9u);
    EXPECT_EQ(drive->model, "LUMRA_Generic_Blk");
    EXPECT_GE(drive->instance, 0);
    EXPECT_TRUE(drive->needs_zero_fill() == false);
    EXPECT_TRUE(host.log.has("info PD3 created: guid lumra.blk:" + path +
                             " state unconfigured good nrq 65 qlen 9 sects " +
                             std::to_string(kSas0Sectors)))
        << host.log.text();

    // A region write lands in the metadata area behind the usable sectors of the disk.
    std::vector<uint8_t> data(4096, 0x5A);
    ASSERT_EQ(drive->write_metadata_region(1, data.data(), data.size()), 0) << host.log.text();
    std::vector<uint8_t> back(4096, 0);
    // Reads the disk directly, past the drive object, to prove where the bytes went: region 1
    // starts 4096 bytes into the metadata area, at byte 1006632960 + 4096 of the disk.
    ASSERT_EQ(lumra_os_disk_rw(path, back.data(), kSas0Sectors * 512 + 4096, back.size(), true), 0);
    EXPECT_EQ(back, data);
    // 100 bytes is less than a sector, so this also covers a read whose length is no multiple of
    // 512.
    std::vector<uint8_t> read(100, 0);
    ASSERT_EQ(drive->read_metadata_region(1, read.data(), read.size()), 0);
    EXPECT_EQ(read, std::vector<uint8_t>(100, 0x5A));

    bool vwc = true;
    // -129 is the negated kENOTSUP that this kind returns for both write-cache calls and for
    // deallocation.
    EXPECT_EQ(drive->get_vwc(vwc), -129);
    EXPECT_EQ(drive->set_vwc(false), -129);
    EXPECT_EQ(drive->dealloc(), -129);
    EXPECT_EQ(drive->reset(), 0) << host.log.text();
}

TEST(BlockDrives, HotRemovalDestroysTheBlockDeviceAndHotPlugBringsItBack) {
    DriveHost host;
    const std::string path = sas0_path();
    auto drive = host.create(DriveHost::record(3, "lumra.blk:" + path, kPdtGenericBlk));
    ASSERT_EQ(drive->state, kPdsUnconfiguredGood) << host.log.text();
    EXPECT_EQ(drive->hot_removed(), 0);
    EXPECT_EQ(drive->state, kPdsMissing);
    EXPECT_EQ(drive->instance, -1);
    // A second removal finds the drive already missing; it must report an error and leave a
    // warning.
    EXPECT_EQ(drive->hot_removed(), -103);
    EXPECT_TRUE(host.log.has("warning PD3/" + path + " hotremoved in missing state"))
        << host.log.text();

    EXPECT_EQ(drive->hot_plugged(), 0) << host.log.text();
    EXPECT_EQ(drive->state, kPdsUnconfiguredGood);
    // Only a valid instance is required, not the earlier number: the hot plug creates a new block
    // device.
    EXPECT_GE(drive->instance, 0);
    EXPECT_TRUE(host.log.has("info PD3 hot_plugged: guid lumra.blk:" + path + " devpath " + path +
                             " state unconfigured good nrq 65 qlen 9"))
        << host.log.text();
}

TEST(BlockDrives, SizesOfBlockBackedAndFakeDrives) {
    DriveHost host;
    const std::string path = sas0_path();
    struct Case {
        uint64_t restricted;
        // 0 means no restriction. Other values are cut down to a multiple of 8 sectors, one
        // 4096-byte block, so 1001 becomes 1000, and a value beyond the usable size gives the
        // usable size.
        uint64_t sectors;
    } cases[] = {{0, kSas0Sectors}, {1000, 1000}, {1001, 1000}, {kSas0Sectors + 8, kSas0Sectors}};
    for (const Case& c : cases) {
        auto record = DriveHost::record(1, "lumra.blk:" + path, kPdtGenericBlk);
        record.set_restricted_nr_sects(c.restricted);
        // The drive dies at the end of each round, which gives its block device back before the
        // next round puts one on the same disk.
        auto drive = host.create(record);
        EXPECT_EQ(drive->nr_sects, c.sectors) << c.restricted;
    }
    struct FakeCase {
        uint64_t restricted;
        uint64_t sectors;
    } fakes[] = {{0, 0x80000000}, {0x90000000, 0x80000000}, {100, 96}, {0x80000000, 0x80000000}};
    for (const FakeCase& c : fakes) {
        auto record = DriveHost::record(2, "lumra.fake:x", kPdtFake);
        record.set_restricted_nr_sects(c.restricted);
        auto drive = host.create(record);
        EXPECT_EQ(drive->nr_sects, c.sectors) << c.restricted;
    }
}

TEST(BlockDrives, BlockDeviceTooSmallOrAbsentIsMissing) {
    // 0x7FFFE00 bytes is 128 MiB less one sector, the largest whole-sector size that is still
    // refused.
    DriveHost host([](nlohmann::json& m) {
        for (auto& d : m["disks"])
            if (d["name"] == "sas0") d["bytes"] = 0x7FFFE00;  // below 128 MiB
    });
    const std::string path = sas0_path();
    auto drive = host.create(DriveHost::record(4, "lumra.blk:" + path, kPdtGenericBlk));
    // A failed initialisation still yields a drive object, in the missing state; null is kept for
    // unknown kinds, as FactoryRefusesUnknownKinds checks.
    ASSERT_TRUE(drive);
    EXPECT_EQ(drive->state, kPdsMissing);
    EXPECT_TRUE(host.log.has("error PD4 size too small: " + std::to_string(0x7FFFE00)))
        << host.log.text();

    auto record = DriveHost::record(5, "lumra.blk:\\?\no-such-disk", kPdtGenericBlk);
    // (0 + 999) / 1000 is 0, so the polling loop is never entered, the size stays 0 and the test
    // does not sleep.
    record.set_timeout_ms(0);
    auto absent = host.create(record);
    EXPECT_EQ(absent->state, kPdsMissing) << "no try at all with a time-out of 0";
}

TEST(BlockDrives, ScsiDriveIsFoundByItsWwid) {
    DriveHost host;
    auto drive = host.create(DriveHost::record(6, kSas0, kPdtScsi));
    ASSERT_TRUE(drive);
    EXPECT_EQ(drive->state, kPdsUnconfiguredGood) << host.log.text();
    // The guid of this kind is the disk's WWID, so the device path has to be looked up instead of
    // being cut out of the guid.
    EXPECT_EQ(drive->devpath, sas0_path());
    EXPECT_EQ(drive->model, "SAS Disk");
    EXPECT_EQ(drive->nr_sects, kSas0Sectors);
    EXPECT_FALSE(drive->needs_zero_fill());
    bool vwc = true;
    // Unlike the generic block device, this kind answers write-cache queries: the call succeeds
    // and overwrites the true set above.
    EXPECT_EQ(drive->get_vwc(vwc), 0);
    EXPECT_FALSE(vwc);
    EXPECT_EQ(drive->set_vwc(false), 0);
    EXPECT_EQ(drive->flush(), -1) << "a flush is no raw disk request";
    EXPECT_TRUE(host.log.has("error Unknown internal req type 2"));
    EXPECT_TRUE(host.log.has("info PD6 created: guid " + std::string(kSas0) +
                             " state unconfigured good nrq 65 qlen 9"))
        << host.log.text();

    drive.reset();
    EXPECT_TRUE(host.log.has("info PD6 destroyed: guid " + std::string(kSas0)));
    // Fatal on purpose: back() on an empty list in the next check would be undefined behaviour.
    ASSERT_FALSE(host.links.leds->requests.empty());
    EXPECT_EQ(host.links.leds->requests.back().first, "reset");

    auto unknown = host.create(DriveHost::record(7, "naa.0000000000000000", kPdtScsi));
    EXPECT_EQ(unknown->state, kPdsMissing);
}

TEST(BlockDrives, FakeDriveHasAnInstanceAndNoMedia) {
    DriveHost host;
    auto drive = host.create(DriveHost::record(8, "lumra.fake:a", kPdtFake));
    ASSERT_TRUE(drive);
    EXPECT_EQ(drive->state, kPdsUnconfiguredGood);
    EXPECT_EQ(drive->devpath, "lumradev:fake8");
    EXPECT_EQ(drive->model, "LUMRA_Fake_PD");
    EXPECT_GE(drive->instance, 0);
    // The drive's state is mirrored in the shared IPC page, indexed by instance and not by the
    // drive's id.
    EXPECT_EQ(drive->ipc_page->pd_state[drive->instance], kPdsUnconfiguredGood);
    uint8_t buf[512];
    EXPECT_EQ(drive->read_metadata_region(0, buf, sizeof buf), -129);
    EXPECT_EQ(drive->hot_removed(), -129);
    EXPECT_EQ(drive->hot_plugged(), -129);
    // Deallocation succeeds although there are no media, whereas metadata I/O and hot-plug events
    // are refused with -129.
    EXPECT_EQ(drive->dealloc(), 0);
    EXPECT_TRUE(
        host.log.has("info PD8 created: guid lumra.fake:a state unconfigured good nrq 65 qlen 9"));
    drive.reset();
    EXPECT_TRUE(host.log.has("info PD8 destroyed"));
}

TEST(BlockDrives, FactoryRefusesUnknownKinds) {
    DriveHost host;
    for (uint32_t type : {0u, 6u, 7u, 99u})
        EXPECT_EQ(host.create(DriveHost::record(1, "x", type)), nullptr) << type;
}

}  // namespace

namespace {

// A driver-backed drive reports 65 I/O queues; its 66th queue pair would be the next slot's
// first entry, so only the slot's 65 entries are filled.
TEST(BlockDrives, QueuePairsStayInsideTheDriveSlot) {
    DriveHost host;
    // The simulated GPU is process-wide, so it is reset both before and after the test to keep
    // state from leaking between tests.
    lumra::sim::cuda::reset_for_tests();
    auto gpu = GPUDevice::create(host.kernel, 0);
    ASSERT_TRUE(gpu) << host.log.text();
    auto dma = DMASpace::create(host.kernel, gpu);
    ASSERT_TRUE(dma) << host.log.text();
    // Entries that nobody fills afterwards are expected to read as 0xFF bytes, which the loop over
    // the next slot's first entry relies on.
    nvme_qp_table_reset();
    auto drive = LumraPhysicalDrive::create(
        host.kernel, dma, gpu, nullptr, dma->ipc(),
        DriveHost::record(1, "lumra.blk:" + sas0_path(), kPdtGenericBlk));
    ASSERT_EQ(drive->state, kPdsUnconfiguredGood) << host.log.text();
    const int slot = drive->instance;
    ASSERT_LT(slot, 31) << "a next slot to look at";

    QueuePairChanges changes;
    drive->reset_qps(changes);
    const std::set<int> changed = changes.take();
    ASSERT_EQ(changed.size(), 65u);
    // Each slot owns 65 consecutive entries: slot 0 has 0 to 64, and entry 65 already belongs to
    // slot 1.
    EXPECT_EQ(*changed.rbegin(), slot * 65 + 64);
    const lumra::NVMeQueuePair& last = host_nvme_qps()[slot * 65 + 64];
    EXPECT_EQ(last.qid, 65);
    // NVMe gives each queue a submission and a completion doorbell, 8 bytes together at 4 bytes
    // each. Queue ids start at 1 for I/O, so entry 64 is queue 65, with its submission doorbell at
    // byte 520.
    EXPECT_EQ(last.sq_db_host, dma->pd_doorbell_page(slot).host_addr + 65 * 8)
        << "the slot's doorbell page with 4-byte doorbells";
    const uint8_t* next = reinterpret_cast<const uint8_t*>(&host_nvme_qps()[(slot + 1) * 65]);
    for (size_t i = 0; i < sizeof(lumra::NVMeQueuePair); ++i) EXPECT_EQ(next[i], 0xFF);

    drive->hot_removed();
    QueuePairChanges none;
    drive->reset_qps(none);
    EXPECT_TRUE(none.empty()) << "a missing drive has no queues";
    // The drive goes first because it was given a raw pointer to the IPC page inside the DMA
    // space, which in turn was built on the GPU.
    drive.reset();
    dma.reset();
    gpu.reset();
    lumra::sim::cuda::reset_for_tests();
}

}  // namespace
