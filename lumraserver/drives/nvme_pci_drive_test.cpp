// NVMe PCI drives on the simulated host: the controllers of the default machine (file-backed
// NVMe models) bound to the miniport, queried, reset, pulled and re-inserted.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>
#include <lumrasim/paths.h>
#include <simt/control.h>

#include "drive_host_test_support.h"
#include "drive_utils.h"
#include "lumraserver/gpu/dma_space.h"
#include "lumraserver/gpu/gpu_device.h"
#include "lumraserver/gpu/nvme_qp_table.h"
#include "lumraserver/platform/disk_enum.h"
#include "lumraserver/platform/driver_records.h"
#include "lumraserver/platform/driver_switch.h"
#include "lumraserver/platform/install_paths.h"
#include "lumraserver/platform/lumra_errno.h"
#include "nvme_pci_drive.h"

namespace {

using lumra::test::DriveHost;
using lumra::test::nvme_nqn;

constexpr uint64_t kNvmeSectors = (256ull << 20) / 512;

std::string point_of(uint32_t inner) {
    char point[32];
    std::snprintf(point, sizeof point, "miniport.0x%X", inner);
    return point;
}

std::shared_ptr<NVMePCIDrive> nvme(DriveHost& host, int n, uint32_t flags = 0) {
    auto drive = host.create(DriveHost::record(n, nvme_nqn(n), kPdtNvmePci, flags));
    return std::dynamic_pointer_cast<NVMePCIDrive>(drive);
}

// Moves the stopped sim clock on by one second and waits until the S.M.A.R.T. worker has
// taken the pass that wakes it, or until done() holds (the worker is held in a read).
template <class Done>
void advance_one_pass(NVMePCIDrive& drive, Done done) {
    const uint64_t passes = drive.smart_passes();
    lumra::sim::clock::advance(std::chrono::seconds(1));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (drive.smart_passes() == passes && !done() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Moves the clock on by whole seconds until the S.M.A.R.T. worker counts its next pass, and
// returns how many seconds that took. An advance that comes while the worker is between two
// waits is lost to it (its next wait starts after it), so a pass may take more than one.
uint64_t advance_to_next_pass(NVMePCIDrive& drive) {
    const uint64_t passes = drive.smart_passes();
    uint64_t seconds = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (drive.smart_passes() == passes && std::chrono::steady_clock::now() < give_up) {
        lumra::sim::clock::advance(std::chrono::seconds(1));
        ++seconds;
        const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        while (drive.smart_passes() == passes && std::chrono::steady_clock::now() < next)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return seconds;
}

bool on_system_driver(const std::string& nqn) {
    std::string path;
    return lumra_os_nvme_get_path(nqn, path, false) == 0;
}

TEST(NVMePciDrive, BindsQueriesAndPublishesTheController) {
    DriveHost host;
    auto drive = nvme(host, 0);
    ASSERT_TRUE(drive);
    EXPECT_EQ(drive->state, kPdsUnconfiguredGood) << host.log.text();
    EXPECT_FALSE(on_system_driver(nvme_nqn(0)));
    EXPECT_GE(drive->instance, 0);
    EXPECT_EQ(host.ipc.pd_state[drive->instance], kPdsUnconfiguredGood);
    EXPECT_EQ(drive->nr_sects, kNvmeSectors);
    EXPECT_EQ(drive->nrq, 30u) << "the driver keeps two of the 32 granted queues";
    EXPECT_EQ(drive->qlen, 9u) << "the driver answers 512 entries";
    EXPECT_EQ(drive->lba_shift, 9u);
    EXPECT_EQ(drive->serial, "SIMNVME0000000000000");
    EXPECT_EQ(drive->model.size(), 40u);
    EXPECT_EQ(drive->model.rfind("SIM NVMe Disk", 0), 0u);
    EXPECT_EQ(drive->slot_location, 0x300100u) << "port1 at 0000:30:01.0";
    EXPECT_EQ(drive->controller_location, 0x310000u);
    EXPECT_EQ(drive->slot_id, 3) << "the LED manager's slot number";
    EXPECT_EQ(host.links.leds->slots, std::vector<uint64_t>{0x300100u});
    EXPECT_TRUE(drive->held_handle);
    EXPECT_TRUE(drive->smart.valid);
    EXPECT_EQ(drive->smart.temperature, 35);
    EXPECT_FALSE(drive->dblfwd);
    EXPECT_EQ(drive->numa_node(), 0);
    EXPECT_TRUE(host.log.has("info PD0 guid: " + nvme_nqn(0) + " slot bdf: 0000:30:01.0"))
        << host.log.text();
    EXPECT_NE(host.log.text().find("info PD0 created: guid " + nvme_nqn(0) +
                                   " state unconfigured good nrq 30 qlen 9 lba 9 to "),
              std::string::npos)
        << host.log.text();

    drive.reset();
    EXPECT_TRUE(host.log.has("info PD0 destroyed: guid " + nvme_nqn(0)));
}

TEST(NVMePciDrive, MetadataGoesThroughTheDriversInternalIo) {
    DriveHost host;
    auto drive = nvme(host, 1);
    ASSERT_EQ(drive->state, kPdsUnconfiguredGood) << host.log.text();
    std::vector<uint8_t> data(8192);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
    ASSERT_EQ(drive->write_metadata_region(1, data.data(), data.size()), 0) << host.log.text();
    std::vector<uint8_t> back(8192, 0);
    ASSERT_EQ(drive->read_metadata_region(1, back.data(), back.size()), 0);
    EXPECT_EQ(back, data);

    // On the namespace's backing file, right behind the usable sectors.
    FILE* image = std::fopen(host.host_.path("disks/nvme1n1.img").c_str(), "rb");
    ASSERT_TRUE(image);
    std::vector<uint8_t> raw(8192, 0);
    std::fseek(image, long(kNvmeSectors * 512 + 4096), SEEK_SET);
    EXPECT_EQ(std::fread(raw.data(), 1, raw.size(), image), raw.size());
    std::fclose(image);
    EXPECT_EQ(raw, data);

    EXPECT_EQ(drive->flush(), 0) << host.log.text();
    EXPECT_FALSE(drive->io_failed);
}

TEST(NVMePciDrive, ControllersOutsideTheLimitsAreGivenBack) {
    struct Case {
        const char* field;
        int value;
        const char* line;
    } cases[] = {
        {"mdts", 4, "error nvme {} has too small MDTS: 16 pages"},
        {"mpsmin", 1, "error nvme {} MPSMIN is not zero(1)"},
        {"mqes", 127, "error nvme {} has too small queue len: 7"},
        {"io_queues", 5, "error nvme {} supports too few I/O queues: 3"},
    };
    for (const Case& c : cases) {
        DriveHost host([&](nlohmann::json& m) { m["nvme"][2][c.field] = c.value; });
        auto drive = nvme(host, 2);
        ASSERT_TRUE(drive);
        EXPECT_EQ(drive->state, kPdsMissing) << c.field;
        std::string line = c.line;
        line.replace(line.find("{}"), 2, nvme_nqn(2));
        EXPECT_TRUE(host.log.has(line)) << c.field << "\n" << host.log.text();
        EXPECT_TRUE(on_system_driver(nvme_nqn(2))) << c.field << ": given back";
    }
}

// Driver answers the drive cannot use safely. A capacity the namespace cannot hold would put
// the metadata area inside the data: one that wraps the area's offset round 2^64 (2^55 + 65536
// sectors puts it at 32 MiB), or one that leaves less than the area behind it. More I/O queues
// than a drive slot holds would have the engine use queue entries of the next slot, and a
// doorbell stride that puts the queues' doorbells past the one mapped page would have it write
// outside the mapping. The
// controller is given back as for any bad answer, no metadata I/O reaches its media, and a
// later bring-up with a sound answer serves it.
TEST(NVMePciDrive, DriverAnswersOutOfRangeAreRefused) {
    struct Case {
        const char* name;
        size_t offset;
        const char* width;
        uint64_t value;
        std::string line;  // "{}" is the NQN
    } cases[] = {
        {"wrapping capacity", offsetof(PciNvmeQueryRequest, capacity_sectors), "u64",
         (1ull << 55) + 65536,
         "error nvme {} capacity out of range: " + std::to_string((1ull << 55) + 65536) +
             " sectors"},
        {"capacity over the namespace", offsetof(PciNvmeQueryRequest, capacity_sectors), "u64",
         kNvmeSectors + 8,
         "error nvme {} capacity of " + std::to_string(kNvmeSectors + 8) +
             " sectors leaves no metadata area in its namespace of " +
             std::to_string(kNvmeSectors * 512 + kMetadataAreaBytes) + " bytes"},
        {"queues past the slot", offsetof(PciNvmeQueryRequest, io_queues), "u32", 66,
         "error nvme {} supports too many I/O queues: 66"},
        {"doorbells past their page", offsetof(PciNvmeQueryRequest, doorbell_stride), "u16", 4096,
         "error nvme {} doorbell stride out of range: 4096"},
        {"no doorbell stride", offsetof(PciNvmeQueryRequest, doorbell_stride), "u16", 0,
         "error nvme {} doorbell stride out of range: 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DriveHost host;
        const int rule = lumra::sim::faults::add(
            {{"point", point_of(IOCTL_PCI_NVME_QUERY)},
             {"match", {{"nqn", nvme_nqn(0)}}},
             {"count", 1},
             {"action", {{"patch", {{{"offset", c.offset}, {c.width, c.value}}}}}}});
        ASSERT_GT(rule, 0);
        auto drive = nvme(host, 0);
        ASSERT_TRUE(drive);
        EXPECT_EQ(lumra::sim::faults::fired(rule), 1u);
        EXPECT_EQ(drive->state, kPdsMissing);
        EXPECT_EQ(drive->instance, -1);
        std::string line = c.line;
        line.replace(line.find("{}"), 2, nvme_nqn(0));
        EXPECT_TRUE(host.log.has(line)) << host.log.text();
        EXPECT_TRUE(on_system_driver(nvme_nqn(0))) << "given back";

        std::vector<uint8_t> header(4096, 0x5a);
        EXPECT_NE(drive->write_metadata_region(0, header.data(), header.size()), 0);
        drive->wipe_metadata();
        FILE* image = std::fopen(host.host_.path("disks/nvme0n1.img").c_str(), "rb");
        ASSERT_TRUE(image);
        std::vector<uint8_t> raw(3 * 4096, 0xee);
        std::fseek(image, long(32ull << 20), SEEK_SET);
        const size_t got = std::fread(raw.data(), 1, raw.size(), image);
        std::fclose(image);
        raw.resize(got);
        EXPECT_TRUE(std::all_of(raw.begin(), raw.end(), [](uint8_t b) { return b == 0; }))
            << "nothing written into the data";

        drive.reset();
        drive = nvme(host, 0);
        EXPECT_EQ(drive->state, kPdsUnconfiguredGood) << host.log.text();
        EXPECT_EQ(drive->nr_sects, kNvmeSectors);
    }
}

// The metadata area lies behind the usable sectors; sectors that put it past 2^64 bytes give no
// offset at all, whatever the drive kind that reported them.
TEST(NVMePciDrive, MetadataOffsetsThatWrapAreRefused) {
    DriveHost host;
    auto drive = nvme(host, 0);
    ASSERT_EQ(drive->state, kPdsUnconfiguredGood) << host.log.text();
    drive->nr_sects = (1ull << 55) + 65536;
    std::vector<uint8_t> block(8192, 0x5a);
    EXPECT_EQ(drive->write_metadata_region(0, block.data(), 4096), -lumra::kEOVERFLOW);
    EXPECT_EQ(drive->write_metadata_region(1, block.data(), block.size()), -lumra::kEOVERFLOW);
    EXPECT_EQ(drive->read_metadata_region(0, block.data(), 4096), -lumra::kEOVERFLOW);
    EXPECT_EQ(drive->wipe_metadata(), -lumra::kEOVERFLOW);
    FILE* image = std::fopen(host.host_.path("disks/nvme0n1.img").c_str(), "rb");
    ASSERT_TRUE(image);
    std::vector<uint8_t> raw(3 * 4096, 0xee);
    std::fseek(image, long(32ull << 20), SEEK_SET);
    raw.resize(std::fread(raw.data(), 1, raw.size(), image));
    std::fclose(image);
    EXPECT_TRUE(std::all_of(raw.begin(), raw.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_FALSE(drive->io_failed);

    drive->nr_sects = kNvmeSectors;
    EXPECT_EQ(drive->write_metadata_region(0, block.data(), 4096), 0) << host.log.text();
}

TEST(NVMePciDrive, PulledAndReinsertedController) {
    DriveHost host;
    auto drive = nvme(host, 0);
    ASSERT_EQ(drive->state, kPdsUnconfiguredGood) << host.log.text();
    EXPECT_EQ(drive->hot_plugged(), -103);
    ASSERT_EQ(host.hook({{"hook", "ctrl.remove"}, {"ctrl", "nvme0"}}).value("ok", false), true);
    // A metadata write that reaches the drive after it left, before the service saw it go.
    std::vector<uint8_t> header(4096, 0x5a);
    EXPECT_NE(drive->write_metadata_region(0, header.data(), header.size()), 0);
    EXPECT_TRUE(drive->io_failed);
    const int32_t instance = drive->instance;
    EXPECT_EQ(drive->hot_removed(), 0);
    EXPECT_EQ(drive->state, kPdsMissing);
    EXPECT_EQ(host.ipc.pd_state[instance], kPdsMissing) << "the engine is told it is gone";
    EXPECT_EQ(drive->instance, -1);
    EXPECT_FALSE(drive->held_handle);
    EXPECT_EQ(drive->hot_removed(), -103);

    ASSERT_EQ(host.hook({{"hook", "ctrl.insert"}, {"ctrl", "nvme0"}}).value("ok", false), true);
    EXPECT_EQ(drive->hot_plugged(), 0) << host.log.text();
    EXPECT_EQ(drive->state, kPdsUnconfiguredGood);
    EXPECT_FALSE(drive->io_failed) << "the failure of its absence is not the returned drive's";
    EXPECT_GE(drive->instance, 0);
    EXPECT_TRUE(host.log.has("info PD0 hotplugged, state unconfigured good")) << host.log.text();
}

TEST(NVMePciDrive, FailedResetRemovesTheDrive) {
    DriveHost host;
    auto drive = nvme(host, 0);
    ASSERT_EQ(drive->state, kPdsUnconfiguredGood) << host.log.text();
    EXPECT_EQ(drive->reset(), 0) << host.log.text();
    EXPECT_TRUE(host.log.has("debug Reset PD0 done"));

    ASSERT_GT(lumra::sim::faults::add(
                  {{"point", point_of(IOCTL_PCI_NVME_RESET)}, {"action", {{"fail", 31}}}}),
              0);
    EXPECT_EQ(drive->reset(), -5);
    EXPECT_TRUE(host.log.has("error Failed to reset PD0")) << host.log.text();
    EXPECT_TRUE(host.log.has("error Failed to reset PD0: -5"));
    EXPECT_EQ(drive->state, kPdsMissing);
}

TEST(NVMePciDrive, VolatileWriteCacheIsSwitchedOffAndStaysOff) {
    DriveHost host([](nlohmann::json& m) {
        for (auto& c : m["nvme"]) c["cache_model"] = "volatile";
    });
    auto drive = nvme(host, 0);
    ASSERT_EQ(drive->state, kPdsUnconfiguredGood) << host.log.text();
    bool on = false;
    ASSERT_EQ(drive->get_vwc(on), 0);
    EXPECT_TRUE(on);
    ASSERT_EQ(drive->set_vwc(false), 0);
    EXPECT_TRUE(drive->flags & kPdfVwcOff);
    ASSERT_EQ(drive->get_vwc(on), 0);
    EXPECT_FALSE(on);
    ASSERT_EQ(drive->set_vwc(true), 0);
    EXPECT_FALSE(drive->flags & kPdfVwcOff) << "turning the cache on clears the mark";
}

// The worker's log read hangs (a held query); the check gives it 15 s of sim time. The drive
// then counts as removed, but its controller is still there: the GPU engine's word for it is
// left as it was, so that the engine times out the commands it sent and keeps their pages
// while the drive may still answer them.
TEST(NVMePciDrive, HungSmartReadRemovesTheDriveAfterFifteenSeconds) {
    DriveHost host;
    auto drive = nvme(host, 0);
    ASSERT_EQ(drive->state, kPdsUnconfiguredGood) << host.log.text();
    const int32_t instance = drive->instance;
    ASSERT_GE(instance, 0);
    const int rule = lumra::sim::faults::add(
        {{"point", "ioctl.0x2D1400"}, {"match", {{"data_type", 2}}}, {"action", {{"hang", true}}}});
    ASSERT_GT(rule, 0);
    lumra::sim::clock::set_manual(true);
    // The worker reads on every 16th pass of its 1 s wait.
    auto reading = [&] { return lumra::sim::faults::fired(rule) > 0; };
    for (int i = 0; i < 18 && !reading(); ++i) advance_one_pass(*drive, reading);
    ASSERT_EQ(lumra::sim::faults::fired(rule), 1u);
    const int64_t started = drive->smart_read_started();
    ASSERT_GT(started, 0);
    EXPECT_FALSE(drive->check_smart());
    lumra::sim::clock::advance(std::chrono::seconds(15 - (steady_seconds() - started)));
    ASSERT_EQ(steady_seconds() - started, 15);
    EXPECT_FALSE(drive->check_smart()) << "15 s is no hang yet";
    EXPECT_EQ(drive->state, kPdsUnconfiguredGood);
    lumra::sim::clock::advance(std::chrono::seconds(1));
    EXPECT_TRUE(drive->check_smart());
    EXPECT_EQ(drive->state, kPdsMissing);
    EXPECT_TRUE(host.log.has("error PD0: Failed to update S.M.A.R.T. (timedout)"));
    EXPECT_EQ(host.ipc.pd_state[instance], kPdsUnconfiguredGood)
        << "the engine is not told that a drive which may still move data is gone";
    lumra::sim::faults::remove(rule);
}

TEST(NVMePciDrive, QueuePairsFillTheDriveSlotOnly) {
    DriveHost host;
    lumra::sim::cuda::reset_for_tests();
    auto gpu = GPUDevice::create(host.kernel, 0);
    ASSERT_TRUE(gpu) << host.log.text();
    auto dma = DMASpace::create(host.kernel, gpu);
    ASSERT_TRUE(dma) << host.log.text();
    nvme_qp_table_reset();
    auto drive = std::dynamic_pointer_cast<NVMePCIDrive>(
        LumraPhysicalDrive::create(host.kernel, dma, gpu, nullptr, dma->ipc(),
                                   DriveHost::record(0, nvme_nqn(0), kPdtNvmePci)));
    ASSERT_EQ(drive->state, kPdsUnconfiguredGood) << host.log.text();

    drive->map_doorbell();
    ASSERT_TRUE(drive->doorbell_map.mapped()) << host.log.text();
    QueuePairChanges changes;
    drive->reset_qps(changes);
    const std::set<int> changed = changes.take();
    const int slot = drive->instance;
    ASSERT_EQ(changed.size(), 31u) << "nrq + 1 queue pairs";
    EXPECT_EQ(*changed.begin(), slot * 65);
    EXPECT_EQ(*changed.rbegin(), slot * 65 + 30);
    const lumra::NVMeQueuePair& first = host_nvme_qps()[slot * 65];
    EXPECT_EQ(first.qid, 1);
    EXPECT_EQ(first.sq_phys, dma->pd_sq_buffer(slot, 1, false).phys_addr);
    EXPECT_EQ(first.cq_phys, dma->pd_cq_buffer(slot, 1, false).phys_addr);
    EXPECT_EQ(first.sq_db_host, drive->doorbell_map.host_addr + 8) << "queue 1 tail, stride 4";
    const uint8_t* untouched = reinterpret_cast<const uint8_t*>(&host_nvme_qps()[slot * 65 + 31]);
    for (size_t i = 0; i < sizeof(lumra::NVMeQueuePair); ++i) EXPECT_EQ(untouched[i], 0xFF);

    drive->unmap_doorbell();
    EXPECT_FALSE(drive->doorbell_map.mapped());
    drive.reset();
    dma.reset();
    gpu.reset();
    lumra::sim::cuda::reset_for_tests();
}

}  // namespace

namespace {

TEST(NVMePciDrive, QueryTriesFollowTheTimeoutWithTwentyAtLeast) {
    struct Case {
        uint32_t timeout_ms;
        uint64_t tries;
    } cases[] = {{5000, 20}, {45000, 45}};
    for (const Case& c : cases) {
        DriveHost host;
        lumra::sim::clock::set_rate(1000);  // the 1 s pauses between tries
        const int rule = lumra::sim::faults::add(
            {{"point", point_of(IOCTL_PCI_NVME_QUERY)}, {"count", 0}, {"action", {{"fail", 31}}}});
        auto record = DriveHost::record(0, nvme_nqn(0), kPdtNvmePci);
        record.set_timeout_ms(c.timeout_ms);
        auto drive = host.create(record);
        EXPECT_EQ(lumra::sim::faults::fired(rule), c.tries) << c.timeout_ms;
        EXPECT_EQ(drive->state, kPdsMissing);
        EXPECT_TRUE(host.log.has("error nvme " + nvme_nqn(0) + " failed to query info"));
        EXPECT_TRUE(on_system_driver(nvme_nqn(0))) << "given back";
    }
}

TEST(NVMePciDrive, ForwardedDoorbellsNeedAGroupAndAreClearedOnlyWhereSetUp) {
    DriveHost host;
    auto drive = nvme(host, 0, kPdfDblfwd);
    ASSERT_EQ(drive->state, kPdsUnconfiguredGood) << host.log.text();
    EXPECT_TRUE(drive->dblfwd);
    EXPECT_TRUE(drive->kmem);
    EXPECT_EQ(drive->doorbell_stride(), 4u);
    EXPECT_TRUE(host.log.has("info PD0: Manually enabled doorbell forwarding"));

    drive->unmap_doorbell();
    EXPECT_EQ(drive->forwarding_instance, -1) << "nothing set up, nothing cleared";
    drive->assign_to_dg(0, false);
    drive->map_doorbell();
    EXPECT_EQ(drive->forwarding_instance, drive->instance) << host.log.text();
    EXPECT_EQ(drive->reset(), 0) << host.log.text();
    EXPECT_EQ(drive->forwarding_instance, drive->instance) << "set up again after the reset";
    drive->unmap_doorbell();
    EXPECT_EQ(drive->forwarding_instance, -1);

    drive->dg_id = 4;
    drive->map_doorbell();
    EXPECT_TRUE(host.log.has("error PD0 incorrect DG id: 4"));
    EXPECT_EQ(drive->state, kPdsMissing);
}

}  // namespace

namespace {

TEST(NVMePciDrive, SmartWorkerReadsEverySixteenSecondsAndTheCheckPublishesIt) {
    DriveHost host;
    auto drive = nvme(host, 0);
    ASSERT_EQ(drive->state, kPdsUnconfiguredGood) << host.log.text();
    ASSERT_EQ(drive->smart.temperature, 35);
    lumra::sim::clock::set_manual(true);
    // Past the worker's pass 0, whose read (if the worker was resumed before it) is done.
    if (drive->smart_passes() == 0) advance_to_next_pass(*drive);
    ASSERT_GE(drive->smart_passes(), 1u);
    // Composite temperature 0x0150 K = 336 K = 63 C.
    ASSERT_EQ(host.hook({{"hook", "smart"}, {"ctrl", "nvme0"}, {"offset", 1}, {"value", 0x50}})
                  .value("ok", false),
              true);
    ASSERT_EQ(host.hook({{"hook", "smart"}, {"ctrl", "nvme0"}, {"offset", 2}, {"value", 0x01}})
                  .value("ok", false),
              true);
    // No read before pass 16; then the check publishes what it read. A pass is one second of
    // the clock, never an early return of the worker's wait.
    const uint64_t first = drive->smart_passes();
    uint64_t seconds = 0;
    while (drive->smart_passes() < 16) {
        EXPECT_FALSE(drive->check_smart());
        EXPECT_EQ(drive->smart.temperature, 35) << "pass " << drive->smart_passes();
        const uint64_t before = drive->smart_passes();
        seconds += advance_to_next_pass(*drive);
        ASSERT_GT(drive->smart_passes(), before) << "a pass after the clock moved on";
        ASSERT_LE(drive->smart_passes() - first, seconds) << "at most one pass per second";
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (drive->smart.temperature != 63 && std::chrono::steady_clock::now() < give_up) {
        EXPECT_FALSE(drive->check_smart());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(drive->smart.temperature, 63) << host.log.text();
    EXPECT_TRUE(drive->smart.valid);

    drive->disable();
    EXPECT_EQ(drive->state, kPdsUnconfiguredGood) << host.log.text();
}

}  // namespace

namespace {

void write_server_conf(const std::string& text) {
    std::filesystem::path file = lumra::sim::native_path(get_server_conf_path());
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

TEST(NVMePciDrive, ForwardingBySettingAndTheHeldHandle) {
    struct Case {
        const char* conf;
        bool xeon;
        bool dblfwd;
        bool held;
        const char* line;
    } cases[] = {
        {"[global]\nall_auto_dblfwd=true\nhold_pd_handle=false\n", false, true, false,
         "info PD0: Enabled doorbell forwarding by config"},
        {"[global]\nintel_auto_dblfwd=true\n", true, true, true,
         "info PD0: Enabled doorbell forwarding by config on Intel Xeon platform"},
        {"[global]\nintel_auto_dblfwd=true\n", false, false, true, nullptr},
        {"", true, false, true, nullptr},
    };
    for (const Case& c : cases) {
        DriveHost host([&](nlohmann::json& m) {
            if (c.xeon) m["host"]["cpu_brand"] = "Intel(R) Xeon(R) Gold 6338 CPU @ 2.00GHz";
        });
        write_server_conf(c.conf);
        auto drive = nvme(host, 0);
        ASSERT_EQ(drive->state, kPdsUnconfiguredGood) << host.log.text();
        EXPECT_EQ(drive->dblfwd, c.dblfwd) << c.conf;
        EXPECT_FALSE(drive->kmem) << "only a manual or driver-forced forwarding keeps host memory";
        EXPECT_EQ(bool(drive->held_handle), c.held) << c.conf;
        if (c.line) {
            EXPECT_TRUE(host.log.has(c.line)) << c.conf << host.log.text();
        }
    }
}

}  // namespace

namespace {

TEST(NVMePciDrive, DriverForcedForwardingKeepsQueuesInHostMemory) {
    DriveHost host([](nlohmann::json& m) { m["nvme"][2]["forced_forwarding"] = true; });
    auto drive = nvme(host, 2);
    ASSERT_EQ(drive->state, kPdsUnconfiguredGood) << host.log.text();
    EXPECT_TRUE(drive->dblfwd);
    EXPECT_TRUE(drive->kmem);
    EXPECT_TRUE(host.log.has("info PD2 forced doorbell forward by driver")) << host.log.text();
}

}  // namespace

namespace {

// A controller for which the machine lists no product driver cannot be bound: the drive is
// missing, has no worker to stop, and goes away cleanly.
TEST(NVMePciDrive, ControllerWithoutTheProductDriverStaysMissing) {
    DriveHost host([](nlohmann::json& m) {
        m["nvme"][0]["compatible"] = nlohmann::json::array({m["nvme"][0]["compatible"][1]});
    });
    EXPECT_EQ(lumra_os_nvme_bind(nvme_nqn(0)), -2);
    auto drive = nvme(host, 0);
    ASSERT_TRUE(drive);
    EXPECT_EQ(drive->state, kPdsMissing);
    EXPECT_TRUE(on_system_driver(nvme_nqn(0)));
    EXPECT_FALSE(host.log.has("debug PD0: SMART worker thread started"));
    drive.reset();
    EXPECT_TRUE(host.log.has("info PD0 destroyed: guid " + nvme_nqn(0)));
}

}  // namespace

namespace {

// The bring-up of a controller that is bound and answers its query, but whose device path is
// not listed on the product's driver or whose identify fails: the drive is missing with the
// lookup's or the identify's code, holds no instance, handle or capabilities (a namespace
// identify that fails leaves the controller's bits in the answer), and the controller goes
// back to the system's driver. The bring-up runs again through a hot plug of a drive that
// came up once, so that only its own lookups and queries meet the rule.
TEST(NVMePciDrive, ControllerWithoutPathOrCapabilitiesIsGivenBack) {
    struct Case {
        const char* name;
        int identifies_from_last;  // -1: a listing fault; 0 the last identify, 1 the one before
        int rc;
        const char* line;  // "{}" is the NQN
    } cases[] = {
        {"device path", -1, -2, "error Failed to get devpath of nqn {}"},
        {"controller identify", 1, -22, "error nvme {} failed to get capabilities: -22"},
        {"namespace identify", 0, -22, "error nvme {} failed to get capabilities: -22"},
    };
    const nlohmann::json identify = lumra::test::identify_rule();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DriveHost host;
        auto drive = nvme(host, 0);
        ASSERT_EQ(drive->state, kPdsUnconfiguredGood) << host.log.text();
        ASSERT_NE(drive->caps, 0u);

        uint64_t identifies = 0;
        ASSERT_NO_FATAL_FAILURE(lumra::test::count_identifies_of_bring_up(*drive, &identifies))
            << host.log.text();

        ASSERT_EQ(drive->hot_removed(), 0);
        nlohmann::json rule;
        if (c.identifies_from_last < 0) {
            rule = {{"point", "win32.SetupDiEnumDeviceInterfaces"},
                    {"count", 0},
                    {"action", {{"fail", 259}}}};
        } else {
            rule = identify;
            rule["nth"] = identifies - uint64_t(c.identifies_from_last);
            rule["action"] = {{"fail", 31}};
        }
        ASSERT_GT(lumra::sim::faults::add(rule), 0);
        host.log.clear();
        EXPECT_EQ(drive->hot_plugged(), c.rc) << host.log.text();
        lumra::sim::faults::clear();
        EXPECT_EQ(drive->state, kPdsMissing);
        EXPECT_EQ(drive->instance, -1);
        EXPECT_EQ(drive->caps, 0u);
        EXPECT_FALSE(drive->held_handle);
        std::string line = c.line;
        line.replace(line.find("{}"), 2, nvme_nqn(0));
        EXPECT_TRUE(host.log.has(line)) << host.log.text();
        EXPECT_TRUE(
            host.log.has("error " + nvme_nqn(0) + ": init_drive failed: " + std::to_string(c.rc)))
            << host.log.text();
        EXPECT_TRUE(on_system_driver(nvme_nqn(0))) << "given back";
    }
}

}  // namespace
