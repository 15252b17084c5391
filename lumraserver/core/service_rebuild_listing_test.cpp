// The drive list, a drive's description and the managed-resources snapshot while the GPU
// engine rebuilds a member of a RAID 1 group of simulated NVMe drives: they report the group
// the kernels' background pass works on, which the kernels publish in the IPC page while the
// handlers read it (the sanitizer build sees a read that is not one atomic access).
#include <string>

#include <lumrasim/faults.h>

#include "handlers_test_support.h"
#include "lumraserver/gpu/device/ipc_layout.h"
#include "lumraserver/gpu/ipc_access.h"

namespace lumra {
namespace {

using test::eventually;

class RebuildListing : public test::HandlerHost {};

TEST_F(RebuildListing, ListsTheRebuildingGroupWhileThePassRuns) {
    for (int n = 0; n < 2; ++n) ASSERT_EQ(add_nvme(n), n);
    create(luapi::DGM_RAID1, {0, 1});
    ASSERT_TRUE(eventually([&] { return describe(0).state() == luapi::DGS_OPTIMAL; }))
        << log_.text();
    // Every member write takes 20 ms (a rule fires once unless told otherwise), so that the
    // rebuild is under way while the handlers run.
    const int slow = sim::faults::add({{"point", "nvme.io"},
                                       {"match", {{"controller", "nvme*"}, {"opcode", 1}}},
                                       {"action", {{"delay", 20}}},
                                       {"count", 0}});
    {
        std::lock_guard<std::mutex> lock(s().service_mutex);
        LumraPhysicalDrive& d = *s().pd_map.at(test::sim_nvme_nqn(1));
        test::rebuild_from_start(d);
        ASSERT_EQ(d.state, uint32_t(kPdsRebuild));
        s().kick_gpu_thread(false);
    }
    ASSERT_TRUE(eventually([&] { return ipc_load(s().ipc->rebuilding_dg_id) == 0; }))
        << log_.text();

    // Each handler reports the group at a moment the pass is on (a relaunch in between, for a
    // kick of the worker's, shows none until the pass is published again).
    auto listed = [&] {
        luapi::PhysicalDriveListRequest request;
        luapi::PhysicalDriveListReply list;
        EXPECT_TRUE(call(&Stub::PhysicalDriveList, request, &list).ok());
        bool all = list.physical_drives_size() == 2;
        for (const auto& drive : list.physical_drives()) all = all && drive.rebuilding_dg_id() == 0;
        return all;
    };
    auto described = [&] {
        luapi::PhysicalDriveDescribeRequest request;
        request.set_pd_id(1);
        luapi::PhysicalDriveDescribeReply reply;
        EXPECT_TRUE(call(&Stub::PhysicalDriveDescribe, request, &reply).ok());
        return reply.physical_drive_detail().rebuilding_dg_id() == 0;
    };
    auto snapshot = [&] {
        luapi::ManagedResourcesInfo info;
        s().ManagedResources(&info);
        bool all = info.pds_size() == 2 && info.dgs_size() == 1 && !info.dgs(0).cc_running();
        for (const auto& drive : info.pds()) all = all && drive.rebuilding_dg_id() == 0;
        return all;
    };
    EXPECT_TRUE(eventually(listed)) << log_.text();
    EXPECT_TRUE(eventually(described)) << log_.text();
    EXPECT_TRUE(eventually(snapshot)) << log_.text();

    sim::faults::remove(slow);
    ASSERT_TRUE(eventually([&] { return describe(0).state() == luapi::DGS_OPTIMAL; }))
        << log_.text();
    // The kick that follows the rebuild's end may still run: a listing meanwhile answers the
    // state that kick found, and the live one once it is done.
    EXPECT_TRUE(eventually([&] {
        luapi::PhysicalDriveListRequest list_request;
        luapi::PhysicalDriveListReply list;
        EXPECT_TRUE(call(&Stub::PhysicalDriveList, list_request, &list).ok());
        bool none = list.physical_drives_size() == 2;
        for (const auto& drive : list.physical_drives())
            none = none && drive.rebuilding_dg_id() == -1;
        return none;
    })) << log_.text();
}

}  // namespace
}  // namespace lumra
