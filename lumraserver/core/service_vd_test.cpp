// Virtual drives through the API on the simulated host: the refusals of a create with their
// texts, sizing and alignment, the pending disk actions of a force-clean create, deletion from
// the last VD down, the list, list-id and describe queries, and the stripe-cache edit's
// refusals.
#include <atomic>
#include <cstdio>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "handlers_test_support.h"
#include "lumraserver/drives/drive_group.h"
#include "lumraserver/platform/driver_records.h"

namespace lumra {
namespace {

using grpc::StatusCode;

// Seven NVMe drives of 256 MiB.
class VirtualDriveApi : public test::NvmeMachine<7>, public test::HandlerHost {
  protected:
    // A RAID 5 group of four of them (three data drives per row) as group 0.
    void SetUp() override {
        // The base SetUp runs first because the lines after it already use the host it belongs to.
        // A failed ASSERT here is fatal, so GoogleTest skips the test body.
        test::HandlerHost::SetUp();
        // The id returned for each added drive must equal its position, since the create below
        // names the members as 0 to 3.
        for (int n = 0; n < 4; ++n) ASSERT_EQ(add_nvme(n), n);
        ASSERT_EQ(create(luapi::DGM_RAID5, {0, 1, 2, 3}, nullptr, luapi::DGIT_FORCE_CLEAN).dg_id(),
                  0);
    }
    // Takes service_mutex itself, so it must not be called with that mutex held: std::mutex is not
    // recursive. The at(0) throws if group 0 is gone.
    std::vector<int32_t> vd_ids() {
        std::lock_guard<std::mutex> lock(s().service_mutex);
        std::vector<int32_t> ids;
        for (const auto& entry : s().dg_map.at(0)->vds) ids.push_back(entry.first);
        return ids;
    }
    // Takes no lock and hands out a live reference. Callers hold service_mutex for as long as they
    // use the result.
    LumraDriveGroup& group() { return *s().dg_map.at(0); }
};

TEST_F(VirtualDriveApi, CreateSizesTheDriveAndRefusesWhatDoesNotFit) {
    // One byte on three data drives becomes one block per data drive.
    luapi::VirtualDriveCreateReply first = create_vd(0, 1);
    EXPECT_EQ(first.vd_id(), 0);
    // A row is 3 data drives times 4096 bytes, which is 12288 bytes, so a size of 1 is rounded up
    // to one full row.
    EXPECT_TRUE(logged("Align VD size from 1 bytes to 12288 bytes"));
    {
        // The service's own state is read under its mutex, and the inner scope releases it before
        // the next call, which could not finish if its handler needed the same lock.
        std::lock_guard<std::mutex> lock(s().service_mutex);
        const LumraVirtualDrive& vd = group().vds.at(0);
        EXPECT_EQ(vd.block_num, 3u);
        EXPECT_TRUE(vd.running) << log_.text();
        const auto& record = s().config_store->message().dg_map().at(0).virtual_drives_map().at(0);
        EXPECT_EQ(record.uuid(), first.vd_uuid());
        EXPECT_EQ(record.model(), "SER0001");
        EXPECT_EQ(record.fw_rev(), "0.01");
        // The model and the serial are joined with no separator between them.
        EXPECT_EQ(record.nqn(), "nqn.2021-01.org.lumra-sys:SER0001" + record.serial());
        EXPECT_EQ(record.cache_dg_vd_id(), -1);
        EXPECT_EQ(record.block_offset(), 3u) << "after the reserved head stripe";
        // The pending actions are indexed by a kernel index made from group and VD ids, not by the
        // VD id alone. A plain create asks for the write cache but not for a cleaned layout.
        const PendingDiskActions actions = pending_disk_actions()[vd_kernel_index(0, 0)];
        EXPECT_TRUE(actions.enable_write_cache);
        EXPECT_FALSE(actions.clean_layout);
    }
    EXPECT_EQ(events(30002), 1u);

    uint64_t free_bytes = 0;
    {
        std::lock_guard<std::mutex> lock(s().service_mutex);
        // Measured after VD 0 took its row, so the limits in the cases below are those of the
        // space that is left. The free blocks are turned into bytes because requests and refusal
        // texts count bytes.
        free_bytes = group().free_blocks * 4096;
    }
    struct Case {
        int32_t dg_id;
        uint64_t size;
        bool all;
        StatusCode code;
        std::string text;
    };
    // free_bytes + 1 is the smallest size that cannot fit. In the last case the size is 2^64 -
    // 101, and the next multiple of 12288 is 2^64 + 8192, which in 64 bits is just 8192, or two
    // blocks. The refusal must therefore come from the size as requested, and its text repeats
    // that size.
    const std::vector<Case> cases = {
        {3, 4096, false, StatusCode::NOT_FOUND, "DG3 not found"},
        {0, 0, false, StatusCode::RESOURCE_EXHAUSTED, "DG0: No enough size, free = 0"},
        {0, free_bytes + 1, false, StatusCode::RESOURCE_EXHAUSTED,
         "DG0: No enough size, free = " + std::to_string(free_bytes) +
             ", need = " + std::to_string(free_bytes + 1)},
        // Rounding up would wrap around to a few blocks.
        {0, std::numeric_limits<uint64_t>::max() - 100, false, StatusCode::RESOURCE_EXHAUSTED,
         "DG0: No enough size, free = " + std::to_string(free_bytes) +
             ", need = " + std::to_string(std::numeric_limits<uint64_t>::max() - 100)},
    };
    for (const Case& c : cases) {
        luapi::VirtualDriveCreateRequest request;
        request.set_dg_id(c.dg_id);
        request.set_size(c.size);
        request.set_all_size(c.all);
        luapi::VirtualDriveCreateReply reply;
        const grpc::Status status = call(&Stub::VirtualDriveCreate, request, &reply);
        EXPECT_EQ(status.error_code(), c.code) << c.text;
        EXPECT_EQ(status.error_message(), c.text);
        // Each refusal has to reach both the caller and the log, with the same text behind the
        // log's prefix.
        EXPECT_TRUE(logged("error CreateVD: " + c.text)) << c.text;
    }
    // None of the refused creates may leave a VD behind.
    EXPECT_EQ(vd_ids(), std::vector<int32_t>{0});

    // All the free space, unaligned; then nothing is left.
    luapi::VirtualDriveCreateRequest all;
    all.set_dg_id(0);
    // The size stays unset, so it is zero. The same zero without this flag is refused in the cases
    // above.
    all.set_all_size(true);
    luapi::VirtualDriveCreateReply reply;
    ASSERT_TRUE(call(&Stub::VirtualDriveCreate, all, &reply).ok());
    EXPECT_EQ(reply.vd_id(), 1);
    {
        std::lock_guard<std::mutex> lock(s().service_mutex);
        // The block count equals the free space exactly. It is not cut down to whole rows of
        // three, so no blocks are stranded at the end of the group.
        EXPECT_EQ(group().vds.at(1).block_num * 4096, free_bytes);
        EXPECT_EQ(group().free_blocks, 0u);
    }
    // The same request again, now with zero free blocks, is refused instead of producing an empty
    // VD.
    const grpc::Status none = call(&Stub::VirtualDriveCreate, all, &reply);
    EXPECT_EQ(none.error_code(), StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(none.error_message(), "DG0: No enough size, free = 0");
}

TEST_F(VirtualDriveApi, EightVdsAtMostAndForceCleanIsPendingForItsOwnDiskOnly) {
    // Seven plain creates take ids 0 to 6, which leaves exactly one place for the force-clean
    // create that follows.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(create_vd(0, 1 << 20).vd_id(), i);
    luapi::ExtendedVirtualDriveCreateRequest extended;
    extended.set_dg_id(0);
    extended.set_size(1 << 20);
    extended.set_force_clean(true);
    luapi::ExtendedVirtualDriveCreateReply extended_reply;
    {
        // This call goes straight through the stub and needs its own context; a gRPC ClientContext
        // serves one call only.
        grpc::ClientContext context;
        ASSERT_TRUE(priv_->ExtendedVirtualDriveCreate(&context, extended, &extended_reply).ok());
    }
    EXPECT_EQ(extended_reply.vd_id(), 7);
    {
        std::lock_guard<std::mutex> lock(s().service_mutex);
        // Only index 7 may carry the clean request. Set on one of the others, it would ask for the
        // layout of a VD that was created without force clean.
        EXPECT_TRUE(pending_disk_actions()[vd_kernel_index(0, 7)].clean_layout);
        for (int i = 0; i < 7; ++i)
            EXPECT_FALSE(pending_disk_actions()[vd_kernel_index(0, i)].clean_layout) << i;
    }
    grpc::Status status;
    create_vd(0, 1 << 20, &status);
    EXPECT_EQ(status.error_code(), StatusCode::RESOURCE_EXHAUSTED);
    // Lack of space gives the same status code, so the text is what shows that the VD limit was
    // the reason.
    EXPECT_EQ(status.error_message(), "DG0: Exceed max VD number 8");
}

TEST_F(VirtualDriveApi, DeletionGoesFromTheLastVdDown) {
    for (int i = 0; i < 3; ++i) create_vd(0, 1 << 20);
    // Not the last: each refusal names the last VD; the group keeps its other VDs.
    luapi::VirtualDriveDeleteReply reply = delete_vds(0, {0, 1, 2});
    // The ids are handled in the order sent: 0 and 1 are refused while VD 2 exists, then 2 is
    // deleted. The call itself succeeds and the refusals are listed per VD.
    ASSERT_EQ(reply.failed_vds_size(), 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(reply.failed_vds(i).id(), static_cast<uint32_t>(i));
        // The per-VD code is the numeric gRPC status: 9 is FAILED_PRECONDITION, and further down 5
        // is NOT_FOUND and 13 is INTERNAL.
        EXPECT_EQ(reply.failed_vds(i).code(), 9u);
        EXPECT_EQ(reply.failed_vds(i).error_message(), "Need to delete from last VD2");
    }
    EXPECT_TRUE(logged("warning DeleteVD: Need to delete from last VD2"));
    EXPECT_EQ(vd_ids(), (std::vector<int32_t>{0, 1}));
    // The event counts VDs that really went, not ids in the request: one here, three after the
    // next delete.
    EXPECT_EQ(events(30003), 1u);

    // The first 1 is the last VD and goes, the second 1 no longer exists, and 0 has become the
    // last VD and goes too. A repeated id thus costs one failure entry and does not stop the ids
    // after it.
    reply = delete_vds(0, {1, 1, 0});
    ASSERT_EQ(reply.failed_vds_size(), 1);
    EXPECT_EQ(reply.failed_vds(0).code(), 5u);
    EXPECT_EQ(reply.failed_vds(0).error_message(), "VD1 not found in DG0");
    EXPECT_TRUE(vd_ids().empty());
    EXPECT_EQ(events(30003), 3u);
    {
        std::lock_guard<std::mutex> lock(s().service_mutex);
        EXPECT_EQ(s().config_store->message().dg_map().at(0).virtual_drives_map_size(), 0);
        EXPECT_EQ(group().used_blocks, 3u) << "only the head stripe stays used";
        // With no VD left the highest id falls back to -1.
        EXPECT_EQ(group().max_vd_id, -1);
    }
    grpc::Status status;
    // A missing group fails the whole call through its status, unlike a missing VD, which is an
    // entry in the reply.
    delete_vds(4, {0}, false, &status);
    EXPECT_EQ(status.error_code(), StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), "DG4 not found");
    EXPECT_EQ(delete_vds(0, {}).failed_vds_size(), 0);
    // Ids beyond the signed range are named as they were sent.
    delete_vds(4294967295u, {0}, false, &status);
    EXPECT_EQ(status.error_message(), "DG4294967295 not found");
    // Read as a signed 32-bit number this id is -1, the same as max_vd_id of the now empty group.
    // It must still count as not found and not as the last VD.
    reply = delete_vds(0, {4294967295u});
    ASSERT_EQ(reply.failed_vds_size(), 1);
    EXPECT_EQ(reply.failed_vds(0).id(), 4294967295u);
    EXPECT_EQ(reply.failed_vds(0).error_message(), "VD4294967295 not found in DG0");
}

// Freeing the blocks of a VD the driver still serves would let the next VD overlap it.
TEST_F(VirtualDriveApi, AVdTheDriverCannotStopStaysWithItsBlocksAndRecord) {
    create_vd(0, 1 << 20);
    char point[32];
    // The fault point is named after the driver's control code in upper-case hex, so only the VD
    // destroy request is hit.
    std::snprintf(point, sizeof point, "miniport.0x%X", IOCTL_VD_DESTROY);
    // With a count of 1 only the first stop fails, which lets the second delete at the end of the
    // test succeed without removing the rule.
    const int rule = sim::faults::add({{"point", point}, {"count", 1}, {"action", {{"fail", 31}}}});
    ASSERT_GT(rule, 0);
    const luapi::VirtualDriveDeleteReply reply = delete_vds(0, {0});
    // Shows that the refusal came from the injected driver failure and not from an earlier check.
    EXPECT_EQ(sim::faults::fired(rule), 1u);
    ASSERT_EQ(reply.failed_vds_size(), 1);
    EXPECT_EQ(reply.failed_vds(0).code(), 13u);
    EXPECT_EQ(reply.failed_vds(0).error_message(), "Failed to stop DG0/VD0 in kernel module");
    {
        std::lock_guard<std::mutex> lock(s().service_mutex);
        EXPECT_EQ(group().vds.count(0), 1u);
        EXPECT_TRUE(group().vds.at(0).running);
        // 1 MiB is 256 blocks. Rounded up to rows of three that is 86 rows, or 258 blocks, and the
        // head stripe adds 3.
        EXPECT_EQ(group().used_blocks, 3u + 258)
            << "the head stripe and 1 MiB in whole rows of three";
        EXPECT_EQ(s().config_store->message().dg_map().at(0).virtual_drives_map().count(0), 1u);
    }
    // The record is checked in the config store's message above and here through file(), since the
    // two could differ if a delete removed the record before the stop was known to have worked.
    EXPECT_EQ(file().dg_map().at(0).virtual_drives_map().count(0), 1u) << "a start loses it";
    EXPECT_EQ(events(30003), 0u);
    // Once the driver lets it go, the VD is deleted as usual.
    EXPECT_EQ(delete_vds(0, {0}).failed_vds_size(), 0);
    EXPECT_TRUE(vd_ids().empty());
}

// The driver holds a VD's stop (as while it waits for the VD's requests): the read calls of
// drives and groups answer meanwhile, with the state the delete found, and not behind it.
TEST_F(VirtualDriveApi, ReadCallsAnswerWhileTheDriverHoldsAVdStop) {
    create_vd(0, 1 << 20);
    char point[32];
    std::snprintf(point, sizeof point, "miniport.0x%X", IOCTL_VD_DESTROY);
    // Without a count the hold stays until the rule is removed, so every path out of this test has
    // to lift it before joining a held thread.
    const int held = sim::faults::add({{"point", point}, {"action", {{"hang", true}}}});
    ASSERT_GT(held, 0);
    // Written by the deleting thread, so it is read only after that thread has been joined.
    luapi::VirtualDriveDeleteReply deleted;
    std::thread deleting([&] { deleted = delete_vds(0, {0}); });
    // Declared after the thread and so destroyed before it. If an ASSERT returns early, the thread
    // must not be destroyed while still joinable, as that would terminate the process.
    const test::HeldCall release(held, deleting);
    // Waits until the stop has reached the driver. Reads sent earlier could finish before the
    // delete began and would prove nothing.
    ASSERT_TRUE(test::eventually([&] { return sim::faults::fired(held) == 1; }));

    // Each call runs on a thread of its own, so that one stuck behind the stop fails the test
    // (the hold goes at the end of the scope) instead of hanging it.
    const auto answers_while_held = [&](const char* name, std::function<grpc::Status()> read) {
        // The flag is polled from this thread while the reader runs, so it is atomic. The plain
        // status is read only after the join.
        std::atomic<bool> answered{false};
        grpc::Status status;
        std::thread reader([&] {
            status = read();
            answered = true;
        });
        const bool in_time = test::eventually([&] { return answered.load(); });
        // A reader that is late may be stuck behind the stop. Lifting the hold lets it return, so
        // the join below ends and the failure can be reported.
        if (!in_time) sim::faults::remove(held);
        reader.join();
        EXPECT_TRUE(in_time) << name << " waited for the VD stop";
        EXPECT_TRUE(status.ok()) << name << ": " << status.error_message();
        // Still one hit: the delete sits in its first stop and the read caused no further one.
        EXPECT_EQ(sim::faults::fired(held), 1u);
    };
    luapi::DriveGroupDescribeReply group_info;
    answers_while_held("dg describe", [&] {
        luapi::DriveGroupDescribeRequest request;
        request.set_dg_id(0);
        return call(&Stub::DriveGroupDescribe, request, &group_info);
    });
    EXPECT_EQ(group_info.drive_group().vd_num(), 1) << "the VD is gone only once it stopped";
    EXPECT_EQ(group_info.drive_group().pd_ids_size(), 4);
    luapi::DriveGroupListReply groups;
    answers_while_held("dg list", [&] {
        luapi::DriveGroupListRequest request;
        request.set_all(true);
        return call(&Stub::DriveGroupList, request, &groups);
    });
    EXPECT_EQ(groups.drive_groups_size(), 1);
    luapi::PhysicalDriveListReply drives;
    answers_while_held("pd list", [&] {
        luapi::PhysicalDriveListRequest request;
        request.set_dg_id(0);
        return call(&Stub::PhysicalDriveList, request, &drives);
    });
    EXPECT_EQ(drives.physical_drives_size(), 4);
    luapi::PhysicalDriveDescribeReply drive;
    answers_while_held("pd describe", [&] {
        luapi::PhysicalDriveDescribeRequest request;
        request.set_pd_id(2);
        return call(&Stub::PhysicalDriveDescribe, request, &drive);
    });
    EXPECT_EQ(drive.physical_drive_detail().dg_id(), 0);
    {
        // A group the service does not have is refused as without the hold.
        luapi::DriveGroupDescribeRequest request;
        request.set_dg_id(5);
        luapi::DriveGroupDescribeReply reply;
        grpc::Status missing;
        // The helper expects an OK status, so the refusal is kept in a variable of its own, OK is
        // returned, and the refusal is checked after the helper has joined the reader.
        answers_while_held("dg describe of a missing group", [&] {
            missing = call(&Stub::DriveGroupDescribe, request, &reply);
            return grpc::Status::OK;
        });
        EXPECT_EQ(missing.error_code(), StatusCode::NOT_FOUND);
        EXPECT_EQ(missing.error_message(), "DG5 not found");
    }

    // The hold goes before the join; the other way round, the join would wait for a stop that
    // never ends.
    sim::faults::remove(held);
    deleting.join();
    EXPECT_EQ(deleted.failed_vds_size(), 0);
    EXPECT_EQ(describe(0).vd_num(), 0) << "the answers after the stop are the live ones";
}

TEST_F(VirtualDriveApi, ListListIdAndDescribe) {
    for (int n = 4; n < 7; ++n) ASSERT_EQ(add_nvme(n), n);
    // Three drives give two data drives per row, so sizes in group 1 round to multiples of two
    // blocks where group 0 rounds to three.
    ASSERT_EQ(create(luapi::DGM_RAID5, {4, 5, 6}, nullptr, luapi::DGIT_FORCE_CLEAN).dg_id(), 1);
    // The groups get different numbers of VDs, two and three, so that rows taken from the wrong
    // group show up in the lists.
    for (int i = 0; i < 2; ++i) create_vd(0, 1 << 20);
    for (int i = 0; i < 3; ++i) create_vd(1, 1 << 20);

    auto list = [&](std::vector<int32_t> groups, std::vector<int32_t> vds, bool all) {
        luapi::VirtualDriveListRequest request;
        for (int32_t g : groups) request.add_dg_ids(g);
        for (int32_t v : vds) request.add_vd_ids(v);
        request.set_all(all);
        luapi::VirtualDriveListReply reply;
        // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and
        // this lambda returns rows.
        EXPECT_TRUE(call(&Stub::VirtualDriveList, request, &reply).ok());
        EXPECT_EQ(reply.failed_vd_ids_size(), 0);
        std::vector<std::pair<int32_t, int32_t>> rows;
        for (const auto& row : reply.virtual_drives()) rows.push_back({row.dg_id(), row.vd_id()});
        return rows;
    };
    using Rows = std::vector<std::pair<int32_t, int32_t>>;
    // With no ids and no flag, the query covers every VD of both groups.
    EXPECT_EQ(list({}, {}, false), (Rows{{0, 0}, {0, 1}, {1, 0}, {1, 1}, {1, 2}}));
    // The filters combine: only group 1, and in it only the ids named. The rows come in id order,
    // not in the order asked, and the unknown id 5 is dropped without being listed as failed.
    EXPECT_EQ(list({1}, {0, 5, 2}, false), (Rows{{1, 0}, {1, 2}}));
    // The all flag overrides both filters.
    EXPECT_EQ(list({1}, {0}, true), (Rows{{0, 0}, {0, 1}, {1, 0}, {1, 1}, {1, 2}}));

    luapi::VirtualDriveListIDRequest ids_request;
    ids_request.set_dg_id(1);
    luapi::VirtualDriveListIDReply ids;
    ASSERT_TRUE(call(&Stub::VirtualDriveListID, ids_request, &ids).ok());
    EXPECT_EQ(std::vector<uint32_t>(ids.vd_ids().begin(), ids.vd_ids().end()),
              (std::vector<uint32_t>{0, 1, 2}));
    ids_request.set_dg_id(3);
    // Emptied so that the three ids of the previous answer cannot be mistaken for this one. A
    // missing group gives an OK reply with no ids here, while describe refuses it.
    ids.Clear();
    ASSERT_TRUE(call(&Stub::VirtualDriveListID, ids_request, &ids).ok());
    EXPECT_EQ(ids.vd_ids_size(), 0);

    luapi::VirtualDriveDescribeRequest describe_request;
    describe_request.set_dg_id(1);
    describe_request.set_vd_id(2);
    luapi::VirtualDriveDescribeReply described;
    ASSERT_TRUE(call(&Stub::VirtualDriveDescribe, describe_request, &described).ok());
    {
        // The reply is compared with two sources: the stored record for the identifiers, and the
        // live VD object for the device path.
        std::lock_guard<std::mutex> lock(s().service_mutex);
        const auto& record = s().config_store->message().dg_map().at(1).virtual_drives_map().at(2);
        const luapi::VirtualDriveInfo& info = described.virtual_drive();
        EXPECT_EQ(info.uuid(), record.uuid());
        EXPECT_EQ(info.nqn(), record.nqn());
        EXPECT_EQ(info.model(), "SER0001");
        EXPECT_EQ(info.block_num(), 256u) << "1 MiB is whole rows of two data drives";
        EXPECT_EQ(info.state(), luapi::DGS_OPTIMAL);
        EXPECT_EQ(info.dev_path(), s().dg_map.at(1)->vds.at(2).device_path());
        EXPECT_TRUE(info.serial().empty()) << "the describe record carries no serial";
    }
    describe_request.set_vd_id(5);
    grpc::Status status = call(&Stub::VirtualDriveDescribe, describe_request, &described);
    EXPECT_EQ(status.error_code(), StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), "DG1/VD5 not found");
    EXPECT_TRUE(logged("warning VirtualDriveDescribe: DG1/VD5 not found"));
    // The VD id is still 5, so both ids are unknown now, and the text names only the group.
    describe_request.set_dg_id(2);
    status = call(&Stub::VirtualDriveDescribe, describe_request, &described);
    EXPECT_EQ(status.error_message(), "DG2 not found");
}

TEST_F(VirtualDriveApi, StripeCacheEditRefusals) {
    create_vd(0, 1 << 20);
    create_vd(0, 1 << 20);
    std::string own_path;
    {
        std::lock_guard<std::mutex> lock(s().service_mutex);
        // Copied into a local string, so the path can be used after the lock is released.
        own_path = group().vds.at(0).device_path();
    }
    struct Case {
        int32_t dg_id, vd_id;
        std::string attr, value;
        StatusCode code;
        std::string text;
    };
    // Apart from the first three cases, each one names an existing VD and a known attribute, so
    // the value alone decides the refusal. Attribute names are case-sensitive, and "none" is
    // refused while no stripe cache is set.
    const std::vector<Case> cases = {
        {1, 0, "stripecache", "none", StatusCode::NOT_FOUND, "DG1 not found"},
        {0, 4, "stripecache", "none", StatusCode::NOT_FOUND, "DG0/VD4 not found"},
        {0, 0, "StripeCache", "none", StatusCode::INVALID_ARGUMENT,
         "Unknown VD attribute StripeCache"},
        {0, 0, "stripecache", "none", StatusCode::NOT_FOUND, "No stripe cache configured"},
        {0, 0, "stripecache", "/dev/nothing", StatusCode::FAILED_PRECONDITION,
         "Failed to find the corresponding VD of /dev/nothing"},
        {0, 0, "stripecache", own_path, StatusCode::FAILED_PRECONDITION,
         "Cannot add self as the stripe cache"},
    };
    for (const Case& c : cases) {
        luapi::VirtualDriveEditRequest request;
        request.set_dg_id(c.dg_id);
        request.set_vd_id(c.vd_id);
        request.set_attr(c.attr);
        request.set_value(c.value);
        luapi::VirtualDriveEditReply reply;
        const grpc::Status status = call(&Stub::VirtualDriveEdit, request, &reply);
        EXPECT_EQ(status.error_code(), c.code) << c.text;
        EXPECT_EQ(status.error_message(), c.text);
    }
    EXPECT_TRUE(logged("error Edit VD: Cannot add self as the stripe cache"));
}

}  // namespace
}  // namespace lumra
