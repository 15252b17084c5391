/*
 * Builds a service core by hand, without initialising it, and checks what ManagedResources
 * reports, called directly in the first two tests and through a local gRPC server in the last. The
 * fixture puts drives and groups straight into the core's maps and writes the IPC page itself,
 * since no kernels run here to publish anything. Expected values follow from the ids chosen: drive
 * n has UUID 1000 + n, and groups get the UUID passed in. Teardown drops the core before the base
 * fixture goes, because the core points into that fixture's DMA space.
 */
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "async_api_service.h"
#include "cc_manager.h"
#include "lumraapi_async_service.grpc.pb.h"
#include "lumraserver/drives/drive_group.h"
#include "lumraserver/drives/drive_test_links.h"
#include "lumraserver/drives/physical_drive.h"
#include "lumraserver/drives/virtual_drive.h"
#include "lumraserver/gpu/gpu_test_fixture.h"
#include "lumraserver/host/process_globals.h"
#include "lumraserver/host/shutdown_cleaner.h"
#include "resource_update_notifier.h"
#include "service.h"

namespace lumra {
namespace {

// Given to new drives as rebuild position and to the group as sync position; the snapshot also
// reports it as the rebuild end of a drive that is not rebuilding.
constexpr uint64_t kAllOnes = ~uint64_t{0};

// A core holding real fake-kind drives and a RAID 5 group in the simulated driver, with the
// IPC page of a real DMA space; nothing is initialised beyond that.
class Snapshot : public gpu_test::GpuHostTest {
  protected:
    // The cleaner and the singleton lock are installed before the core is built, because the
    // core's construction already takes a process-wide object that registers with them.
    void SetUp() override {
        GpuHostTest::SetUp();
        // The process-wide LED manager the core takes goes with this test.
        set_process_cleaner(&process_cleaner_);
        set_singleton_lock(&singleton_lock_);
        ASSERT_TRUE(create_dma()) << log_.text();
        // The null argument is the configuration store, so nothing in these tests is loaded from
        // or saved to a file.
        core_ = std::make_shared<LumraService>(kernel_, nullptr,
                                               std::make_shared<ResourceUpdateNotifier>(), 8);
        core_->ipc = dma_->ipc();
        // A zeroed page means a check policy of 0 for every group, which the snapshot reports as
        // no check running.
        std::memset(core_->ipc, 0, sizeof *core_->ipc);
        // Zero would not do here: it is a valid group id, and every drive would report group 0 as
        // rebuilding.
        core_->ipc->rebuilding_dg_id = -1;
    }
    // The order matters: the core goes while the IPC page it points to still exists, then the
    // cleaner runs while it is still installed, and the base fixture comes last.
    void TearDown() override {
        core_.reset();
        process_cleaner_.run();
        set_process_cleaner(nullptr);
        set_singleton_lock(nullptr);
        GpuHostTest::TearDown();
    }

    // Creates a drive outside any group, through the same factory the service uses, and files it
    // under its GUID. The map and the caller share the object, so a test can change the drive
    // afterwards and see that in the snapshot.
    std::shared_ptr<LumraPhysicalDrive> add_drive(int32_t pd_id) {
        luapi::PhysicalDriveConfig r;
        r.set_pd_id(pd_id);
        r.set_dg_id(-1);
        r.set_guid("lumra.fake:" + std::to_string(pd_id));
        r.set_pd_type(luapi::PDT_FAKE);
        r.set_rebuild_pos(kAllOnes);
        r.set_uuid(1000 + pd_id);
        auto drive = LumraPhysicalDrive::create(kernel_, dma_, gpu_, nullptr, core_->ipc, r);
        EXPECT_TRUE(drive && drive->instance >= 0) << log_.text();
        core_->pd_map[drive->guid] = drive;
        return drive;
    }
    // Member ids start at four times the group id, so groups do not share drives: group 0 takes
    // drives 0 to 2, group 1 takes 4 to 6. The group is created but not started.
    std::shared_ptr<LumraDriveGroup> add_raid5(int32_t dg_id, uint64_t uuid) {
        std::vector<std::shared_ptr<LumraPhysicalDrive>> members;
        for (int i = 0; i < 3; ++i) {
            auto drive = add_drive(dg_id * 4 + i);
            drive->assign_to_dg(dg_id, false);
            members.push_back(drive);
        }
        // The last argument picks a rebuild speed that the snapshot has no word for; the "(null)"
        // expected below depends on it.
        auto group = LumraDriveGroup::create(dg_id, luapi::DGM_RAID5, 2 * 262144, members,
                                             core_->ipc, kernel_, 0, uuid, kAllOnes,
                                             luapi::DGIT_DEFAULT, luapi::RBS_EXTREME);
        core_->dg_map[dg_id] = group;
        return group;
    }

    test::RecordingLinks links_;
    ShutdownCleaner process_cleaner_;
    std::recursive_mutex singleton_lock_;
    std::shared_ptr<LumraService> core_;
};

// Covers the two null cases together: no IPC page and no check manager. The reply must still hold
// a setting and one task, so that a client needs no special case for a core that has not started.
TEST_F(Snapshot, AnEmptyCoreAnswersEmptyListsAndOneIdleTask) {
    core_->ipc = nullptr;  // as before the GPU is set up
    luapi::ManagedResourcesInfo info;
    core_->ManagedResources(&info);
    EXPECT_EQ(info.pds_size(), 0);
    EXPECT_EQ(info.dgs_size(), 0);
    EXPECT_EQ(info.vds_size(), 0);
    EXPECT_TRUE(info.cc_info().has_setting());
    // The size is asserted and not just expected, as the lookups of key 0 below need the entry to
    // exist.
    ASSERT_EQ(info.cc_info().cur_tasks().size(), 1u);
    EXPECT_FALSE(info.cc_info().cur_tasks().at(0).running());
    EXPECT_EQ(info.cc_info().cur_tasks().at(0).sub_tasks_size(), 0);
}

// One core holds a case for each branch: three members, a spare for named groups, a spare for any
// group and a drive whose group is missing. Ids without a group (2, 3 and 7) check that the
// lookups skip or zero them.
TEST_F(Snapshot, DrivesGroupsVirtualDrivesAndChecksAsTheCoreHoldsThem) {
    auto group = add_raid5(0, 77);
    auto spare = add_drive(9);
    auto global = add_drive(10);
    auto orphan = add_drive(11);
    orphan->dg_id = 3;  // names a group that does not exist
    core_->hotspares.add_spare(spare, {0, 2});
    core_->hotspares.add_spare(global, {HotspareManager::kAnyGroup});

    luapi::VirtualDriveConfig vd;
    vd.set_vd_id(0);
    vd.set_block_offset(group->used_blocks);
    vd.set_block_num(group->align_vd_size(1 << 30));
    vd.set_nqn("nqn.2026-01.org.example.lumra:SER0001A1B2C3D4E5F60718");
    vd.set_model("SER0001");
    vd.set_serial("A1B2C3D4E5F60718");
    vd.set_fw_rev("0.01");
    vd.set_uuid(555);
    ASSERT_NE(group->create_vd(vd), nullptr) << log_.text();
    // A plain store is enough, as no kernel shares the page in this test. Index 0 is the id of the
    // group created above, and any value but 0 counts as a running check.
    core_->ipc->active[0].cc_policy = 1;

    luapi::CCConfig cc_conf;
    core_->cc_manager = std::make_shared<CCManager>(&cc_conf, [] {});
    // One id with a group and one without, to tell the list of ids from the list of UUIDs.
    core_->cc_manager->set_excluded_dgs({0, 7});

    luapi::ManagedResourcesInfo info;
    core_->ManagedResources(&info);

    ASSERT_EQ(info.pds_size(), 6);  // GUID order: lumra.fake:0 1 10 11 2 9
    const luapi::PhysicalDrive& member = info.pds(0);
    EXPECT_EQ(member.guid(), "lumra.fake:0");
    EXPECT_EQ(member.uuid(), 1000u);
    EXPECT_EQ(member.dg_id(), 0);
    EXPECT_EQ(member.dg_uuid(), 77u);
    EXPECT_EQ(member.dg_state(), luapi::DGS_OPTIMAL);
    EXPECT_EQ(member.rebuild_end_pos(), kAllOnes) << "not rebuilding";
    EXPECT_EQ(member.rebuilding_dg_id(), -1);
    EXPECT_EQ(member.rebuilding_dg_uuid(), 0u);
    const luapi::PhysicalDrive& global_spare = info.pds(2);
    EXPECT_EQ(global_spare.guid(), "lumra.fake:10");
    EXPECT_TRUE(global_spare.is_global_hotspare());
    EXPECT_EQ(global_spare.hotspares_size(), 0);
    // Position 3 in text order is "lumra.fake:11", the drive given the missing group; its group
    // UUID and state fall back to their defaults.
    const luapi::PhysicalDrive& lost = info.pds(3);
    EXPECT_EQ(lost.dg_uuid(), 0u);
    EXPECT_EQ(lost.dg_state(), luapi::DGS_UNKNOWN);
    const luapi::PhysicalDrive& dedicated = info.pds(5);
    EXPECT_EQ(dedicated.guid(), "lumra.fake:9");
    EXPECT_FALSE(dedicated.is_global_hotspare());
    ASSERT_EQ(dedicated.hotspares_size(), 1) << "group 2 does not exist";
    EXPECT_EQ(dedicated.hotspares(0), 77u);

    ASSERT_EQ(info.dgs_size(), 1);
    const luapi::DriveGroup& dg = info.dgs(0);
    EXPECT_EQ(dg.uuid(), 77u);
    EXPECT_EQ(dg.mode(), luapi::DGM_RAID5);
    EXPECT_EQ(dg.pd_uuids_size(), 3);
    // The third member slot holds drive 2, hence 1000 + 2: the UUIDs follow the member order.
    EXPECT_EQ(dg.pd_uuids(2), 1002u);
    EXPECT_EQ(dg.vd_num(), 1);
    EXPECT_EQ(dg.attrs().at("rebuild_speed"), "(null)") << "speed 32 has no text";
    EXPECT_EQ(dg.attrs().at("auto_failover"), "DISABLE");
    // The rebuild speed, five fixed speeds and two disabled features make eight.
    EXPECT_EQ(dg.attrs().size(), 8u);
    EXPECT_EQ(dg.sync_end_pos(), group->sync_total_sectors());
    EXPECT_TRUE(dg.cc_running());
    EXPECT_TRUE(dg.cur_vwc());

    ASSERT_EQ(info.vds_size(), 1);
    EXPECT_EQ(info.vds(0).uuid(), 555u);
    EXPECT_EQ(info.vds(0).dg_uuid(), 77u);
    EXPECT_EQ(info.vds(0).vd_state(), luapi::DGS_OPTIMAL);

    const luapi::ConsistencyCheckSetting& setting = info.cc_info().setting();
    ASSERT_EQ(setting.excluded_dg_ids_size(), 2);
    EXPECT_EQ(setting.excluded_dg_ids(1), 7u);
    ASSERT_EQ(setting.excluded_dg_uuids_size(), 1) << "group 7 does not exist";
    EXPECT_EQ(setting.excluded_dg_uuids(0), 77u);

    // A rebuild reported by the GPU names its group in every drive record.
    core_->ipc->rebuilding_dg_id = 0;
    // A new message, because the call appends to its reply and would otherwise list the six drives
    // twice.
    luapi::ManagedResourcesInfo again;
    core_->ManagedResources(&again);
    // The loop takes in the spares and the drive with the missing group too: the field tells what
    // the engine is doing, not where the drive belongs.
    for (const luapi::PhysicalDrive& pd : again.pds()) {
        EXPECT_EQ(pd.rebuilding_dg_id(), 0);
        EXPECT_EQ(pd.rebuilding_dg_uuid(), 77u);
    }
}

// The core was never initialised and so is not ready; that the call still succeeds shows that no
// activation gate stands before it.
TEST_F(Snapshot, TheCallAnswersOverGrpcWithoutAGate) {
    add_raid5(1, 42);
    LumraAsyncAPIService service(core_->notifier, core_);
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system pick a free one. The number is written to the variable when the
    // server starts, so the channel below can be made only after that.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service);
    auto server = builder.BuildAndStart();
    auto stub = luapi::LumraAsyncAPI::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
    grpc::ClientContext context;
    luapi::Void request;
    luapi::ManagedResourcesInfo info;
    ASSERT_TRUE(stub->ManagedResources(&context, request, &info).ok());
    EXPECT_EQ(info.dgs_size(), 1);
    EXPECT_EQ(info.pds_size(), 3);
    // The server stops while the service and the core its handlers call are still alive.
    server->Shutdown();
}

}  // namespace
}  // namespace lumra
