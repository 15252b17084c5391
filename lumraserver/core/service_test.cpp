// The service core on the simulated host: start-up with and without a saved configuration
// (fake drives in the simulated driver, a RAID 5 group with a VD, the GPU engine on the SIMT
// executor), the releases of a failed start, the kick under concurrent kickers, the shutdown
// and its refusals, hot plug through the driver's events, the worker's reactions and the
// diagnostic report.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <lumrasim/clock.h>
#include <lumrasim/faults.h>
#include <lumrasim/miniport_device.h>
#include <lumrasim/paths.h>
#include <lumrasim/process.h>
#include <lumrasim/testing.h>
#include <lumrasim/trace.h>
#include <lumrasim/vd_disk.h>
#include <simt/control.h>

#include "lumraserver/core/cc_manager.h"
#include "lumraserver/core/config_store.h"
#include "lumraserver/core/diag_report.h"
#include "lumraserver/core/event_db.h"
#include "lumraserver/core/handler_frame.h"
#include "lumraserver/core/handlers_test_support.h"
#include "lumraserver/core/resource_update_notifier.h"
#include "lumraserver/core/service.h"
#include "lumraserver/drives/drive_group.h"
#include "lumraserver/drives/physical_drive.h"
#include "lumraserver/gpu/device/ipc_layout.h"
#include "lumraserver/gpu/dma_space.h"
#include "lumraserver/gpu/gpu_device.h"
#include "lumraserver/host/process_globals.h"
#include "lumraserver/host/shutdown_cleaner.h"
#include "lumraserver/platform/driver_handle.h"
#include "lumraserver/platform/driver_records.h"
#include "lumraserver/platform/driver_switch.h"
#include "lumraserver/platform/file_io.h"
#include "lumraserver/platform/install_paths.h"
#include "lumraserver/platform/nvme_subsystem.h"
#include "lumraserver/platform/platform_test_support.h"
#include "lumraserver/platform/scsi_query.h"
#include "lumraserver/platform/sed.h"
#include "lumraserver/platform/win_api.h"

namespace lumra {
namespace {

constexpr uint64_t kMemberSectors = 65536;  // 32 MiB members for the groups of these tests

template <class T>
T load(T& field) {
    return std::atomic_ref<T>(field).load();
}

using test::eventually;

// The service log of one test, read under its sink's lock while the core's threads log.
using ServiceLog = test::LogCapture;

class ServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        set_process_cleaner(&process_cleaner_);
        set_singleton_lock(&singleton_lock_);
        sim::cuda::reset_for_tests();
        kernel_ = lumra_os_open_kernel_handle();
        ASSERT_TRUE(kernel_) << log_.text();
    }
    void TearDown() override {
        stop_service();
        kernel_.reset();
        process_cleaner_.run();  // the process-wide store, database and notifier
        set_process_cleaner(nullptr);
        set_singleton_lock(nullptr);
        sim::faults::clear();
        sim::cuda::reset_for_tests();
    }

    // A service over the process-wide store (loaded from the file when there is one).
    LumraService& make_service() {
        service_ = std::make_shared<LumraService>(kernel_, LumraConfig::instance(),
                                                  ResourceUpdateNotifier::instance(), 4);
        return *service_;
    }
    LumraService& start_service() {
        LumraService& s = make_service();
        EXPECT_EQ(s.Initialize(false), 0) << log_.text();
        return s;
    }
    void stop_service() {
        if (!service_) return;
        service_->Shutdown();
        service_.reset();
    }
    // The process-wide singletons go as at the end of a run; the next start reads the files.
    void restart_process() {
        stop_service();
        process_cleaner_.run();
    }

    // A drive as the physical-drive create handler makes it, under the service mutex the
    // caller holds: its record in the configuration and its object in the service's map.
    std::shared_ptr<LumraPhysicalDrive> add_drive(LumraService& s, const std::string& guid,
                                                  luapi::PhysicalDriveType type, uint32_t flags = 0,
                                                  uint64_t sectors = 0) {
        const int32_t pd_id =
            s.config_store->add_pd_config(guid, type, flags, -1, 20000, sectors, 0);
        if (pd_id < 0) return nullptr;
        auto drive =
            LumraPhysicalDrive::create(s.kernel_handle, s.dma_space, s.gpu_device, nullptr, s.ipc,
                                       s.config_store->message().pd_map_v3().at(pd_id));
        if (drive) s.pd_map[guid] = drive;
        return drive;
    }
    std::shared_ptr<LumraPhysicalDrive> add_drive_locked(LumraService& s, const std::string& guid,
                                                         luapi::PhysicalDriveType type) {
        std::lock_guard<std::mutex> lock(s.service_mutex);
        return add_drive(s, guid, type);
    }

    // The administrator's marker ("online", "offline", ...) through the drive edit handler.
    static grpc::Status set_marker(LumraService& s, int32_t pd_id, const std::string& marker) {
        luapi::PhysicalDriveEditRequest edit;
        edit.set_pd_id(pd_id);
        edit.set_attr("marker");
        edit.set_val(marker);
        luapi::PhysicalDriveEditReply edited;
        return s.PhysicalDriveEdit(&edit, &edited);
    }

    // What the drive and group create handlers do: three fake drives in the configuration
    // and the driver, a RAID 5 group of them with one VD, saved and kicked.
    void create_raid5_with_vd(LumraService& s) {
        std::lock_guard<std::mutex> lock(s.service_mutex);
        std::vector<std::shared_ptr<LumraPhysicalDrive>> members;
        for (int i = 0; i < 3; ++i) {
            const std::string guid = "lumra.fake:" + std::to_string(i);
            // Members of 32 MiB, so that a rebuild through the engine ends within a test.
            auto drive = add_drive(s, guid, luapi::PDT_FAKE, kPdfNoMetadata, kMemberSectors);
            ASSERT_TRUE(drive && drive->instance >= 0) << log_.text();
            members.push_back(drive);
        }
        for (const auto& d : members) d->assign_to_dg(0, false);
        const luapi::DriveGroupConfig record =
            s.config_store->add_dg_config(luapi::DGM_RAID5, luapi::DGIT_DEFAULT, members);
        auto group = LumraDriveGroup::create(record.dg_id(), record.mode(), record.block_num(),
                                             members, s.ipc, s.kernel_handle, record.flags(),
                                             record.uuid(), record.sync_pos(), record.init_type(),
                                             record.rebuild_speed());
        ASSERT_TRUE(group);
        ASSERT_EQ(group->start(s.dma_space), 0) << log_.text();
        const luapi::VirtualDriveConfig* vd =
            s.config_store->add_vd_config(*group, group->used_blocks, 4096);
        ASSERT_NE(vd, nullptr);
        ASSERT_NE(group->create_vd(*vd), nullptr) << log_.text();
        s.update_dg_config(*group);
        for (const auto& d : members) s.pds_to_prepare.push_back(d);
        s.dg_map[record.dg_id()] = group;
        s.save_and_notify();
        s.kick_gpu_thread(false);
    }

    bool logged(const std::string& part) const { return log_.text().find(part) != std::string::npos; }

    static bool conf_file_exists() {
        return std::filesystem::exists(sim::native_path(get_conf_path()));
    }

    sim::TempHost host_;
    ServiceLog log_;
    ShutdownCleaner process_cleaner_;
    std::recursive_mutex singleton_lock_;
    std::shared_ptr<LumraHandle> kernel_;
    std::shared_ptr<LumraService> service_;
};

TEST_F(ServiceTest, EmptyConfigurationStartsReadyAndShutsDownClean) {
    LumraService& s = make_service();
    EXPECT_EQ(s.activation_status().error_message(), "Service not activated");
    EXPECT_TRUE(s.PrepareShutdown()) << "a core that never started may stop";
    s.Shutdown();  // nothing to stop, nothing logged
    EXPECT_FALSE(logged("GPU Asserted"));
    ASSERT_EQ(s.Initialize(false), 0) << log_.text();
    EXPECT_TRUE(s.activation_status().ok());
    EXPECT_TRUE(s.ready);
    EXPECT_TRUE(s.event_db && s.cc_manager && s.gpu_device && s.dma_space && s.ipc);
    EXPECT_TRUE(s.pd_map.empty() && s.dg_map.empty());
    EXPECT_EQ(s.ipc->rebuilding_dg_id, -1);
    EXPECT_TRUE(conf_file_exists()) << "the start saves the configuration once";
    EXPECT_EQ(s.Initialize(false), -103) << "a second start changes nothing";
    EXPECT_TRUE(s.PrepareShutdown());

    s.Shutdown();
    EXPECT_FALSE(s.ready);
    EXPECT_FALSE(s.threads_alive());
    EXPECT_FALSE(s.event_db || s.cc_manager || s.gpu_device || s.dma_space);
    EXPECT_EQ(s.ipc, nullptr);
    EXPECT_TRUE(logged("gpu thread: exited")) << log_.text();
    EXPECT_TRUE(logged("worker thread: exited")) << log_.text();
    s.Shutdown();  // a second shutdown does nothing
}

// The start gives the platform layer the drive layer's Opal device before any drive is
// opened, and the shutdown takes it back: the probe of a drive's instance reaches the drive
// (and fails for an instance without one) instead of answering that the build has no SED
// support.
TEST_F(ServiceTest, TheStartRegistersTheOpalDeviceAndTheShutdownRemovesIt) {
    LumraService& s = make_service();
    SedProbeResult probe;
    EXPECT_EQ(lumra_os_sed_query(s.kernel_handle, 77, probe), -130);
    ASSERT_EQ(s.Initialize(false), 0) << log_.text();
    EXPECT_EQ(lumra_os_sed_query(s.kernel_handle, 77, probe), -13) << log_.text();
    s.Shutdown();
    EXPECT_EQ(lumra_os_sed_query(s.kernel_handle, 77, probe), -130);
}

TEST_F(ServiceTest, SavedConfigurationBringsEveryDriveGroupAndVdBack) {
    {
        LumraService& s = start_service();
        create_raid5_with_vd(s);
        ASSERT_TRUE(s.dg_map.at(0)->vds.at(0).running) << log_.text();
    }
    restart_process();
    ASSERT_TRUE(conf_file_exists());

    LumraService& s = start_service();
    ASSERT_EQ(s.pd_map.size(), 3u);
    for (const auto& [guid, drive] : s.pd_map) {
        EXPECT_EQ(drive->dg_id, 0) << guid;
        EXPECT_EQ(drive->state, kPdsOnline) << guid;
        EXPECT_GE(drive->instance, 0) << guid;
    }
    ASSERT_EQ(s.dg_map.size(), 1u);
    LumraDriveGroup& group = *s.dg_map.at(0);
    EXPECT_EQ(group.mode, uint32_t(luapi::DGM_RAID5));
    EXPECT_EQ(group.members.size(), 3u);
    ASSERT_EQ(group.vds.size(), 1u);
    // The first kick relaunched the engine and resumed the group's VD in the driver.
    EXPECT_TRUE(group.vds.at(0).running) << log_.text();
    EXPECT_TRUE(s.pds_to_prepare.empty()) << "the GPU thread prepared the members";
    EXPECT_TRUE(logged("Found disk[0] with SubNQN: lumra.fake:0")) << log_.text();
    const uint64_t requested = load(s.ipc->requested_version);
    EXPECT_EQ(load(s.ipc->running_version), requested);

    // A clean shutdown stores the group without DIRTY. It stops every VD of the group, also
    // one that no longer runs (stopped here; the driver refuses to start it again, so a kick
    // of the worker meanwhile leaves it stopped).
    char point[32];
    std::snprintf(point, sizeof point, "miniport.0x%X", IOCTL_VD_CREATE);
    ASSERT_GT(sim::faults::add({{"point", point}, {"count", 0}, {"action", {{"fail", 31}}}}), 0);
    {
        std::lock_guard<std::mutex> lock(s.service_mutex);
        ASSERT_EQ(group.vds.at(0).stop(), 0) << log_.text();
    }
    ASSERT_FALSE(logged("has not started yet")) << log_.text();
    s.Shutdown();
    EXPECT_TRUE(logged("warning DG0: VD0 has not started yet")) << log_.text();
    sim::faults::clear();
    EXPECT_TRUE(s.pd_map.empty() && s.dg_map.empty());
    restart_process();
    auto store = LumraConfig::instance();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->message().dg_map().at(0).flags() & luapi::DGF_DIRTY, 0u);
    EXPECT_EQ(store->message().pd_map_v3_size(), 3);
}

// A start that fails at a step releases everything the steps before it took.
TEST_F(ServiceTest, FailedStartReleasesWhatItTook) {
    struct Case {
        const char* name;
        const char* point;  // fault rule, or null
        bool bad_record;    // a group names a drive that has no record
        int result;
        const char* line;
    };
    const Case cases[] = {
        {"gpu device", "cuda.cudaSetDeviceFlags", false, -22, "Failed to get GPU device"},
        {"dma space", "miniport.0x42404", false, -12, "Failed to setup host DMA memory"},
        {"device tables", "cuda.cudaMemcpy", false, -12, "Failed to init GPU device resources"},
        {"group member", nullptr, true, -5, "Device not found: guid = lumra.fake:missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.bad_record) {
            auto store = LumraConfig::instance();
            luapi::DriveGroupConfig& g = (*store->message().mutable_dg_map())[0];
            g.set_dg_id(0);
            g.set_mode(luapi::DGM_RAID1);
            (*g.mutable_physical_drives_map())[0] = "lumra.fake:missing";
        }
        if (c.point) {
            ASSERT_GT(sim::faults::add({{"point", c.point}, {"nth", 1}, {"count", 1},
                                        {"action", {{"fail", 2}}}}),
                      0);
        }
        LumraService& s = make_service();
        EXPECT_EQ(s.Initialize(false), c.result) << log_.text();
        EXPECT_TRUE(logged(c.line)) << log_.text();
        EXPECT_FALSE(s.ready);
        EXPECT_FALSE(s.threads_alive());
        EXPECT_FALSE(s.event_db || s.cc_manager || s.gpu_device || s.dma_space);
        EXPECT_EQ(s.ipc, nullptr);
        // Nothing is left for the shutdown, and the miniport holds no mappings of the space.
        s.Shutdown();
        service_.reset();
        sim::faults::clear();
        auto store = LumraConfig::instance();
        store->message().mutable_dg_map()->clear();
    }
}

TEST_F(ServiceTest, UnknownDriveKindFailsTheStart) {
    {
        auto store = LumraConfig::instance();
        luapi::PhysicalDriveConfig& r = (*store->message().mutable_pd_map_v3())[0];
        r.set_pd_id(0);
        r.set_guid("odd:0");
        r.set_pd_type(static_cast<luapi::PhysicalDriveType>(77));
    }
    LumraService& s = make_service();
    EXPECT_EQ(s.Initialize(false), -5);
    EXPECT_TRUE(logged("Failed to initialize PD0")) << log_.text();
    EXPECT_TRUE(logged("Initialize failed: some PD got error: -5")) << log_.text();
    EXPECT_FALSE(s.gpu_device || s.dma_space || s.event_db);
}

// Kickers contend for the service mutex, as handlers, hot plug and the worker do; each one
// returns only after the GPU thread took its configuration.
TEST_F(ServiceTest, EveryKickReturnsAfterItsOwnAcknowledgement) {
    LumraService& s = start_service();
    {
        // The engine's grids run on the SIMT executor for every configuration: each kick
        // stops them and launches them again.
        std::lock_guard<std::mutex> lock(s.service_mutex);
        s.adaptive_kernel = false;
    }
    create_raid5_with_vd(s);
    ASSERT_TRUE(logged("gpu thread: launch gpu kernel")) << log_.text();
    ASSERT_FALSE(logged("gpu idle") || logged("No active DGs")) << log_.text();
    const uint64_t before = load(s.ipc->requested_version);
    constexpr int kKickers = 4, kKicks = 2;
    std::atomic<int> stale{0};
    std::vector<std::thread> kickers;
    for (int k = 0; k < kKickers; ++k) {
        kickers.emplace_back([&] {
            for (int i = 0; i < kKicks; ++i) {
                std::lock_guard<std::mutex> lock(s.service_mutex);
                s.kick_gpu_thread(false);
                if (load(s.ipc->running_version) != load(s.ipc->requested_version)) ++stale;
            }
        });
    }
    for (auto& t : kickers) t.join();
    EXPECT_EQ(stale.load(), 0);
    // The worker may have kicked as well, never fewer than the kickers did.
    EXPECT_GE(load(s.ipc->requested_version), before + kKickers * kKicks);
    EXPECT_TRUE(s.dg_map.at(0)->vds.at(0).running);

    // After the shutdown kick a later kick returns at once.
    s.Shutdown();
    std::lock_guard<std::mutex> lock(s.service_mutex);
    s.kick_gpu_thread(false);
}

TEST_F(ServiceTest, GpuAssertionRefusesShutdownAndLeavesOneReport) {
    LumraService& s = start_service();
    std::atomic_ref<uint32_t>(s.ipc->gpu_asserted).store(1);
    EXPECT_FALSE(s.PrepareShutdown());
    EXPECT_TRUE(logged("GPU Asserted: Force shutdown required.")) << log_.text();
    // The worker takes the report once: the byte is set whatever the copy gave.
    ASSERT_TRUE(eventually([&] { return load(s.ipc->diag_report_done) != 0; })) << log_.text();
    EXPECT_TRUE(logged("GPU assertion occured"));
    EXPECT_TRUE(logged("Generating diagnostic report..."));
    {
        // A kick after the assertion does not wait for a relaunch.
        std::lock_guard<std::mutex> lock(s.service_mutex);
        s.kick_gpu_thread(false);
    }
    s.Shutdown();
    EXPECT_TRUE(s.ready) << "nothing was stopped";
    EXPECT_TRUE(s.threads_alive());

    // One report, named by the local time its stamp holds, with the compressed dump after
    // the stamp.
    std::vector<std::filesystem::path> reports;
    for (const auto& e : std::filesystem::directory_iterator(sim::native_path(get_log_dir())))
        if (e.path().filename().string().rfind("diagReport-", 0) == 0) reports.push_back(e.path());
    EXPECT_EQ(reports.size(), 1u) << log_.text();
    if (!reports.empty()) {
        std::ifstream in(reports[0], std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
        EXPECT_GT(content.size(), 8u + 18u) << "a stamp and a gzip stream";
        int64_t stamp = 0;
        std::memcpy(&stamp, content.data(), std::min<size_t>(8, content.size()));
        EXPECT_EQ(reports[0].filename().string(), diag_report_name(stamp));
    }
    EXPECT_EQ(log_.text().find("Diagnostic report created: "),
              log_.text().rfind("Diagnostic report created: "))
        << "one report per assertion";
    EXPECT_TRUE(logged("Diagnostic report created: ")) << log_.text();

    // The test ends the parked core as the process end would.
    std::atomic_ref<uint32_t>(s.ipc->gpu_asserted).store(0);
    std::atomic_ref<uint8_t>(s.ipc->diag_report_done).store(0);
}

// A block-device drive outside any group leaves and returns through the driver's events:
// recorded and saved, no relaunch of the engine.
TEST_F(ServiceTest, DriverEventsTakeADriveAwayAndBringItBack) {
    LumraService& s = start_service();
    create_raid5_with_vd(s);
    std::string path;
    ASSERT_EQ(lumra_os_scsi_get_path("naa.5FFFFFF000000000", path), 0);
    const std::string guid = "lumra.blk:" + path;
    std::shared_ptr<LumraPhysicalDrive> drive;
    {
        std::lock_guard<std::mutex> lock(s.service_mutex);
        drive = add_drive(s, guid, luapi::PDT_GENERIC_BLK);
        ASSERT_TRUE(drive);
        ASSERT_EQ(drive->state, kPdsUnconfiguredGood) << log_.text();
        s.save_and_notify();
    }
    const std::string pd = "PD" + std::to_string(drive->pd_id);
    const uint64_t before = load(s.ipc->requested_version);

    s.handle_driver_event(1, guid + "  ");
    EXPECT_TRUE(logged("lumra event 1 nqn " + guid + "\n")) << log_.text();
    EXPECT_EQ(drive->state, kPdsMissing) << log_.text();
    s.handle_driver_event(1, guid);
    EXPECT_TRUE(logged(pd + ": already missing")) << log_.text();

    s.handle_driver_event(0, guid);
    EXPECT_EQ(drive->state, kPdsUnconfiguredGood) << log_.text();
    {
        std::lock_guard<std::mutex> lock(s.service_mutex);
        EXPECT_EQ(s.config_store->message().pd_map_v3().at(drive->pd_id).flags(), drive->flags)
            << "the record follows the drive";
    }
    s.handle_driver_event(0, guid);
    EXPECT_TRUE(logged(pd + ": ignore hotplug event in state")) << log_.text();
    // Neither the removal nor the return of a drive outside the groups relaunches the engine
    // (the worker may kick for its own reasons, so look only while it cannot run).
    {
        std::lock_guard<std::mutex> lock(s.service_mutex);
        EXPECT_TRUE(s.pds_to_release.empty() && s.pds_to_prepare.empty());
    }
    (void)before;

    std::vector<EventRecord> events;
    {
        std::lock_guard<std::mutex> lock(s.service_mutex);
        ASSERT_EQ(s.event_db->list_events(0, ~uint64_t{0}, 0, events), 0);
    }
    std::multiset<int32_t> codes;
    for (const auto& e : events) codes.insert(static_cast<int32_t>(e.event_type));
    EXPECT_EQ(codes.count(10010), 1u);
    EXPECT_EQ(codes.count(10009), 1u);

    // An event for a drive the service does not know only hands the controller back.
    s.handle_driver_event(0, "nqn.unknown");
    EXPECT_TRUE(logged("Got PD added event of unknown NVMe: nqn.unknown")) << log_.text();
    // Event 4 writes no event line.
    s.handle_driver_event(4, "");
    EXPECT_FALSE(logged("lumra event 4"));
}

TEST_F(ServiceTest, WorkerMarksAMemberTheGpuReportsFailed) {
    LumraService& s = start_service();
    create_raid5_with_vd(s);
    std::shared_ptr<LumraPhysicalDrive> drive = s.pd_map.at("lumra.fake:2");
    {
        std::lock_guard<std::mutex> lock(s.service_mutex);
        std::atomic_ref<uint32_t>(s.ipc->pd_state[drive->instance]).store(kPdsFailed);
    }
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(s.service_mutex);
        return drive->state != kPdsOnline;
    })) << log_.text();
    EXPECT_TRUE(logged("DG0/PD2(Inst:")) << log_.text();
    std::lock_guard<std::mutex> lock(s.service_mutex);
    EXPECT_EQ(s.config_store->message().pd_map_v3().at(drive->pd_id).flags() & kPdfError,
              drive->flags & kPdfError);
}

// A SCSI drive's disk leaves and comes back: the removal finds the drive by its path whatever
// the letter case, the arrival by the disk's WWID; an arrival without a removal first takes
// the drive away.
TEST_F(ServiceTest, DiskRemovalAndArrivalOfAScsiDrive) {
    LumraService& s = start_service();
    const std::string guid = "naa.5FFFFFF000000000";
    std::shared_ptr<LumraPhysicalDrive> drive;
    {
        std::lock_guard<std::mutex> lock(s.service_mutex);
        drive = add_drive(s, guid, luapi::PDT_SCSI);
        ASSERT_TRUE(drive);
        ASSERT_EQ(drive->state, kPdsUnconfiguredGood) << log_.text();
    }
    const std::string path = drive->devpath;
    std::string upper = path;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    s.handle_disk_removed(upper);
    EXPECT_EQ(drive->state, kPdsMissing) << log_.text();
    EXPECT_TRUE(logged("event thread: guid '" + guid + "' (" + upper + ") got removed")) << log_.text();

    s.handle_disk_added(path);
    EXPECT_EQ(drive->state, kPdsUnconfiguredGood) << log_.text();
    EXPECT_TRUE(logged("event thread: guid '" + guid + "' (" + path + ") added")) << log_.text();

    s.handle_disk_added(path);
    const std::string pd = "PD" + std::to_string(drive->pd_id);
    EXPECT_TRUE(logged(pd + ": hotplugged while not removed previously; remove it first"))
        << log_.text();
    EXPECT_EQ(drive->state, kPdsUnconfiguredGood) << log_.text();

    s.handle_disk_removed(R"(\\?\scsi#disk&ven_other#nothing)");
    EXPECT_TRUE(logged("LumraService::handle_disk_removed exit")) << log_.text();
}

// Adaptive mode: an idle optimal group leaves the kernels stopped until a caller wants them;
// the worker's pass without changes stops them again once nobody does.
TEST_F(ServiceTest, AdaptiveModeRunsTheKernelsOnlyWhileWanted) {
    LumraService& s = start_service();
    create_raid5_with_vd(s);
    auto stopped = [&] {
        std::lock_guard<std::mutex> gpu(s.gpu_lock);
        return s.kernel_stopped;
    };
    {
        std::lock_guard<std::mutex> lock(s.service_mutex);
        ASSERT_TRUE(s.adaptive_kernel);
        ASSERT_EQ(s.dg_map.at(0)->state, uint32_t(luapi::DGS_OPTIMAL)) << log_.text();
        EXPECT_TRUE(s.adaptive_idle());
        EXPECT_TRUE(stopped()) << "the run was refused as idle";
        EXPECT_TRUE(logged("info gpu idle")) << log_.text();

        s.adaptive_wake();
        EXPECT_TRUE(s.kernel_wanted);
        EXPECT_FALSE(stopped()) << "the wanted kernels run";
    }
    // Nobody wants them any more: a worker pass clears the wish and stops the idle kernels.
    EXPECT_TRUE(eventually(stopped)) << log_.text();
    std::lock_guard<std::mutex> lock(s.service_mutex);
    EXPECT_FALSE(s.kernel_wanted);
}

// After an unclean stop the group starts in RESYNC, and the start's own kick resumes its VD in
// the driver: the disk answers while the resync runs, not only once it has ended (the next kick
// comes only then). The resync of these small members may end before the test looks, so the
// start's resume is told from the log's order, not from the state. Once the resync has ended
// and the idle kernels have stopped, the disk still serves writes and reads (the posting wakes
// them). The fake drives of these tests keep no data across a restart; the data itself is
// checked by the whole-system scenarios.
TEST_F(ServiceTest, AVdOfAGroupStartingInResyncIsServedAtOnce) {
    uint32_t kernel_index = 0;
    {
        LumraService& s = start_service();
        create_raid5_with_vd(s);
        std::lock_guard<std::mutex> lock(s.service_mutex);
        kernel_index = static_cast<uint32_t>(s.dg_map.at(0)->vds.at(0).kernel_index);
    }
    restart_process();
    {
        // What an unclean stop leaves in the stored record: the group marked dirty.
        auto store = LumraConfig::instance();
        ASSERT_TRUE(store);
        luapi::DriveGroupConfig& record = store->message().mutable_dg_map()->at(0);
        record.set_flags(record.flags() | luapi::DGF_DIRTY);
    }
    const size_t before_start = log_.text().size();
    LumraService& s = start_service();
    {
        std::lock_guard<std::mutex> lock(s.service_mutex);
        ASSERT_TRUE(s.dg_map.at(0)->vds.at(0).running) << log_.text();
        const std::string text = log_.text().substr(before_start);
        EXPECT_NE(text.find("Drive Group 0 state has transitioned from unknown to resync"),
                  std::string::npos)
            << text;
        // The first kick resumed the VD before any later kick (the one after the resync's end)
        // began.
        const size_t first_kick = text.find("kick gpu thread Start");
        ASSERT_NE(first_kick, std::string::npos) << text;
        const size_t resumed = text.find("DG0: Resume VD0 end", first_kick);
        const size_t second_kick = text.find("kick gpu thread Start", first_kick + 1);
        EXPECT_NE(resumed, std::string::npos) << text;
        EXPECT_LT(resumed, second_kick) << "the VD was created but not resumed by the start\n"
                                        << text;
    }
    auto disk = sim::owned_miniport()->vd_disk(kernel_index);
    ASSERT_TRUE(disk);
    std::vector<uint8_t> back(16 * 4096);
    uint32_t done = 0;
    EXPECT_EQ(disk->read(0, back.data(), static_cast<uint32_t>(back.size()), &done), 0u);
    EXPECT_EQ(done, back.size());
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(s.service_mutex);
        return s.dg_map.at(0)->state == uint32_t(luapi::DGS_OPTIMAL);
    })) << log_.text();

    auto stopped = [&] {
        std::lock_guard<std::mutex> gpu(s.gpu_lock);
        return s.kernel_stopped;
    };
    for (uint8_t round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(eventually(stopped)) << "the idle kernels stop\n" << log_.text();
        std::vector<uint8_t> data(back.size());
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + round);
        const uint64_t offset = uint64_t(round) * 64 * 4096;
        EXPECT_EQ(disk->write(offset, data.data(), static_cast<uint32_t>(data.size()), &done), 0u)
            << log_.text();
        EXPECT_EQ(disk->read(offset, back.data(), static_cast<uint32_t>(back.size()), &done), 0u)
            << log_.text();
        EXPECT_EQ(back, data);
    }
}

// A VD whose stripe-cache target is still open keeps the service from stopping.
TEST_F(ServiceTest, ShutdownIsRefusedWhileAVdIsBusy) {
    namespace process = sim::process;
    process::clear_scripts();
    LumraService& s = start_service();
    create_raid5_with_vd(s);
    LumraVirtualDrive* cache = nullptr;
    LumraVirtualDrive* user = nullptr;
    {
        std::lock_guard<std::mutex> lock(s.service_mutex);
        LumraDriveGroup& group = *s.dg_map.at(0);
        const luapi::VirtualDriveConfig* record =
            s.config_store->add_vd_config(group, group.used_blocks, 1024);
        ASSERT_NE(record, nullptr);
        cache = group.create_vd(*record);
        ASSERT_NE(cache, nullptr);
        user = &group.vds.at(0);
        user->cache_vd = cache;
        cache->cached_vd = user;
        user->cache_active = true;
    }
    process::add_script(
        {"dmsetup info -c -o open --noheadings /dev/mapper/dg0vd0", "1\n", "", 0, 0});
    EXPECT_FALSE(s.PrepareShutdown());
    EXPECT_TRUE(logged("DG0/VD0 busy; Abort shutdown!")) << log_.text();

    process::clear_scripts();
    process::add_script(
        {"dmsetup info -c -o open --noheadings /dev/mapper/dg0vd0", "0\n", "", 0, 0});
    EXPECT_TRUE(s.PrepareShutdown()) << log_.text();
    {
        std::lock_guard<std::mutex> lock(s.service_mutex);
        user->cache_vd = nullptr;
        cache->cached_vd = nullptr;
        user->cache_active = false;
    }
    process::clear_scripts();
}

// A member the GPU gives up is replaced by the registered spare, which joins to be rebuilt.
TEST_F(ServiceTest, WorkerReplacesAFailedMemberWithTheSpare) {
    LumraService& s = start_service();
    create_raid5_with_vd(s);
    std::shared_ptr<LumraPhysicalDrive> spare, failed;
    {
        std::lock_guard<std::mutex> lock(s.service_mutex);
        const std::string guid = "lumra.fake:spare";
        spare = add_drive(s, guid, luapi::PDT_FAKE, kPdfNoMetadata);
        ASSERT_TRUE(spare && spare->instance >= 0) << log_.text();
        s.hotspares.add_spare(spare, {HotspareManager::kAnyGroup});
        s.hotspares.save();
        failed = s.pd_map.at("lumra.fake:1");
        std::atomic_ref<uint32_t>(s.ipc->pd_state[failed->instance]).store(kPdsFailed);
    }
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(s.service_mutex);
        return spare->dg_id == 0;
    })) << log_.text();
    EXPECT_TRUE(logged("DG0: replace failed PD" + std::to_string(failed->pd_id) + " with PD" +
                       std::to_string(spare->pd_id)))
        << log_.text();
    // The engine rebuilds the spare in the background; the worker sees the pass end and
    // brings the member online.
    const bool rebuilt = eventually([&] {
        std::lock_guard<std::mutex> lock(s.service_mutex);
        return spare->state == kPdsOnline;
    });
    EXPECT_TRUE(rebuilt) << log_.text();
    std::lock_guard<std::mutex> lock(s.service_mutex);
    EXPECT_EQ(s.dg_map.at(0)->members.at(1), spare);
    EXPECT_TRUE(s.hotspares.spares().empty());
    EXPECT_EQ(s.config_store->message().dg_map().at(0).physical_drives_map().at(1),
              "lumra.fake:spare");
}

}  // namespace
}  // namespace lumra

namespace lumra {
namespace {

// The server setting turns hardware-accelerated GPU scheduling on; when that changed the
// registry the start stops before the GPU and every gated call waits for the reboot. The
// MCDM flag (set by nothing on this platform) comes first.
TEST_F(ServiceTest, HagsSwitchedOnAtStartGatesEveryCallUntilAReboot) {
    ASSERT_EQ(lumra_os_write_file(get_server_conf_path(), "[global]\nhags = true\n"), 0);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                            LW("SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers"), 0,
                            KEY_SET_VALUE, &key),
              ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteValueW(key, LW("HwSchMode")), ERROR_SUCCESS);
    RegCloseKey(key);

    LumraService& s = make_service();
    EXPECT_EQ(s.Initialize(false), -22) << log_.text();
    EXPECT_TRUE(s.hags_reboot);
    EXPECT_FALSE(s.ready);
    EXPECT_FALSE(s.gpu_device) << "the start stops before the GPU";
    const grpc::Status gate = s.activation_status();
    EXPECT_EQ(gate.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(gate.error_message(), kHagsRebootText);
    luapi::ServiceStatusReply status;
    ASSERT_TRUE(s.ServiceStatus(nullptr, &status).ok());
    EXPECT_TRUE(status.need_reboot());
    EXPECT_FALSE(status.service_ready());
    luapi::PhysicalDriveCreateParameter parameter;
    parameter.add_nvme_devs("lumra.fake:0");
    luapi::PhysicalDriveCreateReply created;
    const grpc::Status refused = s.PhysicalDriveCreate(&parameter, &created);
    EXPECT_EQ(refused.error_message(), kHagsRebootText);
    EXPECT_EQ(created.pds_size(), 0);

    s.mcdm_reboot = true;
    EXPECT_EQ(s.activation_status().error_message(), kMcdmRebootText);
    s.mcdm_reboot = false;

    // After the reboot the setting is in force and changes nothing: the start completes.
    restart_process();
    LumraService& again = start_service();
    EXPECT_TRUE(again.ready);
    EXPECT_FALSE(again.hags_reboot);
    ASSERT_TRUE(again.ServiceStatus(nullptr, &status).ok());
    EXPECT_FALSE(status.need_reboot());
}

// The process-wide singletons of the core live from their first use until the process cleaner
// runs; each release empties its pointer once, and the next use builds a new object.
TEST_F(ServiceTest, TheProcessCleanerEmptiesEverySingletonOnce) {
    std::weak_ptr<LumraConfig> store = LumraConfig::instance();
    std::weak_ptr<ResourceUpdateNotifier> notifier = ResourceUpdateNotifier::instance();
    std::weak_ptr<LumraEventDB> events = LumraEventDB::instance();
    std::weak_ptr<CCManager> cc = CCManager::instance();
    ASSERT_FALSE(store.expired() || notifier.expired() || events.expired() || cc.expired())
        << log_.text();
    EXPECT_EQ(LumraConfig::instance(), store.lock());
    EXPECT_EQ(ResourceUpdateNotifier::instance(), notifier.lock());
    EXPECT_EQ(LumraEventDB::instance(), events.lock());
    EXPECT_EQ(CCManager::instance(), cc.lock());

    process_cleaner_.run();
    EXPECT_TRUE(store.expired());
    EXPECT_TRUE(notifier.expired());
    EXPECT_TRUE(events.expired());
    EXPECT_TRUE(cc.expired());
    process_cleaner_.run();  // nothing is released twice

    auto fresh = LumraConfig::instance();
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(conf_file_exists()) << "the new store reads the file the first one wrote";
}

// A configured NVMe drive's controller that shows up on the system's NVMe driver again is
// taken back: switched to the product's driver, gone from the system's listing, and the
// driver's "drive added" brings the drive back; controllers that are no drives stay where
// they are, and before the core is ready nothing moves.
TEST_F(ServiceTest, NvmeSubsystemArrivalTakesAConfiguredControllerBack) {
    const std::string nqn = "nqn.2024-01.org.example.lumrasim:nvme0";
    const std::string other = "nqn.2024-01.org.example.lumrasim:nvme1";
    auto on_system = [](const std::string& id) {
        NVMeSubsystemList list;
        EXPECT_EQ(lumra_os_nvme_list_subsystems(list), 0);
        return list.subsystems.count(id) != 0;
    };
    LumraService& s = make_service();
    s.handle_nvme_subsys_added(nqn);
    EXPECT_TRUE(on_system(nqn)) << "not ready: nothing moves";
    ASSERT_EQ(s.Initialize(false), 0) << log_.text();
    std::shared_ptr<LumraPhysicalDrive> drive;
    {
        std::lock_guard<std::mutex> lock(s.service_mutex);
        drive = add_drive(s, nqn, luapi::PDT_NVME_PCI);
        ASSERT_TRUE(drive && drive->instance >= 0) << log_.text();
    }
    EXPECT_FALSE(on_system(nqn)) << "the drive's controller is on the product's driver";

    // The controller leaves the product's driver (the driver reports the drive gone) and
    // comes back on the system's. A drive with a SED key comes back the same way: it is
    // unlocked once it is the product driver's again.
    for (const char* key : {"", "key-of-a-drive-without-tper"}) {
        SCOPED_TRACE(key);
        drive->sed_key = key;
        ASSERT_EQ(lumra_os_nvme_unbind(nqn), 0) << log_.text();
        s.handle_driver_event(1, nqn);
        EXPECT_EQ(drive->state, kPdsMissing) << log_.text();
        ASSERT_TRUE(on_system(nqn));
        s.handle_nvme_subsys_added(nqn + " \r\n");
        EXPECT_TRUE(logged("LumraService::handle_nvme_subsys_added: " + nqn + "\n"))
            << log_.text();
        EXPECT_FALSE(on_system(nqn)) << log_.text();
        s.handle_driver_event(0, nqn);
        EXPECT_EQ(drive->state, kPdsUnconfiguredGood) << log_.text();
    }

    s.handle_nvme_subsys_added(other);
    EXPECT_TRUE(on_system(other)) << "not a drive of the service";
}

// A drive pulled while the service still writes to it: the write fails before the driver's
// removal event arrives, and the worker takes the drive offline for it. The removal explains
// the failure, so the drive comes back as a pulled drive does; an administrator's offline
// marker stays through a pull.
TEST_F(ServiceTest, AWriteThatFailedBecauseTheDriveWasPulledDoesNotKeepItOffline) {
    const std::string nqn = "nqn.2024-01.org.example.lumrasim:nvme0";
    LumraService& s = start_service();
    const std::shared_ptr<LumraPhysicalDrive> drive =
        add_drive_locked(s, nqn, luapi::PDT_NVME_PCI);
    ASSERT_TRUE(drive && drive->state == kPdsUnconfiguredGood) << log_.text();
    auto pull_and_reinsert = [&] {
        ASSERT_EQ(
            sim::miniport_hook({{"hook", "ctrl.remove"}, {"ctrl", "nvme0"}}).value("ok", false),
            true);
        s.handle_driver_event(1, nqn);
        ASSERT_EQ(drive->state, kPdsMissing) << log_.text();
        ASSERT_EQ(
            sim::miniport_hook({{"hook", "ctrl.insert"}, {"ctrl", "nvme0"}}).value("ok", false),
            true);
        s.handle_driver_event(0, nqn);
    };

    ASSERT_EQ(sim::miniport_hook({{"hook", "ctrl.remove"}, {"ctrl", "nvme0"}}).value("ok", false),
              true);
    {
        std::lock_guard<std::mutex> lock(s.service_mutex);
        std::vector<uint8_t> header(4096, 0);
        EXPECT_NE(drive->write_metadata_region(0, header.data(), header.size()), 0);
        // The worker's pass, unless its own pass came first.
        s.handle_internal_io_failures();
        EXPECT_EQ(drive->state, kPdsOffline) << log_.text();
    }
    EXPECT_TRUE(logged("error Failed to internal IO to PD" + std::to_string(drive->pd_id) +
                       "; mark offline"))
        << log_.text();
    s.handle_driver_event(1, nqn);
    EXPECT_EQ(drive->state, kPdsMissing) << log_.text();
    ASSERT_EQ(sim::miniport_hook({{"hook", "ctrl.insert"}, {"ctrl", "nvme0"}}).value("ok", false),
              true);
    s.handle_driver_event(0, nqn);
    {
        std::lock_guard<std::mutex> lock(s.service_mutex);
        EXPECT_EQ(drive->state, kPdsUnconfiguredGood) << log_.text();
        EXPECT_FALSE(s.handle_internal_io_failures()) << "nothing failed on the returned drive";
        EXPECT_EQ(s.config_store->message().pd_map_v3().at(drive->pd_id).flags(), drive->flags)
            << "the record follows the drive";
    }

    // Taken offline by the administrator: it stays offline through a pull.
    ASSERT_TRUE(set_marker(s, drive->pd_id, "offline").ok()) << log_.text();
    ASSERT_EQ(drive->state, kPdsOffline);
    ASSERT_NO_FATAL_FAILURE(pull_and_reinsert());
    EXPECT_EQ(drive->state, kPdsOffline) << log_.text();
}

// A drive the worker took offline for a failed internal I/O and the administrator put online
// again stays online through the worker's next pass; a new failure takes it offline again.
TEST_F(ServiceTest, AnAdministratorsOnlineForgivesAFailedInternalIoButNotTheNextOne) {
    const std::string nqn = "nqn.2024-01.org.example.lumrasim:nvme0";
    LumraService& s = start_service();
    const std::shared_ptr<LumraPhysicalDrive> drive =
        add_drive_locked(s, nqn, luapi::PDT_NVME_PCI);
    ASSERT_TRUE(drive && drive->state == kPdsUnconfiguredGood) << log_.text();
    char point[32];
    std::snprintf(point, sizeof point, "miniport.0x%X", IOCTL_PCI_INTERNAL_IO);
    auto fail_internal_io = [&] {
        // Every internal I/O of the drive fails until the flush did: a service thread's own I/O
        // to the drive may come first (it fails the same way).
        const int rule = sim::faults::add({{"point", point}, {"action", {{"fail", 31}}}});
        ASSERT_GT(rule, 0);
        std::lock_guard<std::mutex> lock(s.service_mutex);
        EXPECT_NE(drive->flush(), 0);
        sim::faults::remove(rule);
        EXPECT_TRUE(drive->io_failed);
        // The worker's pass, unless its own pass came first.
        s.handle_internal_io_failures();
        EXPECT_EQ(drive->state, kPdsOffline) << log_.text();
    };
    ASSERT_NO_FATAL_FAILURE(fail_internal_io());

    ASSERT_TRUE(set_marker(s, drive->pd_id, "online").ok()) << log_.text();
    {
        std::lock_guard<std::mutex> lock(s.service_mutex);
        EXPECT_EQ(drive->state, kPdsUnconfiguredGood) << log_.text();
        EXPECT_FALSE(s.handle_internal_io_failures()) << "the worker's next pass";
        EXPECT_EQ(drive->state, kPdsUnconfiguredGood) << log_.text();
        EXPECT_EQ(s.config_store->message().pd_map_v3().at(drive->pd_id).flags(), drive->flags);
        EXPECT_EQ(drive->flush(), 0) << log_.text();
    }

    ASSERT_NO_FATAL_FAILURE(fail_internal_io());
}

}  // namespace
}  // namespace lumra
