// The physical-drive handlers through real gRPC on loopback, against a started service core on
// a fresh simulated host (six NVMe controllers, a boot disk and two SAS disks, one of them
// holding a volume), with the real drive layer.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <lumrasim/clock.h>
#include <lumrasim/faults.h>
#include <lumrasim/machine.h>
#include <lumrasim/miniport_device.h>
#include <lumrasim/testing.h>
#include <lumrasim/trace.h>
#include <simt/control.h>
#include <zlib.h>

#include "api_services.h"
#include "config_store.h"
#include "drive_admission.h"
#include "handlers_test_support.h"
#include "lumraserver/drives/drive_group.h"
#include "lumraserver/drives/hotspare_manager.h"
#include "lumraserver/drives/physical_drive.h"
#include "lumraserver/host/process_globals.h"
#include "lumraserver/host/shutdown_cleaner.h"
#include "lumraserver/platform/boot_disk.h"
#include "lumraserver/platform/disk_enum.h"
#include "lumraserver/platform/driver_commands.h"
#include "lumraserver/platform/driver_handle.h"
#include "lumraserver/platform/driver_records.h"
#include "lumraserver/platform/file_io.h"
#include "lumraserver/platform/install_paths.h"
#include "lumraserver/platform/machine_choice_test_support.h"
#include "lumraserver/platform/nvme_subsystem.h"
#include "lumraserver/platform/raw_io.h"
#include "resource_update_notifier.h"
#include "service.h"

namespace lumra {
namespace {

using grpc::StatusCode;

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A started service core behind the public router on a loopback port.
class PdHandlers : public ::testing::Test, protected test::LoopbackRouters {
  protected:
    void SetUp() override {
        set_process_cleaner(&process_cleaner_);
        set_singleton_lock(&singleton_lock_);
        sim::cuda::reset_for_tests();
        kernel_ = lumra_os_open_kernel_handle();
        ASSERT_TRUE(kernel_);
        core_ = std::make_shared<LumraService>(kernel_, LumraConfig::instance(),
                                               ResourceUpdateNotifier::instance(), 4);
        serve(core_);
        if (HasFatalFailure()) return;

        ASSERT_EQ(lumra_os_nvme_list_subsystems(subsystems_), 0);
        ASSERT_EQ(subsystems_.subsystems.size(), 6u);
        std::set<std::string> disks;
        lumra_os_list_disks(disks);
        for (const std::string& path : disks) {
            std::string id;
            int32_t kind = 0;
            if (lumra_os_get_disk_id(path, id, kind) != 0) continue;
            const std::string l = lower(id);
            if (l.find("5ffffff0000000b0") != std::string::npos) boot_id_ = id;
            if (l.find("5ffffff000000000") != std::string::npos) sas0_id_ = id;
            if (l.find("5ffffff000000001") != std::string::npos) sas1_id_ = id;
        }
        ASSERT_FALSE(boot_id_.empty());
        ASSERT_FALSE(sas1_id_.empty());
    }
    void TearDown() override {
        stop_serving();
        if (started_) core_->Shutdown();
        core_.reset();
        kernel_.reset();
        process_cleaner_.run();
        set_process_cleaner(nullptr);
        set_singleton_lock(nullptr);
        sim::faults::clear();
        sim::cuda::reset_for_tests();
    }

    void start() {
        ASSERT_EQ(core_->Initialize(false), 0);
        started_ = true;
    }
    // Controllers 0 and 1 as drives of 32 MiB (a pass over them ends within a test), PD0 and
    // PD1, in DG0, a RAID 1 group, once it is optimal.
    void make_small_raid1() {
        luapi::PhysicalDriveCreateReply created;
        ASSERT_TRUE(create({nqn(0), nqn(1)}, created, 32ull << 20).ok());
        for (const auto& r : created.pds()) ASSERT_EQ(r.code(), 0) << r.error_message();
        ASSERT_TRUE(create_group(luapi::DGM_RAID1, {0, 1}).ok());
        ASSERT_TRUE(test::eventually([&] { return dg_state(0) == luapi::DGS_OPTIMAL; }));
    }
    uint32_t dg_state(int32_t dg_id) const {
        return test::under_service_lock(*core_, [&] { return core_->dg_map.at(dg_id)->state; });
    }
    // The service stopped and started again from the saved configuration; `stopped` runs in
    // between.
    void restart(const std::function<void()>& stopped = nullptr) {
        stop_serving();
        core_->Shutdown();
        started_ = false;
        core_.reset();
        process_cleaner_.run();
        if (stopped) stopped();
        core_ = std::make_shared<LumraService>(kernel_, LumraConfig::instance(),
                                               ResourceUpdateNotifier::instance(), 4);
        serve(core_);
        start();
    }

    grpc::Status create(const std::vector<std::string>& devices,
                        luapi::PhysicalDriveCreateReply& reply, uint64_t restricted_size = 0) {
        luapi::PhysicalDriveCreateRequest request;
        for (const auto& d : devices) request.add_nvme_devs(d);
        request.set_restricted_size(restricted_size);
        grpc::ClientContext context;
        reply.Clear();
        return pub_->PhysicalDriveCreate(&context, request, &reply);
    }

    // The n-th default controller's NQN and the device path of its namespace.
    std::string nqn(int n) const {
        for (const auto& [id, s] : subsystems_.subsystems) {
            if (s.serial.find("SIMNVME000000000000" + std::to_string(n)) != std::string::npos)
                return id;
        }
        return {};
    }
    std::string path(int n) const {
        return subsystems_.subsystems.at(nqn(n)).namespaces.begin()->second.path;
    }

    std::vector<luapi::NVMeDrive> nvme_list() {
        grpc::ClientContext context;
        luapi::NVMeDriveListReply reply;
        EXPECT_TRUE(pub_->NVMeDriveList(&context, {}, &reply).ok());
        return {reply.nvme_drives().begin(), reply.nvme_drives().end()};
    }
    std::vector<std::string> nvme_paths() {
        grpc::ClientContext context;
        luapi::NVMeDriveListPathReply reply;
        EXPECT_TRUE(pub_->NVMeDriveListPath(&context, {}, &reply).ok());
        return {reply.nvme_paths().begin(), reply.nvme_paths().end()};
    }

    grpc::Status replace(int32_t old_pd_id, const std::string& new_dev) {
        grpc::ClientContext context;
        luapi::PhysicalDriveReplaceRequest request;
        request.set_old_pd_id(old_pd_id);
        request.set_new_dev(new_dev);
        luapi::PhysicalDriveReplaceReply reply;
        return pub_->PhysicalDriveReplace(&context, request, &reply);
    }
    grpc::Status edit(int32_t pd_id, const std::string& attr, const std::string& val) {
        grpc::ClientContext context;
        luapi::PhysicalDriveEditRequest request;
        request.set_pd_id(pd_id);
        request.set_attr(attr);
        request.set_val(val);
        luapi::PhysicalDriveEditReply reply;
        return pub_->PhysicalDriveEdit(&context, request, &reply);
    }
    grpc::Status mark(int32_t pd_id, const std::string& marker) {
        return edit(pd_id, "marker", marker);
    }
    grpc::Status create_group(luapi::DriveGroupMode mode, const std::vector<uint32_t>& pd_ids) {
        grpc::ClientContext context;
        luapi::DriveGroupCreateRequest request;
        request.set_mode(mode);
        for (uint32_t id : pd_ids) request.add_pd_ids(id);
        luapi::DriveGroupCreateReply reply;
        return pub_->DriveGroupCreate(&context, request, &reply);
    }
    // Bytes of the n-th default controller's namespace image.
    std::vector<uint8_t> image(int n, uint64_t offset, size_t length) {
        std::vector<uint8_t> bytes(length, 0);
        const int fd =
            ::open(host_.path("disks/nvme" + std::to_string(n) + "n1.img").c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::pread(fd, bytes.data(), length, static_cast<off_t>(offset)),
                  static_cast<ssize_t>(length));
        ::close(fd);
        return bytes;
    }

    // The stored configuration as it is between two changes: the service's threads write it
    // under the service mutex.
    luapi::LumraConfig stored() const {
        std::lock_guard<std::mutex> lock(core_->service_mutex);
        return core_->config_store->message();
    }
    static std::optional<luapi::PhysicalDriveConfig> find_record(const luapi::LumraConfig& config,
                                                                 const std::string& guid) {
        for (const auto& [pd_id, record] : config.pd_map_v3()) {
            if (record.guid() == guid) return record;
        }
        return std::nullopt;
    }
    std::optional<luapi::PhysicalDriveConfig> record_of(const std::string& guid) const {
        return find_record(stored(), guid);
    }
    // The live drives as the service's threads leave them between two changes.
    size_t live_count(const std::string& guid) const {
        return test::under_service_lock(*core_, [&] { return core_->pd_map.count(guid); });
    }
    uint32_t live_state(const std::string& guid) const {
        return test::under_service_lock(*core_, [&] { return core_->pd_map.at(guid)->state; });
    }

    sim::TempHost host_;
    ShutdownCleaner process_cleaner_;
    std::recursive_mutex singleton_lock_;
    std::shared_ptr<LumraHandle> kernel_;
    std::shared_ptr<LumraService> core_;
    bool started_ = false;
    NVMeSubsystemList subsystems_;
    std::string boot_id_, sas0_id_, sas1_id_;
};

TEST_F(PdHandlers, CreatesDrivesByNqnPathWwidAndTestName) {
    start();
    luapi::PhysicalDriveCreateReply reply;
    const std::vector<std::string> devices = {nqn(0), path(1) + "\r\n", sas0_id_,
                                              "lumra.fake:a \t"};
    ASSERT_TRUE(create(devices, reply, 1000000000).ok());
    ASSERT_EQ(reply.pds_size(), 4);
    const std::string guids[] = {nqn(0), nqn(1), sas0_id_, "lumra.fake:a"};
    const std::string reqnames[] = {nqn(0), path(1), sas0_id_, "lumra.fake:a"};
    std::set<int32_t> ids;
    for (int i = 0; i < 4; ++i) {
        const auto& r = reply.pds(i);
        SCOPED_TRACE(guids[i]);
        EXPECT_EQ(r.code(), 0) << r.error_message();
        EXPECT_EQ(r.guid(), guids[i]);
        EXPECT_EQ(r.reqname(), reqnames[i]);
        EXPECT_GE(r.pd_id(), 0);
        ids.insert(r.pd_id());
        ASSERT_EQ(live_count(guids[i]), 1u);
        const auto record = record_of(guids[i]);
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->pd_id(), r.pd_id());
        EXPECT_EQ(record->uuid(), r.pd_uuid());
        EXPECT_NE(r.pd_uuid(), 0u);
        EXPECT_EQ(record->restricted_nr_sects(), 1953125u);
        // An NVMe controller's own ready time replaces the default once the drive is up.
        EXPECT_EQ(record->timeout_ms(), i < 2 ? 15000u : 20000u);
        EXPECT_EQ(live_state(guids[i]), kPdsUnconfiguredGood);
    }
    EXPECT_EQ(ids, (std::set<int32_t>{0, 1, 2, 3}));
    EXPECT_EQ(record_of(nqn(0))->pd_type(), luapi::PDT_NVME_PCI);
    EXPECT_EQ(record_of(sas0_id_)->pd_type(), luapi::PDT_SCSI);
    EXPECT_EQ(record_of("lumra.fake:a")->pd_type(), luapi::PDT_FAKE);

    // The drives come back from the saved configuration after a restart.
    restart();
    for (const auto& g : guids) {
        ASSERT_EQ(live_count(g), 1u) << g;
        // The fake drive has a metadata area in its record but no media to read it from.
        EXPECT_EQ(live_state(g), kPdsUnconfiguredGood) << g;
    }
}

TEST_F(PdHandlers, EveryRefusalHasItsCodeAndTextAndLeavesNoRecord) {
    start();
    luapi::PhysicalDriveCreateReply reply;
    ASSERT_TRUE(create({nqn(3), "lumra.fake:x"}, reply).ok());
    ASSERT_EQ(reply.pds(0).code(), 0) << reply.pds(0).error_message();
    ASSERT_EQ(reply.pds(1).code(), 0) << reply.pds(1).error_message();

    struct Case {
        std::string device;
        std::string guid;  // expected resolved identifier ("" when it does not resolve)
        int code;
        std::string text;
    };
    const std::string bad_path =
        "\\\\?\\scsi#disk&ven_none#0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
    const std::vector<Case> cases = {
        {bad_path, "", 5, "Invalid device path " + bad_path},
        {"nqn.2024-01.org.example.lumrasim:nothing", "", 5,
         "Invalid GUID nqn.2024-01.org.example.lumrasim:nothing"},
        {nqn(2), nqn(2), 0, ""},
        {path(2), nqn(2), 9, "Device " + nqn(2) + " is being created (duplicated operation)."},
        {boot_id_, boot_id_, 9, "Device " + boot_id_ + " is used by rootfs."},
        {sas1_id_, sas1_id_, 9, "Device " + sas1_id_ + " is busy"},
        {"lumra.fake:x", "lumra.fake:x", 6, "Device lumra.fake:x has already been created"},
        // A controller the service took has left the system's listing: its NQN is unknown.
        {nqn(3), "", 5, "Invalid GUID " + nqn(3)},
        {"lumra.nvmeof:remote", "lumra.nvmeof:remote", 9,
         "Failed to create PD with \"lumra.nvmeof:remote\""},
    };
    std::vector<std::string> devices;
    for (const auto& c : cases) devices.push_back(c.device);
    const size_t before = stored().pd_map_v3_size();
    ASSERT_TRUE(create(devices, reply).ok());
    ASSERT_EQ(reply.pds_size(), static_cast<int>(cases.size()));
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& r = reply.pds(static_cast<int>(i));
        SCOPED_TRACE(cases[i].device);
        EXPECT_EQ(r.code(), cases[i].code);
        EXPECT_EQ(r.error_message(), cases[i].text);
        EXPECT_EQ(r.guid(), cases[i].guid);
        EXPECT_EQ(r.reqname(), cases[i].device);
        if (cases[i].code != 0) {
            EXPECT_EQ(r.pd_id(), -1);
        }
    }
    // Only the one accepted device left a record.
    EXPECT_EQ(stored().pd_map_v3_size(), before + 1);
    EXPECT_FALSE(record_of(boot_id_).has_value());
    EXPECT_FALSE(record_of(sas1_id_).has_value());
    EXPECT_FALSE(record_of("lumra.nvmeof:remote").has_value());
    EXPECT_EQ(live_count(boot_id_), 0u);
}

// A name of megabytes is refused with a text that quotes only its start: the reply is never
// a copy of what was sent (twice over for a create, in the request name and the refusal).
TEST_F(PdHandlers, RefusalsQuoteOnlyTheStartOfAnOversizeName) {
    start();
    luapi::PhysicalDriveCreateReply created;
    ASSERT_TRUE(create({"lumra.fake:x"}, created).ok());
    ASSERT_EQ(created.pds(0).code(), 0) << created.pds(0).error_message();
    const int32_t pd_id = created.pds(0).pd_id();

    const std::string huge_guid = "nqn." + std::string(3 << 20, 'g');
    const std::string huge_path = "\\\\?\\" + std::string(4000000, 'p');
    const auto cut = [](const std::string& name) { return name.substr(0, 256) + "..."; };
    const auto created_refusal = [&](const std::string& device) {
        luapi::PhysicalDriveCreateReply reply;
        EXPECT_TRUE(create({device}, reply).ok());
        return reply.pds_size() == 1 ? reply.pds(0).error_message() : std::string("no entry");
    };
    struct Case {
        std::string what;
        std::function<std::string()> refusal;
        std::string expected;
    };
    const Case cases[] = {
        {"create by identifier", [&] { return created_refusal(huge_guid); },
         "Invalid GUID " + cut(huge_guid)},
        {"create by path", [&] { return created_refusal(huge_path); },
         "Invalid device path " + cut(huge_path)},
        {"replace by identifier", [&] { return replace(pd_id, huge_guid).error_message(); },
         "Not found device guid " + cut(huge_guid)},
        {"replace by path", [&] { return replace(pd_id, huge_path).error_message(); },
         "Not found device path " + cut(huge_path)},
        {"edit attribute", [&] { return edit(pd_id, huge_guid, "on").error_message(); },
         "Unknown attribute: " + cut(huge_guid)},
        {"edit value", [&] { return edit(pd_id, "locating", huge_guid).error_message(); },
         "Unknown value: " + cut(huge_guid)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.refusal(), c.expected) << c.what;

    // The service goes on serving.
    ASSERT_TRUE(create({"lumra.fake:y"}, created).ok());
    EXPECT_EQ(created.pds(0).code(), 0) << created.pds(0).error_message();
}

// Every record of a call is entered before its drive comes up, and a drive that came up
// saves them all. One that then fails to come up is gone from the saved configuration too:
// a restart that follows without another save must not bring back a drive the caller was
// told had failed.
TEST_F(PdHandlers, ADriveThatFailsToComeUpIsGoneFromTheSavedConfiguration) {
    start();
    auto saved = [] {
        luapi::LumraConfig config;
        std::string bytes;
        // Read while the service may be writing it: an unreadable file counts as empty.
        if (lumra_os_read_file(get_conf_path(), bytes, false) != 0 ||
            !config.ParseFromString(bytes))
            config.Clear();
        return config;
    };
    char query[32];
    std::snprintf(query, sizeof query, "miniport.0x%X", IOCTL_PCI_NVME_QUERY);
    // The controller's bring-up waits at its first query until the other drive is saved.
    const int held = sim::faults::add({{"point", query},
                                       {"match", {{"nqn", nqn(2)}}},
                                       {"count", 1},
                                       {"action", {{"hang", true}}}});
    ASSERT_GT(held, 0);
    luapi::PhysicalDriveCreateReply reply;
    grpc::Status status;
    std::thread call([&] { status = create({"lumra.fake:ok", nqn(2)}, reply); });
    const test::HeldCall release(held, call, [] { sim::clock::reset(); });
    EXPECT_TRUE(
        test::eventually([&] { return find_record(saved(), "lumra.fake:ok").has_value(); }));
    EXPECT_TRUE(find_record(saved(), nqn(2)).has_value()) << "entered before its drive is up";
    ASSERT_TRUE(test::eventually([&] { return sim::faults::fired(held) == 1; }));
    // The controller is pulled meanwhile: its query fails, every try, and the drive is not
    // made. The tries wait a second of the host's clock each.
    sim::clock::set_rate(1000);
    ASSERT_EQ(sim::miniport_hook({{"hook", "ctrl.remove"}, {"ctrl", "nvme2"}}).value("ok", false),
              true);
    sim::faults::remove(held);
    call.join();
    sim::clock::reset();
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(reply.pds_size(), 2);
    EXPECT_EQ(reply.pds(0).code(), 0) << reply.pds(0).error_message();
    EXPECT_EQ(reply.pds(1).code(), StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(reply.pds(1).error_message(), "Failed to create PD with \"" + nqn(2) + "\"");

    const luapi::LumraConfig after = saved();
    EXPECT_TRUE(find_record(after, "lumra.fake:ok").has_value());
    EXPECT_FALSE(find_record(after, nqn(2)).has_value());
    EXPECT_EQ(after.pd_map_v3_size(), 1);
}

TEST_F(PdHandlers, ThirtyTwoDrivesAtMost) {
    start();
    std::vector<std::string> devices;
    for (int i = 0; i <= 32; ++i) devices.push_back("lumra.fake:" + std::to_string(i));
    luapi::PhysicalDriveCreateReply reply;
    ASSERT_TRUE(create(devices, reply).ok());
    ASSERT_EQ(reply.pds_size(), 33);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(reply.pds(i).code(), 0) << reply.pds(i).error_message();
    EXPECT_EQ(reply.pds(32).code(), 8);
    EXPECT_EQ(reply.pds(32).error_message(), "Exceed max PD number: 32");
    EXPECT_EQ(reply.pds(32).pd_id(), -1);
    EXPECT_EQ(stored().pd_map_v3_size(), 32);
    EXPECT_EQ(test::under_service_lock(*core_, [&] { return core_->pd_map.size(); }), 32u);
}

TEST_F(PdHandlers, ANotStartedServiceRefusesAndAnEmptyListIsFine) {
    luapi::PhysicalDriveCreateReply reply;
    grpc::Status status = create({nqn(0)}, reply);
    EXPECT_EQ(status.error_code(), StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "Service not activated");
    EXPECT_EQ(reply.pds_size(), 0);

    start();
    EXPECT_TRUE(create({}, reply).ok());
    EXPECT_EQ(reply.pds_size(), 0);
}

TEST_F(PdHandlers, ListsAndDescribesTheLiveDrives) {
    start();
    luapi::PhysicalDriveCreateReply created;
    // pd_ids follow request order, GUIDs sort the other way round.
    ASSERT_TRUE(create({"lumra.fake:z", nqn(1), nqn(0), sas0_id_}, created).ok());
    for (const auto& r : created.pds()) ASSERT_EQ(r.code(), 0) << r.error_message();

    {
        grpc::ClientContext context;
        luapi::PhysicalDriveListIDReply ids;
        ASSERT_TRUE(pub_->PhysicalDriveListID(&context, {}, &ids).ok());
        // GUID order: "lumra.fake:z", "naa.…", then the two NQNs.
        EXPECT_EQ(std::vector<uint32_t>(ids.pd_ids().begin(), ids.pd_ids().end()),
                  (std::vector<uint32_t>{0, 3, 2, 1}));
    }

    // A group 1 made of PD1 and PD2 (the two NVMe drives) and a spare.
    ASSERT_TRUE(create_group(luapi::DGM_RAID1, {1, 2}).ok());
    {
        std::lock_guard<std::mutex> lock(core_->service_mutex);
        core_->hotspares.add_spare(core_->pd_map.at("lumra.fake:z"), {2, 0});
        core_->hotspares.add_spare(core_->pd_map.at(sas0_id_), {HotspareManager::kAnyGroup});
    }

    auto list = [&](int32_t dg_id, bool all, bool free, luapi::PhysicalDriveListReply& reply) {
        grpc::ClientContext context;
        luapi::PhysicalDriveListRequest request;
        request.set_dg_id(dg_id);
        request.set_all(all);
        request.set_free(free);
        reply.Clear();
        return pub_->PhysicalDriveList(&context, request, &reply);
    };
    auto listed_ids = [](const luapi::PhysicalDriveListReply& reply) {
        std::vector<int32_t> ids;
        for (const auto& d : reply.physical_drives()) ids.push_back(d.pd_id());
        return ids;
    };
    luapi::PhysicalDriveListReply rows;
    grpc::Status status = list(1, false, false, rows);
    EXPECT_EQ(status.error_code(), StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), "DG1 not found");
    ASSERT_TRUE(list(0, false, false, rows).ok());
    EXPECT_EQ(listed_ids(rows), (std::vector<int32_t>{2, 1}));
    ASSERT_TRUE(list(-1, false, true, rows).ok());
    EXPECT_EQ(listed_ids(rows), (std::vector<int32_t>{0, 3}));
    ASSERT_TRUE(list(0, false, true, rows).ok());
    EXPECT_EQ(listed_ids(rows), (std::vector<int32_t>{0, 3, 2, 1}));
    ASSERT_TRUE(list(7, true, false, rows).ok());
    ASSERT_EQ(rows.physical_drives_size(), 4);
    EXPECT_EQ(rows.physical_drives(0).hotspare(), "0, 2");
    EXPECT_EQ(rows.physical_drives(1).hotspare(), "global");
    EXPECT_EQ(rows.physical_drives(2).hotspare(), "");
    EXPECT_EQ(rows.physical_drives(0).dg_state(), 0);
    EXPECT_EQ(rows.physical_drives(0).rebuild_end_pos(), ~uint64_t{0});
    EXPECT_EQ(rows.physical_drives(1).numa_node(), -1) << "a SCSI drive has no NUMA node";

    auto describe = [&](int32_t pd_id, luapi::PhysicalDriveDescribeReply& reply) {
        grpc::ClientContext context;
        luapi::PhysicalDriveDescribeRequest request;
        request.set_pd_id(pd_id);
        reply.Clear();
        return pub_->PhysicalDriveDescribe(&context, request, &reply);
    };
    luapi::PhysicalDriveDescribeReply described;
    status = describe(9, described);
    EXPECT_EQ(status.error_code(), StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), "PD9 not found");

    ASSERT_TRUE(describe(2, described).ok());
    const auto& d = described.physical_drive_detail();
    EXPECT_EQ(d.pd_id(), 2);
    EXPECT_EQ(d.dg_id(), 0);
    EXPECT_EQ(d.guid(), nqn(0));
    // The model comes as the controller reports it, blank padded to 40 characters.
    EXPECT_EQ(trim_trailing_blanks(d.model()), "SIM NVMe Disk");
    EXPECT_EQ(d.serial(), "SIMNVME0000000000000");
    // 320 MiB less the 64 MiB metadata area, in 512-byte sectors.
    EXPECT_EQ(d.sector_num(), (256u << 20) / 512);
    EXPECT_EQ(d.devpath(),
              test::under_service_lock(*core_, [&] { return core_->pd_map.at(nqn(0))->devpath; }));
    EXPECT_EQ(d.state(), luapi::PDS_ONLINE);
    EXPECT_NE(d.dg_state(), 0);
    EXPECT_EQ(d.rebuild_end_pos(), test::under_service_lock(*core_, [&] {
                  return core_->dg_map.at(0)->member_sectors();
              }));
    EXPECT_EQ(d.numa_node(), 0);
    EXPECT_EQ(d.uuid(), created.pds(2).pd_uuid());
    EXPECT_EQ(d.smart_log().temperature(), 35u);
    EXPECT_EQ(d.smart_log().available_spare(), 100u);
    EXPECT_EQ(d.smart_log().spare_thresh(), 10u);
    EXPECT_EQ(d.smart_log().percent_used(), 1u);

    ASSERT_TRUE(describe(3, described).ok());
    EXPECT_EQ(described.physical_drive_detail().guid(), sas0_id_);
    EXPECT_EQ(described.physical_drive_detail().smart_log().temperature(), 0u);
    EXPECT_EQ(described.physical_drive_detail().smart_log().available_spare(), 0u);
}

// The list and describe calls answer from what the service holds: none of them opens a
// device, however many drives it has (asking the NUMA node of each drive did, once per drive
// and call).
TEST_F(PdHandlers, ListAndDescribeCallsOpenNoDevice) {
    start();
    luapi::PhysicalDriveCreateReply created;
    ASSERT_TRUE(create({nqn(0), nqn(5), sas0_id_}, created).ok());
    for (const auto& r : created.pds()) ASSERT_EQ(r.code(), 0) << r.error_message();
    ASSERT_TRUE(create_group(luapi::DGM_RAID1, {0, 1}).ok());
    using Call = std::function<grpc::Status(grpc::ClientContext*)>;
    luapi::PhysicalDriveListReply listed;
    const std::vector<std::pair<const char*, Call>> calls = {
        {"pd list",
         [&](grpc::ClientContext* c) {
             luapi::PhysicalDriveListRequest request;
             request.set_all(true);
             return pub_->PhysicalDriveList(c, request, &listed);
         }},
        {"pd describe",
         [&](grpc::ClientContext* c) {
             luapi::PhysicalDriveDescribeRequest request;
             request.set_pd_id(1);
             luapi::PhysicalDriveDescribeReply reply;
             return pub_->PhysicalDriveDescribe(c, request, &reply);
         }},
        {"pd ids",
         [&](grpc::ClientContext* c) {
             luapi::PhysicalDriveListIDReply reply;
             return pub_->PhysicalDriveListID(c, {}, &reply);
         }},
        {"dg list",
         [&](grpc::ClientContext* c) {
             luapi::DriveGroupListRequest request;
             request.set_all(true);
             luapi::DriveGroupListReply reply;
             return pub_->DriveGroupList(c, request, &reply);
         }},
        {"dg describe",
         [&](grpc::ClientContext* c) {
             luapi::DriveGroupDescribeRequest request;
             request.set_dg_id(0);
             luapi::DriveGroupDescribeReply reply;
             return pub_->DriveGroupDescribe(c, request, &reply);
         }},
    };
    for (const auto& [name, call] : calls) {
        const size_t before = sim::trace::count("device.open");
        for (int i = 0; i < 3; ++i) {
            grpc::ClientContext context;
            const grpc::Status status = call(&context);
            ASSERT_TRUE(status.ok()) << name << ": " << status.error_message();
        }
        EXPECT_EQ(sim::trace::count("device.open"), before) << name << " opened a device";
    }
    // The nodes are still those of the controllers' slots.
    ASSERT_EQ(listed.physical_drives_size(), 3);
    std::map<std::string, int32_t> nodes;
    for (const auto& d : listed.physical_drives()) nodes[d.guid()] = d.numa_node();
    EXPECT_EQ(nodes[nqn(0)], 0);
    EXPECT_EQ(nodes[nqn(5)], 1);
    EXPECT_EQ(nodes[sas0_id_], -1);
}

TEST_F(PdHandlers, NvmeListingsOfferTheDevicesNotTakenYet) {
    // No gate: the listings answer before the service is ready.
    std::vector<luapi::NVMeDrive> drives = nvme_list();
    ASSERT_EQ(drives.size(), 6u);
    std::vector<std::string> expected_paths;
    for (size_t i = 1; i < drives.size(); ++i) EXPECT_LT(drives[i - 1].nqn(), drives[i].nqn());
    for (const auto& d : drives) expected_paths.push_back(d.dev_path());
    EXPECT_EQ(nvme_paths(), expected_paths);
    const auto first = std::find_if(drives.begin(), drives.end(),
                                    [&](const auto& d) { return d.nqn() == nqn(0); });
    ASSERT_NE(first, drives.end());
    EXPECT_EQ(first->dev_path(), path(0));
    EXPECT_EQ(first->capacity(), 335544320u);
    EXPECT_EQ(first->nsid(), 1);
    EXPECT_EQ(first->serial(), "SIMNVME0000000000000");
    EXPECT_EQ(trim_trailing_blanks(first->model()), "SIM NVMe Disk");
    EXPECT_EQ(first->address(), "0000:31:00.0");
    EXPECT_EQ(first->numa_node(), 0);
    EXPECT_FALSE(first->binded());
    const auto last = std::find_if(drives.begin(), drives.end(),
                                   [&](const auto& d) { return d.nqn() == nqn(5); });
    ASSERT_NE(last, drives.end());
    EXPECT_EQ(last->numa_node(), 1);

    start();
    luapi::PhysicalDriveCreateReply created;
    ASSERT_TRUE(create({nqn(0)}, created).ok());
    ASSERT_EQ(created.pds(0).code(), 0) << created.pds(0).error_message();
    drives = nvme_list();
    EXPECT_EQ(drives.size(), 5u);
    for (const auto& d : drives) EXPECT_NE(d.nqn(), nqn(0));
    EXPECT_EQ(nvme_paths().size(), 5u);
}

// The machine of these tests is made on first use with the "multi-ns" profile: controller 1
// has two namespaces.
struct MultiNamespaceMachine {
    MultiNamespaceMachine() { setenv("LUMRA_SIM_PROFILE", "multi-ns", 1); }
    ~MultiNamespaceMachine() { unsetenv("LUMRA_SIM_PROFILE"); }
};
class PdHandlersMultiNamespace : public MultiNamespaceMachine, public PdHandlers {};

// Taking a controller takes all its namespaces from the system, so one with several is not
// offered.
TEST_F(PdHandlersMultiNamespace, AControllerWithTwoNamespacesIsNotOffered) {
    ASSERT_EQ(subsystems_.subsystems.at(nqn(1)).namespaces.size(), 2u);
    const std::vector<luapi::NVMeDrive> drives = nvme_list();
    EXPECT_EQ(drives.size(), 5u);
    for (const auto& d : drives) EXPECT_NE(d.nqn(), nqn(1));
    const std::vector<std::string> paths = nvme_paths();
    EXPECT_EQ(paths.size(), 5u);
    for (const auto& [nsid, ns] : subsystems_.subsystems.at(nqn(1)).namespaces)
        EXPECT_EQ(std::count(paths.begin(), paths.end(), ns.path), 0) << nsid;
}

// Controller 1 with a second namespace that holds a volume.
struct SecondNamespaceVolumeMachine {
    static nlohmann::json machine() {
        nlohmann::json m = sim::default_machine_json();
        nlohmann::json& namespaces = m["nvme"][1]["namespaces"];
        namespaces[0]["bytes"] = 167772160;
        nlohmann::json second = namespaces[0];
        second["nsid"] = 2;
        second["backing_file"] = "disks/nvme1n2.img";
        second["nguid"] = "5f5f5f5f000000000000000000000102";
        second["eui64"] = "5ffffff000000112";
        namespaces.push_back(second);
        m["windows"]["volumes"].push_back(
            {{"guid", "0c9d5e3a-6a4f-4b0e-9d6e-2f1f3c8b7a11"},
             {"letter", ""},
             {"extents", {{{"disk", "nvme1n2"}, {"offset", 1048576}, {"length", 33554432}}}}});
        return m;
    }
    test::MachineChoice choice{machine()};
};
class PdHandlersSecondNamespaceVolume : public SecondNamespaceVolumeMachine, public PdHandlers {};

// The product's driver takes a controller with all its namespaces: a volume on a later one
// refuses a create or a replace of the controller as a volume on the first one would, however
// the controller is named.
TEST_F(PdHandlersSecondNamespaceVolume, AVolumeOnAnyNamespaceMakesTheControllerBusy) {
    ASSERT_EQ(subsystems_.subsystems.at(nqn(1)).namespaces.size(), 2u);
    start();
    const std::string busy = "Device " + nqn(1) + " is busy";
    luapi::PhysicalDriveCreateReply reply;
    ASSERT_TRUE(create({nqn(1), path(1)}, reply).ok());
    ASSERT_EQ(reply.pds_size(), 2);
    EXPECT_EQ(reply.pds(0).code(), StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(reply.pds(0).error_message(), busy);
    // The same controller named twice in one call: the second is refused as a duplicate.
    EXPECT_EQ(reply.pds(1).code(), StatusCode::FAILED_PRECONDITION);
    ASSERT_TRUE(create({path(1)}, reply).ok());
    EXPECT_EQ(reply.pds(0).error_message(), busy);
    EXPECT_FALSE(record_of(nqn(1)).has_value());
    NVMeSubsystemList now;
    ASSERT_EQ(lumra_os_nvme_list_subsystems(now), 0);
    EXPECT_EQ(now.subsystems.count(nqn(1)), 1u) << "the controller stays with the system";

    const grpc::Status replaced = replace(0, nqn(1));
    EXPECT_EQ(replaced.error_code(), StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(replaced.error_message(), busy);

    // A controller with one namespace and no volume is taken as before.
    ASSERT_TRUE(create({nqn(2)}, reply).ok());
    EXPECT_EQ(reply.pds(0).code(), 0) << reply.pds(0).error_message();
}

// Every name of the controller (its NQN, the path or the identifier of either namespace) is the
// controller: a create is refused as busy under the controller's NQN, and a replace is refused
// before the member it would replace leaves its group.
TEST_F(PdHandlersSecondNamespaceVolume, EveryNameOfTheControllerIsCheckedAsTheController) {
    const auto& namespaces = subsystems_.subsystems.at(nqn(1)).namespaces;
    ASSERT_EQ(namespaces.size(), 2u);
    std::vector<std::string> names = {nqn(1)};
    for (const auto& [nsid, ns] : namespaces) {
        ASSERT_FALSE(ns.wwid.empty()) << nsid;
        names.push_back(ns.wwid);
        names.push_back(ns.path);
    }
    start();
    luapi::PhysicalDriveCreateReply created;
    ASSERT_TRUE(create({nqn(0), nqn(2)}, created, 32ull << 20).ok());
    for (const auto& r : created.pds()) ASSERT_EQ(r.code(), 0) << r.error_message();
    ASSERT_TRUE(create_group(luapi::DGM_RAID1, {0, 1}).ok());
    ASSERT_TRUE(mark(1, "offline").ok());
    const std::shared_ptr<LumraPhysicalDrive> member =
        test::under_service_lock(*core_, [&] { return core_->pd_map.at(nqn(2)); });

    const std::string busy = "Device " + nqn(1) + " is busy";
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        luapi::PhysicalDriveCreateReply reply;
        ASSERT_TRUE(create({name}, reply).ok());
        EXPECT_EQ(reply.pds(0).code(), StatusCode::FAILED_PRECONDITION);
        EXPECT_EQ(reply.pds(0).error_message(), busy);
        EXPECT_EQ(reply.pds(0).guid(), nqn(1));

        const grpc::Status replaced = replace(1, name);
        EXPECT_EQ(replaced.error_code(), StatusCode::FAILED_PRECONDITION);
        EXPECT_EQ(replaced.error_message(), busy);
        std::lock_guard<std::mutex> lock(core_->service_mutex);
        ASSERT_EQ(core_->pd_map.count(nqn(2)), 1u);
        EXPECT_EQ(core_->pd_map.at(nqn(2)).get(), member.get()) << "the member never left";
        EXPECT_EQ(core_->dg_map.at(0)->members.at(1).get(), member.get());
        EXPECT_EQ(core_->config_store->message().pd_map_v3().at(1).guid(), nqn(2));
    }
    EXPECT_FALSE(record_of(nqn(1)).has_value());
    NVMeSubsystemList now;
    ASSERT_EQ(lumra_os_nvme_list_subsystems(now), 0);
    EXPECT_EQ(now.subsystems.count(nqn(1)), 1u) << "the controller stays with the system";

    // The member is still replaced by a free controller, named by its identifier.
    const std::string free_ns = subsystems_.subsystems.at(nqn(3)).namespaces.begin()->second.wwid;
    const grpc::Status replaced = replace(1, free_ns);
    ASSERT_TRUE(replaced.ok()) << replaced.error_message();
    EXPECT_EQ(live_count(nqn(3)), 1u);
    EXPECT_TRUE(record_of(nqn(3)).has_value());
}

// Windows itself on the second namespace: whichever name the controller is given, it holds the
// boot disk.
struct BootVolumeOnSecondNamespaceMachine {
    static nlohmann::json machine() {
        nlohmann::json m = SecondNamespaceVolumeMachine::machine();
        nlohmann::json& volumes = m["windows"]["volumes"];
        volumes[0]["extents"] = {{{"disk", "nvme1n2"}, {"offset", 1048576}, {"length", 33554432}}};
        volumes.erase(volumes.size() - 1);
        return m;
    }
    test::MachineChoice choice{machine()};
};
class PdHandlersBootOnSecondNamespace : public BootVolumeOnSecondNamespaceMachine,
                                        public PdHandlers {};

TEST_F(PdHandlersBootOnSecondNamespace, EveryNameOfTheBootControllerIsTheBootDisk) {
    const auto& namespaces = subsystems_.subsystems.at(nqn(1)).namespaces;
    ASSERT_EQ(namespaces.size(), 2u);
    std::vector<std::string> names = {nqn(1)};
    for (const auto& [nsid, ns] : namespaces) {
        names.push_back(ns.wwid);
        names.push_back(ns.path);
    }
    start();
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        luapi::PhysicalDriveCreateReply reply;
        ASSERT_TRUE(create({name}, reply).ok());
        EXPECT_EQ(reply.pds(0).code(), StatusCode::FAILED_PRECONDITION);
        EXPECT_EQ(reply.pds(0).error_message(), "Device " + nqn(1) + " is used by rootfs.");
    }
    EXPECT_FALSE(record_of(nqn(1)).has_value());
    luapi::PhysicalDriveCreateReply reply;
    ASSERT_TRUE(create({nqn(2)}, reply).ok());
    EXPECT_EQ(reply.pds(0).code(), 0) << reply.pds(0).error_message();
}

TEST_F(PdHandlers, ExtendedVersionIsTheDriverVersionWithoutAGate) {
    grpc::ClientContext context;
    luapi::ExtendedVersionReply reply;
    ASSERT_TRUE(priv_->ExtendedVersion(&context, {}, &reply).ok());
    std::string version;
    ASSERT_EQ(lumra_os_get_driver_version(kernel_, version), 0);
    EXPECT_FALSE(version.empty());
    EXPECT_EQ(reply.kmod_version(), version);

    // A driver that does not answer leaves the field empty; the call still succeeds.
    char point[32];
    std::snprintf(point, sizeof point, "miniport.0x%X", IOCTL_GET_DRIVER_VERSION);
    const int rule = sim::faults::add({{"point", point}, {"action", {{"fail", 1117}}}});
    ASSERT_GT(rule, 0);
    grpc::ClientContext again;
    reply.Clear();
    ASSERT_TRUE(priv_->ExtendedVersion(&again, {}, &reply).ok());
    EXPECT_EQ(sim::faults::fired(rule), 1u);
    EXPECT_EQ(reply.kmod_version(), "");
}

TEST_F(PdHandlers, DeleteTakesFreeDrivesAwayAndRefusesTheOthers) {
    start();
    luapi::PhysicalDriveCreateReply created;
    ASSERT_TRUE(create({nqn(0), nqn(1), nqn(2), sas0_id_, "lumra.fake:s"}, created).ok());
    for (const auto& r : created.pds()) ASSERT_EQ(r.code(), 0) << r.error_message();
    ASSERT_TRUE(create_group(luapi::DGM_RAID1, {1, 2}).ok());
    {
        std::lock_guard<std::mutex> lock(core_->service_mutex);
        core_->hotspares.add_spare(core_->pd_map.at("lumra.fake:s"), {0});
    }
    grpc::ClientContext context;
    luapi::PhysicalDriveDeleteRequest request;
    for (uint32_t id : {0u, 0u, 1u, 3u, 4u, 17u}) request.add_pd_ids(id);
    luapi::PhysicalDriveDeleteReply reply;
    ASSERT_TRUE(pub_->PhysicalDriveDelete(&context, request, &reply).ok());
    struct Failed {
        uint32_t id, code;
        std::string text;
    };
    const std::vector<Failed> expected = {
        {0, 5, "PD0 not in lumra config"},
        {1, 9, "PD1 is still used by DG0"},
        {17, 5, "PD17 not in lumra config"},
    };
    ASSERT_EQ(reply.failed_pds_size(), static_cast<int>(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(reply.failed_pds(static_cast<int>(i)).id(), expected[i].id);
        EXPECT_EQ(reply.failed_pds(static_cast<int>(i)).code(), expected[i].code);
        EXPECT_EQ(reply.failed_pds(static_cast<int>(i)).error_message(), expected[i].text);
    }
    EXPECT_EQ(live_count(nqn(0)), 0u);
    EXPECT_EQ(live_count(sas0_id_), 0u);
    EXPECT_EQ(live_count("lumra.fake:s"), 0u);
    EXPECT_EQ(live_count(nqn(1)), 1u);
    EXPECT_FALSE(record_of(nqn(0)).has_value());
    EXPECT_FALSE(record_of("lumra.fake:s").has_value());
    EXPECT_EQ(test::under_service_lock(
                  *core_, [&] { return core_->hotspares.spares().count("lumra.fake:s"); }),
              0u);
    const luapi::LumraConfig stored_copy = stored();
    for (const auto& [dg_id, spares] : stored_copy.hotspares()) {
        for (const auto& g : spares.pd_guids()) EXPECT_NE(g, "lumra.fake:s") << "DG" << dg_id;
    }

    // The controller is back with the system: it is offered and can be created again.
    NVMeSubsystemList now;
    ASSERT_EQ(lumra_os_nvme_list_subsystems(now), 0);
    EXPECT_EQ(now.subsystems.count(nqn(0)), 1u);
    ASSERT_TRUE(create({nqn(0)}, created).ok());
    EXPECT_EQ(created.pds(0).code(), 0) << created.pds(0).error_message();
}

TEST_F(PdHandlers, EditMarksSparesAndLocates) {
    start();
    luapi::PhysicalDriveCreateReply created;
    // Drives of 32 MiB: the group's initialisation and the rebuild after the good mark are
    // short work for the engine.
    ASSERT_TRUE(create({nqn(0), nqn(1), nqn(2), nqn(3)}, created, 32ull << 20).ok());
    for (const auto& r : created.pds()) ASSERT_EQ(r.code(), 0) << r.error_message();
    ASSERT_TRUE(create_group(luapi::DGM_RAID1, {0, 1}).ok());
    // Called with the service mutex held.
    auto drive = [&](int32_t pd_id) { return core_->pd_map.at(nqn(pd_id)); };
    // States as the service's threads leave them between two changes.
    auto pd_state = [&](int32_t pd_id) {
        std::lock_guard<std::mutex> lock(core_->service_mutex);
        return drive(pd_id)->state;
    };
    auto pd_flags = [&](int32_t pd_id) {
        std::lock_guard<std::mutex> lock(core_->service_mutex);
        return drive(pd_id)->flags;
    };
    auto epoch_now = [&] {
        std::lock_guard<std::mutex> lock(core_->service_mutex);
        return core_->config_store->config_epoch();
    };
    auto group_state = [&] {
        std::lock_guard<std::mutex> lock(core_->service_mutex);
        return core_->dg_map.at(0)->state;
    };
    auto spare_groups = [&](int32_t pd_id) {
        std::lock_guard<std::mutex> lock(core_->service_mutex);
        std::set<int32_t> groups;
        core_->hotspares.get_spare_dgs(drive(pd_id)->guid, groups);
        return groups;
    };

    struct Refusal {
        int32_t pd_id;
        std::string attr, val;
        StatusCode code;
        std::string text;
    };
    const std::vector<Refusal> refusals = {
        {9, "marker", "offline", StatusCode::NOT_FOUND, "PD9 not found"},
        {2, "Marker", "offline", StatusCode::INVALID_ARGUMENT, "Unknown attribute: Marker"},
        {2, "marker", "offline ", StatusCode::INVALID_ARGUMENT, "Unknown marker"},
        {2, "marker", "online", StatusCode::FAILED_PRECONDITION,
         "PD2 not in valid state: unconfigured good"},
        {2, "locating", "Start", StatusCode::INVALID_ARGUMENT, "Unknown value: Start"},
        {0, "hotspare", "global", StatusCode::FAILED_PRECONDITION,
         "PD0 not in valid state: online"},
    };
    for (const Refusal& r : refusals) {
        const grpc::Status status = edit(r.pd_id, r.attr, r.val);
        EXPECT_EQ(status.error_code(), r.code) << r.attr << " " << r.val;
        EXPECT_EQ(status.error_message(), r.text);
    }

    // An unconfigured drive's mark is saved; no group, so no restart.
    const uint64_t epoch = epoch_now();
    ASSERT_TRUE(edit(2, "marker", "OFFLINE").ok());
    EXPECT_EQ(pd_state(2), kPdsOffline);
    EXPECT_TRUE(record_of(nqn(2))->flags() & kPdfDisabled);
    EXPECT_GT(epoch_now(), epoch);
    const grpc::Status again = edit(2, "marker", "offline");
    EXPECT_EQ(again.error_message(), "PD2 not in valid state: offline");
    ASSERT_TRUE(edit(2, "marker", "online").ok());
    EXPECT_EQ(pd_state(2), kPdsUnconfiguredGood);

    // A member marked bad fails out of its group, and comes back when marked good.
    ASSERT_TRUE(edit(1, "marker", "bad").ok());
    EXPECT_NE(pd_state(1), kPdsOnline);
    EXPECT_NE(group_state(), luapi::DGS_OPTIMAL);
    ASSERT_TRUE(edit(1, "marker", "good").ok());

    // Spares: a list with an unknown group and a piece that is no number; then global; none.
    ASSERT_TRUE(edit(2, "hotspare", "0, 2,x1").ok());
    EXPECT_EQ(spare_groups(2), (std::set<int32_t>{0}));
    EXPECT_TRUE(record_of(nqn(2))->flags() & kPdfHotspare);
    ASSERT_TRUE(edit(2, "hotspare", "global").ok());
    EXPECT_EQ(spare_groups(2), (std::set<int32_t>{HotspareManager::kAnyGroup}));
    ASSERT_TRUE(edit(2, "hotspare", "none").ok());
    EXPECT_TRUE(spare_groups(2).empty());
    EXPECT_FALSE(pd_flags(2) & kPdfHotspare);
    EXPECT_FALSE(record_of(nqn(2))->flags() & kPdfHotspare) << "the record follows the flag";
    ASSERT_TRUE(edit(3, "hotspare", "x").ok());
    EXPECT_FALSE(pd_flags(3) & kPdfHotspare) << "no valid group makes no spare";

    ASSERT_TRUE(edit(3, "locating", "start").ok());
    EXPECT_TRUE(record_of(nqn(3))->flags() & kPdfLocating);
    ASSERT_TRUE(edit(3, "locating", "stop").ok());
    EXPECT_FALSE(record_of(nqn(3))->flags() & kPdfLocating);
}

// A spare assignment or release whose save does not reach the file is undone and reported:
// the drive stays as the file has it.
TEST_F(PdHandlers, ASpareChangeWhoseSaveFailsIsUndone) {
    start();
    luapi::PhysicalDriveCreateReply created;
    ASSERT_TRUE(create({nqn(0), nqn(1)}, created, 32ull << 20).ok());
    for (const auto& r : created.pds()) ASSERT_EQ(r.code(), 0) << r.error_message();
    auto edit = [&](int32_t pd_id, const std::string& val) {
        grpc::ClientContext context;
        luapi::PhysicalDriveEditRequest request;
        request.set_pd_id(pd_id);
        request.set_attr("hotspare");
        request.set_val(val);
        luapi::PhysicalDriveEditReply reply;
        return pub_->PhysicalDriveEdit(&context, request, &reply);
    };
    struct Seen {
        std::set<int32_t> groups;
        uint32_t flags;
        luapi::LumraConfig config;
    };
    auto seen = [&](int32_t pd_id) {
        std::lock_guard<std::mutex> lock(core_->service_mutex);
        Seen s;
        core_->hotspares.get_spare_dgs(nqn(pd_id), s.groups);
        s.flags = core_->pd_map.at(nqn(pd_id))->flags;
        s.config = core_->config_store->message();
        return s;
    };
    ASSERT_TRUE(edit(1, "global").ok());

    const int unsaved = sim::faults::add({{"point", "win32.MoveFileExW"},
                                          {"match", {{"path", "*lumra.conf.tmp"}}},
                                          {"action", {{"fail", 21}}},
                                          {"count", 0}});
    ASSERT_GT(unsaved, 0);
    struct Change {
        int32_t pd_id;
        const char* val;
    };
    for (const Change& c : {Change{0, "global"}, Change{1, "none"}}) {
        const Seen before = seen(c.pd_id);
        const grpc::Status status = edit(c.pd_id, c.val);
        EXPECT_EQ(status.error_code(), StatusCode::INTERNAL) << c.val;
        EXPECT_EQ(status.error_message(),
                  "PD" + std::to_string(c.pd_id) + ": failed to save the configuration");
        const Seen after = seen(c.pd_id);
        EXPECT_EQ(after.groups, before.groups) << c.val;
        EXPECT_EQ(after.flags, before.flags) << c.val;
        EXPECT_EQ(after.config.pd_map_v3().at(c.pd_id).SerializeAsString(),
                  before.config.pd_map_v3().at(c.pd_id).SerializeAsString())
            << c.val;
        EXPECT_EQ(after.config.hotspares().size(), before.config.hotspares().size()) << c.val;
        for (const auto& [dg_id, spares] : before.config.hotspares()) {
            ASSERT_EQ(after.config.hotspares().count(dg_id), 1u) << c.val;
            EXPECT_EQ(after.config.hotspares().at(dg_id).SerializeAsString(),
                      spares.SerializeAsString())
                << c.val;
        }
    }
    sim::faults::remove(unsaved);
    ASSERT_TRUE(edit(0, "global").ok());
    EXPECT_EQ(seen(0).groups, (std::set<int32_t>{HotspareManager::kAnyGroup}));
}

TEST_F(PdHandlers, ReplaceRebuildsTheNewMemberAtTheOldPosition) {
    start();
    luapi::PhysicalDriveCreateReply created;
    // PD2 is free; controller 3 is the new device. Members of 256 MiB: the rebuild of the new
    // one is far from done when the test looks at it.
    ASSERT_TRUE(create({nqn(0), nqn(1), nqn(2)}, created).ok());
    for (const auto& r : created.pds()) ASSERT_EQ(r.code(), 0) << r.error_message();
    const uint64_t old_uuid = created.pds(1).pd_uuid();
    ASSERT_TRUE(create_group(luapi::DGM_RAID1, {0, 1}).ok());
    const std::string new_dev = nqn(3);
    auto replace = [&](int32_t old_pd_id, const std::string& new_dev) {
        grpc::ClientContext context;
        luapi::PhysicalDriveReplaceRequest request;
        request.set_old_pd_id(old_pd_id);
        request.set_new_dev(new_dev);
        luapi::PhysicalDriveReplaceReply reply;
        return pub_->PhysicalDriveReplace(&context, request, &reply);
    };
    struct Refusal {
        int32_t pd_id;
        std::string device;
        StatusCode code;
        std::string text;
    };
    const std::vector<Refusal> refusals = {
        {9, new_dev, StatusCode::NOT_FOUND, "PD9 not found"},
        {1, "nqn.none", StatusCode::NOT_FOUND, "Not found device guid nqn.none"},
        {2, new_dev, StatusCode::FAILED_PRECONDITION,
         "Cannot replace PD which is not in DG, please use \"delete\" command to delete PD and "
         "\"create\" desired PD"},
        {1, new_dev, StatusCode::FAILED_PRECONDITION, "PD1 not in FAILED|OFFLINE|MISSING state"},
        // A controller the service holds is no longer listed by the system.
        {1, nqn(2), StatusCode::NOT_FOUND, "Not found device guid " + nqn(2)},
    };
    for (const Refusal& r : refusals) {
        const grpc::Status status = replace(r.pd_id, r.device);
        EXPECT_EQ(status.error_code(), r.code) << r.device;
        EXPECT_EQ(status.error_message(), r.text);
    }
    const grpc::Status mismatch = replace(1, sas0_id_);
    EXPECT_EQ(mismatch.error_code(), StatusCode::UNAVAILABLE);
    EXPECT_NE(mismatch.error_message().find(" type SCSI not match PD1 type NVME_PCI"),
              std::string::npos)
        << mismatch.error_message();
    EXPECT_EQ(test::under_service_lock(*core_, [&] { return core_->pd_map.at(nqn(1))->dg_id; }), 0)
        << "a refusal changes nothing";

    {
        grpc::ClientContext context;
        luapi::PhysicalDriveEditRequest request;
        request.set_pd_id(1);
        request.set_attr("marker");
        request.set_val("offline");
        luapi::PhysicalDriveEditReply reply;
        ASSERT_TRUE(pub_->PhysicalDriveEdit(&context, request, &reply).ok());
    }
    ASSERT_TRUE(replace(1, new_dev + " \r\n").ok());
    EXPECT_EQ(live_count(nqn(1)), 0u);
    ASSERT_EQ(live_count(new_dev), 1u);
    const auto record = stored().pd_map_v3().at(1);
    EXPECT_EQ(record.guid(), new_dev);
    EXPECT_EQ(record.uuid(), old_uuid);
    EXPECT_EQ(record.dg_id(), 0);
    EXPECT_EQ(stored().dg_map().at(0).physical_drives_map().at(1), new_dev);

    // The new member waits for its rebuild at the old position; the group recovers.
    std::lock_guard<std::mutex> lock(core_->service_mutex);
    std::shared_ptr<LumraPhysicalDrive> fresh = core_->pd_map.at(new_dev);
    ASSERT_EQ(core_->dg_map.at(0)->members.at(1), fresh);
    EXPECT_EQ(fresh->state, kPdsRebuild);
    EXPECT_EQ(fresh->dg_id, 0);
    EXPECT_EQ(core_->dg_map.at(0)->state, luapi::DGS_RECOVERY);
}

// An NVMe member marked offline is replaced by a free controller; the engine rebuilds it in
// the background from the survivor (members of 32 MiB so that the pass ends within a test) and
// the worker brings it online: the group is optimal again and the new member holds the data.
TEST_F(PdHandlers, AReplacedNvmeMemberIsRebuiltFromTheGroupAndComesOnline) {
    start();
    ASSERT_NO_FATAL_FAILURE(make_small_raid1());
    auto group_state = [&] { return dg_state(0); };

    luapi::VirtualDriveCreateReply vd;
    {
        grpc::ClientContext context;
        luapi::VirtualDriveCreateRequest request;
        request.set_dg_id(0);
        request.set_size(16ull << 20);
        const grpc::Status status = pub_->VirtualDriveCreate(&context, request, &vd);
        ASSERT_TRUE(status.ok()) << status.error_message();
    }
    std::string disk;
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard<std::mutex> lock(core_->service_mutex);
        disk = core_->dg_map.at(0)->vds.at(0).device_path();
        return disk != "N/A";
    }));
    std::vector<uint8_t> shadow(16ull << 20, 0);
    std::mt19937 random(21);
    for (const uint64_t offset :
         {uint64_t{0}, uint64_t{4096} * 1000, uint64_t{(16 << 20) - 65536}}) {
        std::vector<uint8_t> data(65536);
        for (auto& b : data) b = static_cast<uint8_t>(random());
        ASSERT_EQ(lumra_os_disk_rw(disk, data.data(), offset, data.size(), false), 0);
        std::memcpy(shadow.data() + offset, data.data(), data.size());
    }

    ASSERT_TRUE(mark(1, "offline").ok());
    ASSERT_TRUE(test::eventually([&] { return group_state() == luapi::DGS_DEGRADED; }));
    const grpc::Status replaced = replace(1, nqn(2));
    ASSERT_TRUE(replaced.ok()) << replaced.error_message();
    std::shared_ptr<LumraPhysicalDrive> fresh;
    uint64_t member_bytes = 0;
    {
        std::lock_guard<std::mutex> lock(core_->service_mutex);
        fresh = core_->pd_map.at(nqn(2));
        EXPECT_EQ(core_->dg_map.at(0)->members.at(1), fresh);
        member_bytes = core_->dg_map.at(0)->member_sectors() * 512;
        EXPECT_EQ(core_->pd_map.count(nqn(1)), 0u);
    }
    const bool rebuilt = test::eventually([&] {
        std::lock_guard<std::mutex> lock(core_->service_mutex);
        return fresh->state == kPdsOnline && core_->dg_map.at(0)->state == luapi::DGS_OPTIMAL;
    });
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(stored().pd_map_v3().at(1).guid(), nqn(2));
    EXPECT_FALSE(record_of(nqn(2))->flags() & kPdfDegraded) << "the saved record is rebuilt";

    // A mirror: the new member's data region equals the survivor's, block for block.
    ASSERT_GT(member_bytes, 0u);
    for (uint64_t at = 0; at < member_bytes; at += 1 << 20) {
        const size_t length = static_cast<size_t>(std::min<uint64_t>(1 << 20, member_bytes - at));
        ASSERT_EQ(image(2, at, length), image(0, at, length)) << "at " << at;
    }
    std::vector<uint8_t> back(shadow.size());
    ASSERT_EQ(lumra_os_disk_rw(disk, back.data(), 0, back.size(), true), 0);
    EXPECT_EQ(back, shadow);
}

// A member whose metadata area names another configuration (its header rewritten by another
// system, checksum and all) is taken offline at the next start. It is not written through
// later starts or an administrator's online mark; replaced out of its group, deleted and
// created again, it is a free drive of this system.
TEST_F(PdHandlers, AMemberHoldingAnotherConfigurationsMetadataIsNeverWritten) {
    start();
    ASSERT_NO_FATAL_FAILURE(make_small_raid1());
    auto group_state = [&] { return dg_state(0); };
    const uint64_t area =
        test::under_service_lock(*core_, [&] { return core_->pd_map.at(nqn(1))->nr_sects * 512; });

    std::vector<uint8_t> foreign;
    restart([&] {
        foreign = image(1, area, 4096);
        ASSERT_EQ(std::memcmp(foreign.data(), "Quorvelin Magic", 16), 0);
        foreign[0x30] ^= 0x5A;  // the configuration UUID of another system
        const uint32_t sum = static_cast<uint32_t>(crc32(0, foreign.data(), 0x40));
        std::memcpy(&foreign[0x40], &sum, sizeof sum);
        const int fd = ::open(host_.path("disks/nvme1n1.img").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, foreign.data(), foreign.size(), static_cast<off_t>(area)),
                  static_cast<ssize_t>(foreign.size()));
        ::close(fd);
    });
    ASSERT_FALSE(HasFatalFailure());
    auto stays_foreign = [&](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(live_state(nqn(1)), kPdsOffline);
        EXPECT_NE(record_of(nqn(1))->flags() & kPdfForeignMetadata, 0u);
        EXPECT_EQ(image(1, area, 4096), foreign);
    };
    stays_foreign("first start");
    ASSERT_TRUE(test::eventually([&] { return group_state() == luapi::DGS_DEGRADED; }));

    restart();
    stays_foreign("second start");
    const grpc::Status online = mark(1, "online");
    EXPECT_EQ(online.error_code(), StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(online.error_message(),
              "PD1 holds the metadata of another configuration; delete and create it again to "
              "use it");
    stays_foreign("online mark");
    EXPECT_EQ(group_state(), luapi::DGS_DEGRADED);

    // The administrator's way back: the member replaced by another drive (the drive leaves
    // the service without being wiped), then created again as a new drive.
    const grpc::Status replaced = replace(1, nqn(2));
    ASSERT_TRUE(replaced.ok()) << replaced.error_message();
    EXPECT_EQ(image(1, area, 4096), foreign);
    luapi::PhysicalDriveCreateReply created;
    ASSERT_TRUE(create({nqn(1)}, created).ok());
    ASSERT_EQ(created.pds(0).code(), 0) << created.pds(0).error_message();
    EXPECT_EQ(live_state(nqn(1)), kPdsUnconfiguredGood);
    EXPECT_EQ(record_of(nqn(1))->flags() & kPdfForeignMetadata, 0u);
}

// When the new drive cannot be built the old one goes back to its position, with its record,
// and is prepared and launched again; when even the old one cannot be rebuilt, its record
// stays for a later start and nothing half-made joins the group.
TEST_F(PdHandlers, AReplaceWhoseNewDriveFailsPutsTheOldOneBack) {
    start();
    luapi::PhysicalDriveCreateReply created;
    ASSERT_TRUE(create({nqn(0), nqn(1)}, created, 32ull << 20).ok());
    for (const auto& r : created.pds()) ASSERT_EQ(r.code(), 0) << r.error_message();
    const uint64_t old_uuid = created.pds(1).pd_uuid();
    ASSERT_TRUE(create_group(luapi::DGM_RAID1, {0, 1}).ok());
    ASSERT_TRUE(mark(1, "offline").ok());

    // A controller that reports a single I/O queue is not taken: its drive is not made.
    char point[32];
    std::snprintf(point, sizeof point, "miniport.0x%X", IOCTL_PCI_NVME_QUERY);
    auto one_queue = [&](int n) {
        const nlohmann::json patch = {
            {{"offset", offsetof(PciNvmeQueryRequest, io_queues)}, {"u32", 1}}};
        return sim::faults::add({{"point", point},
                                 {"match", {{"nqn", nqn(n)}}},
                                 {"count", 1},
                                 {"action", {{"patch", patch}}}});
    };
    const int rule = one_queue(2);
    ASSERT_GT(rule, 0);
    grpc::Status status = replace(1, nqn(2));
    EXPECT_EQ(sim::faults::fired(rule), 1u);
    EXPECT_EQ(status.error_code(), StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(status.error_message(), "Failed to create PD with \"" + nqn(2) + "\"");
    {
        std::lock_guard<std::mutex> lock(core_->service_mutex);
        EXPECT_EQ(core_->pd_map.count(nqn(2)), 0u);
        ASSERT_EQ(core_->pd_map.count(nqn(1)), 1u);
        std::shared_ptr<LumraPhysicalDrive> back = core_->pd_map.at(nqn(1));
        EXPECT_EQ(core_->dg_map.at(0)->members.at(1), back);
        EXPECT_GE(back->instance, 0);
        EXPECT_EQ(back->dg_id, 0);
        EXPECT_EQ(back->state, kPdsOffline) << "the mark survives the round trip";
        const auto record = core_->config_store->message().pd_map_v3().at(1);
        EXPECT_EQ(record.guid(), nqn(1));
        EXPECT_EQ(record.uuid(), old_uuid);
        EXPECT_EQ(record.dg_id(), 0);
        EXPECT_EQ(core_->config_store->message().dg_map().at(0).physical_drives_map().at(1),
                  nqn(1));
        EXPECT_FALSE(find_record(core_->config_store->message(), nqn(2)).has_value());
    }
    // The kick prepares the restored member and relaunches with it.
    EXPECT_TRUE(test::eventually([&] {
        std::lock_guard<std::mutex> lock(core_->service_mutex);
        return core_->pds_to_prepare.empty();
    }));

    // The old drive never left its place: refused again, the replace leaves that same drive
    // there, with its record, and it can still be replaced.
    std::shared_ptr<LumraPhysicalDrive> kept;
    {
        std::lock_guard<std::mutex> lock(core_->service_mutex);
        kept = core_->pd_map.at(nqn(1));
    }
    const int new_refused = one_queue(2);
    status = replace(1, nqn(2));
    EXPECT_EQ(sim::faults::fired(new_refused), 1u);
    EXPECT_EQ(status.error_code(), StatusCode::FAILED_PRECONDITION);
    {
        std::lock_guard<std::mutex> lock(core_->service_mutex);
        EXPECT_EQ(core_->pd_map.count(nqn(2)), 0u);
        ASSERT_EQ(core_->pd_map.count(nqn(1)), 1u);
        EXPECT_EQ(core_->pd_map.at(nqn(1)), kept);
        EXPECT_EQ(kept->state, kPdsOffline);
        EXPECT_EQ(core_->dg_map.at(0)->members.at(1), kept);
        EXPECT_EQ(core_->config_store->message().pd_map_v3().at(1).guid(), nqn(1));
    }
    status = replace(1, nqn(2));
    ASSERT_TRUE(status.ok()) << status.error_message();
    std::lock_guard<std::mutex> lock(core_->service_mutex);
    EXPECT_EQ(core_->pd_map.count(nqn(1)), 0u);
    ASSERT_EQ(core_->pd_map.count(nqn(2)), 1u);
    EXPECT_EQ(core_->dg_map.at(0)->members.at(1), core_->pd_map.at(nqn(2)));
    EXPECT_EQ(core_->config_store->message().pd_map_v3().at(1).uuid(), old_uuid);
}

// The configuration cannot be saved: the old member is not deleted, and the replace puts it
// back at its position with its record, as the file has it.
TEST_F(PdHandlers, AReplaceWhoseSaveFailsKeepsTheOldMember) {
    start();
    make_small_raid1();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(mark(1, "offline").ok());
    const luapi::PhysicalDriveConfig old_record = stored().pd_map_v3().at(1);
    const int unsaved = sim::faults::add({{"point", "win32.MoveFileExW"},
                                          {"match", {{"path", "*lumra.conf.tmp"}}},
                                          {"action", {{"fail", 21}}},
                                          {"count", 0}});
    ASSERT_GT(unsaved, 0);
    grpc::Status status = replace(1, nqn(2));
    EXPECT_GT(sim::faults::fired(unsaved), 0u);
    sim::faults::remove(unsaved);
    EXPECT_EQ(status.error_code(), StatusCode::INTERNAL) << status.error_message();
    EXPECT_EQ(status.error_message(), "PD1 not replaced: failed to save the configuration");
    {
        std::lock_guard<std::mutex> lock(core_->service_mutex);
        EXPECT_EQ(core_->pd_map.count(nqn(2)), 0u);
        ASSERT_EQ(core_->pd_map.count(nqn(1)), 1u);
        const std::shared_ptr<LumraPhysicalDrive> old = core_->pd_map.at(nqn(1));
        ASSERT_EQ(core_->dg_map.at(0)->members.size(), 2u);
        EXPECT_EQ(core_->dg_map.at(0)->members.at(1), old);
        EXPECT_EQ(old->dg_id, 0);
        EXPECT_EQ(old->state, kPdsOffline);
        EXPECT_GE(old->instance, 0) << "its controller was given back";
        const luapi::LumraConfig& config = core_->config_store->message();
        EXPECT_EQ(config.pd_map_v3().at(1).guid(), nqn(1));
        EXPECT_EQ(config.pd_map_v3().at(1).uuid(), old_record.uuid());
        EXPECT_EQ(config.dg_map().at(0).physical_drives_map().at(1), nqn(1));
        EXPECT_FALSE(find_record(config, nqn(2)).has_value());
    }
    // With the save back, the replace goes through.
    status = replace(1, nqn(2));
    ASSERT_TRUE(status.ok()) << status.error_message();
    std::lock_guard<std::mutex> lock(core_->service_mutex);
    EXPECT_EQ(core_->pd_map.count(nqn(1)), 0u);
    ASSERT_EQ(core_->pd_map.count(nqn(2)), 1u);
    EXPECT_EQ(core_->dg_map.at(0)->members.at(1), core_->pd_map.at(nqn(2)));
}

// Earlier versions saved a replace in steps, and one that stopped in the middle left a file
// that holds the group with the old member at its position while the old drive's record is
// gone (and, one step later, the new drive's record under the old number as a free drive). A
// start from that file brings every group up: the lost member's slot holds a failed member,
// the group runs degraded and can be repaired by a replace, and the other group is untouched.
struct InterruptedReplace {
    const char* name;
    bool new_drive_saved;  // the file holds the new drive's record
};

void PrintTo(const InterruptedReplace& c, std::ostream* os) { *os << c.name; }

class PdReplaceInterrupted : public PdHandlers,
                             public ::testing::WithParamInterface<InterruptedReplace> {};

TEST_P(PdReplaceInterrupted, AStartFromTheFileBringsTheGroupUpDegraded) {
    const InterruptedReplace c = GetParam();
    start();
    ASSERT_NO_FATAL_FAILURE(make_small_raid1());
    luapi::PhysicalDriveCreateReply created;
    ASSERT_TRUE(create({nqn(3), nqn(4)}, created, 32ull << 20).ok());
    for (const auto& r : created.pds()) ASSERT_EQ(r.code(), 0) << r.error_message();
    ASSERT_TRUE(create_group(luapi::DGM_RAID1, {2, 3}).ok());
    ASSERT_TRUE(test::eventually([&] { return dg_state(1) == luapi::DGS_OPTIMAL; }));
    ASSERT_TRUE(mark(1, "offline").ok());
    ASSERT_TRUE(test::eventually([&] { return dg_state(0) == luapi::DGS_DEGRADED; }));
    const luapi::DriveGroupConfig other_group = stored().dg_map().at(1);
    // Data on the other group, read back after the start.
    auto other_disk = [&] {
        std::string disk;
        EXPECT_TRUE(test::eventually([&] {
            std::lock_guard<std::mutex> lock(core_->service_mutex);
            disk = core_->dg_map.at(1)->vds.at(0).device_path();
            return disk != "N/A";
        }));
        return disk;
    };
    {
        grpc::ClientContext context;
        luapi::VirtualDriveCreateRequest request;
        request.set_dg_id(1);
        request.set_size(16ull << 20);
        luapi::VirtualDriveCreateReply vd;
        const grpc::Status status = pub_->VirtualDriveCreate(&context, request, &vd);
        ASSERT_TRUE(status.ok()) << status.error_message();
    }
    std::vector<uint8_t> data(65536);
    std::mt19937 random(7);
    for (auto& b : data) b = static_cast<uint8_t>(random());
    ASSERT_EQ(lumra_os_disk_rw(other_disk(), data.data(), 4096 * 100, data.size(), false), 0);

    // The new drive's record as such a step saved it: made a drive, then under the old number.
    int32_t new_pd_id = -1;
    if (c.new_drive_saved) {
        luapi::PhysicalDriveCreateReply made;
        ASSERT_TRUE(create({nqn(2)}, made).ok());
        ASSERT_EQ(made.pds(0).code(), 0) << made.pds(0).error_message();
        new_pd_id = made.pds(0).pd_id();
    }

    luapi::LumraConfig file;
    restart([&] {
        std::string bytes;
        ASSERT_EQ(lumra_os_read_file(get_conf_path(), bytes, false), 0);
        ASSERT_TRUE(file.ParseFromString(bytes));
        auto& records = *file.mutable_pd_map_v3();
        records.erase(1);
        if (c.new_drive_saved) {
            luapi::PhysicalDriveConfig moved = records.at(new_pd_id);
            records.erase(new_pd_id);
            moved.set_pd_id(1);
            records[1] = moved;
        }
        ASSERT_TRUE(file.SerializeToString(&bytes));
        ASSERT_EQ(lumra_os_write_file(get_conf_path(), bytes), 0);
        // The file is the one a stop between the saves of the replace leaves.
        ASSERT_EQ(file.dg_map().at(0).physical_drives_map().at(1), nqn(1));
        ASSERT_FALSE(find_record(file, nqn(1)).has_value());
        ASSERT_EQ(find_record(file, nqn(2)).has_value(), c.new_drive_saved);
    });
    ASSERT_FALSE(HasFatalFailure());

    int32_t lost_pd_id = -1;
    {
        std::lock_guard<std::mutex> lock(core_->service_mutex);
        ASSERT_EQ(core_->dg_map.count(0), 1u);
        const std::shared_ptr<LumraDriveGroup> group = core_->dg_map.at(0);
        ASSERT_EQ(group->members.size(), 2u);
        EXPECT_EQ(group->members.at(0), core_->pd_map.at(nqn(0)));
        EXPECT_EQ(group->members.at(0)->state, kPdsOnline);
        const std::shared_ptr<LumraPhysicalDrive> lost = group->members.at(1);
        EXPECT_EQ(lost->guid, nqn(1));
        EXPECT_TRUE(lost->state == kPdsFailed || lost->state == kPdsMissing) << lost->state;
        EXPECT_EQ(lost->dg_id, 0);
        lost_pd_id = lost->pd_id;
        EXPECT_EQ(group->state, luapi::DGS_DEGRADED);
        EXPECT_EQ(core_->pd_map.count(nqn(2)), c.new_drive_saved ? 1u : 0u);
        if (c.new_drive_saved) {
            EXPECT_EQ(core_->pd_map.at(nqn(2))->dg_id, -1);
        }
        const std::shared_ptr<LumraDriveGroup> other = core_->dg_map.at(1);
        EXPECT_EQ(other->members.at(0), core_->pd_map.at(nqn(3)));
        EXPECT_EQ(other->members.at(1), core_->pd_map.at(nqn(4)));
    }
    // The stop came after writes to the other group: it may resync, and is optimal after.
    EXPECT_TRUE(test::eventually([&] { return dg_state(1) == luapi::DGS_OPTIMAL; }));
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(lumra_os_disk_rw(other_disk(), back.data(), 4096 * 100, back.size(), true), 0);
    EXPECT_EQ(back, data);
    // The configuration the start saved names a record for every member; the other group's
    // record is as it was.
    const luapi::LumraConfig after = stored();
    const std::optional<luapi::PhysicalDriveConfig> lost_record = find_record(after, nqn(1));
    ASSERT_TRUE(lost_record.has_value());
    EXPECT_EQ(lost_record->pd_id(), lost_pd_id);
    EXPECT_EQ(lost_record->dg_id(), 0);
    EXPECT_NE(lost_record->flags() & kPdfUsed, 0u);
    const luapi::DriveGroupConfig& other_after = after.dg_map().at(1);
    EXPECT_EQ(other_after.block_num(), other_group.block_num());
    EXPECT_EQ(other_after.uuid(), other_group.uuid());
    ASSERT_EQ(other_after.physical_drives_map_size(), 2);
    EXPECT_EQ(other_after.physical_drives_map().at(0), nqn(3));
    EXPECT_EQ(other_after.physical_drives_map().at(1), nqn(4));

    // A start from that file finds the group the same way; a replace repairs it.
    restart();
    ASSERT_FALSE(HasFatalFailure());
    const grpc::Status repaired = replace(lost_pd_id, nqn(5));
    ASSERT_TRUE(repaired.ok()) << repaired.error_message();
    std::lock_guard<std::mutex> lock(core_->service_mutex);
    EXPECT_EQ(core_->pd_map.count(nqn(1)), 0u);
    EXPECT_EQ(core_->dg_map.at(0)->members.at(1), core_->pd_map.at(nqn(5)));
    EXPECT_EQ(core_->config_store->message().dg_map().at(0).physical_drives_map().at(1), nqn(5));
}

INSTANTIATE_TEST_SUITE_P(
    Stops, PdReplaceInterrupted,
    ::testing::Values(InterruptedReplace{"AfterTheOldDriveLeft", false},
                      InterruptedReplace{"AfterTheNewDriveWasCreated", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PdHandlers, ScsiListingShowsTheDisksButTheBootDiskAndWhichAreDrives) {
    auto scsi_list = [&] {
        grpc::ClientContext context;
        luapi::SCSIDriveListReply reply;
        EXPECT_TRUE(pub_->SCSIDriveList(&context, {}, &reply).ok());
        return std::vector<luapi::SCSIDrive>(reply.scsi_drives().begin(),
                                             reply.scsi_drives().end());
    };
    std::vector<luapi::SCSIDrive> rows = scsi_list();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_LT(rows[0].dev_path(), rows[1].dev_path());
    std::set<std::string> wwids;
    for (const auto& r : rows) {
        wwids.insert(r.wwid());
        EXPECT_EQ(r.capacity(), uint64_t{1} << 30);
        EXPECT_FALSE(r.binded());
    }
    EXPECT_EQ(wwids, (std::set<std::string>{sas0_id_, sas1_id_}));

    start();
    luapi::PhysicalDriveCreateReply created;
    ASSERT_TRUE(create({sas0_id_}, created).ok());
    ASSERT_EQ(created.pds(0).code(), 0) << created.pds(0).error_message();
    rows = scsi_list();
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& r : rows) EXPECT_EQ(r.binded(), r.wwid() == sas0_id_) << r.wwid();
}

TEST(DriveAdmission, NvmeLimitsInRuleOrder) {
    struct Case {
        uint32_t mdts, lba_shift, mpsmin, queue_len;
        std::string text;
    };
    const Case cases[] = {
        {5, 9, 0, 256, ""},
        {0, 12, 0, 1024, ""},
        {4, 9, 0, 256, "MDTS is too small: 16 pages"},
        {1, 9, 0, 256, "MDTS is too small: 2 pages"},
        {6, 9, 1, 256, "MPSMIN is not supported: 1"},
        {6, 9, 0, 255, "queue len is too small: 255"},
        {6, 10, 0, 255, "queue len is too small: 255"},
        {6, 10, 0, 256, "LBA size is not supported: 1024"},
        {6, 70, 0, 256, "LBA size is not supported: 2^70"},
        {1, 3, 7, kNvmeLimitsNotProbed, ""},
    };
    for (const Case& c : cases) {
        NVMeCtrlLimits limits{};
        limits.mdts = c.mdts;
        limits.lba_shift = c.lba_shift;
        limits.mpsmin = c.mpsmin;
        limits.queue_len = c.queue_len;
        EXPECT_EQ(check_nvme_limits(limits), c.text)
            << c.mdts << " " << c.lba_shift << " " << c.queue_len;
    }
}

TEST(DriveAdmission, TrailingBlanksOnly) {
    EXPECT_EQ(trim_trailing_blanks(" nqn.a \t\r\n"), " nqn.a");
    EXPECT_EQ(trim_trailing_blanks(" \r\n"), "");
    EXPECT_EQ(trim_trailing_blanks("a b"), "a b");
}

}  // namespace
}  // namespace lumra
