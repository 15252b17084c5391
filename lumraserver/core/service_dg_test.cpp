// Drive groups through the API on the simulated host: a RAID 5 group of simulated NVMe drives
// whose VD disk takes writes through the GPU kernels and leaves the members' files holding the
// data and parity; the refusals of a create with their texts; a group of each mode; the driver
// refusing a group; delete, edit, list and describe.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include <lumrasim/miniport.h>
#include <lumrasim/miniport_device.h>
#include <lumrasim/vd_disk.h>

#include "dg_members.h"
#include "event_db.h"
#include "handlers_test_support.h"
#include "lumraserver/drives/drive_group.h"
#include "lumraserver/gpu/device/ipc_layout.h"
#include "lumraserver/platform/driver_records.h"
#include "lumraserver/platform/raw_io.h"

namespace lumra {
namespace {

using Bytes = std::vector<uint8_t>;
using grpc::StatusCode;

// Twelve NVMe drives of 256 MiB: the four groups of the most a service holds take eleven.
class DriveGroupApi : public test::NvmeMachine<12>, public test::HandlerHost {
  protected:
    // Reads the backing image of simulated drive n directly, past the service, so a test sees what
    // reached the medium. n is the number given to add_nvme, not the PD identifier; the two differ
    // when drives are not added from 0 upwards.
    Bytes member_file(int n, uint64_t offset, size_t len) {
        Bytes b(len, 0);
        const int fd =
            ::open(host_.path("disks/nvme" + std::to_string(n) + "n1.img").c_str(), O_RDONLY);
        // The checks here are EXPECT because gtest's ASSERT macros return without a value and this
        // method returns one. After a failed open or read the caller still gets len bytes, zero
        // where nothing was read, so a comparison with zeros could hold although the test has
        // already failed.
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::pread(fd, b.data(), len, static_cast<off_t>(offset)),
                  static_cast<ssize_t>(len));
        ::close(fd);
        return b;
    }
};

// Follows one group from the create call down to the bytes on its members: record and drive
// bindings first, then a VD and its disk path, then writes through that path. The last part
// computes where each written block and its parity belong and compares the members' images with a
// copy kept in memory.
TEST_F(DriveGroupApi, Raid5OfNvmeDrivesServesAVdWhoseMembersHoldDataAndParity) {
    for (int n = 0; n < 3; ++n) ASSERT_EQ(add_nvme(n), n);
    const luapi::DriveGroupCreateReply group = create(luapi::DGM_RAID5, {0, 1, 2});
    ASSERT_EQ(group.dg_id(), 0);
    {
        // The lock must end with this block: the polling lambda further down locks the same
        // std::mutex on this thread, and that mutex is not recursive.
        std::lock_guard<std::mutex> lock(s().service_mutex);
        ASSERT_EQ(s().dg_map.count(0), 1u);
        const auto& record = s().config_store->message().dg_map().at(0);
        EXPECT_EQ(record.uuid(), group.dg_uuid());
        EXPECT_EQ(record.mode(), luapi::DGM_RAID5);
        // 256 MiB usable per member: two data members of 65536 blocks.
        EXPECT_EQ(record.block_num(), 2u * 65536);
        for (int n = 0; n < 3; ++n) {
            EXPECT_EQ(s().config_store->message().pd_map_v3().at(n).dg_id(), 0);
            EXPECT_EQ(record.physical_drives_map().at(n), test::sim_nvme_nqn(n));
        }
        EXPECT_TRUE(s().pds_to_prepare.empty()) << "the kick prepared the members";
    }
    EXPECT_EQ(events(20009), 1u);
    for (int n = 0; n < 3; ++n)
        EXPECT_TRUE(logged("Binding PD" + std::to_string(n) + " -> DG0")) << log_.text();
    ASSERT_TRUE(test::eventually([&] { return describe(0).state() == luapi::DGS_OPTIMAL; }))
        << log_.text();

    const luapi::VirtualDriveCreateReply vd = create_vd(0, 64ull << 20);
    EXPECT_EQ(vd.vd_id(), 0);
    EXPECT_EQ(events(30002), 1u);
    std::string path;
    uint32_t kernel_index = 0;
    // The disk path appears some time after the create reply, with "N/A" standing in until then.
    // Each attempt takes the lock anew and drops it between polls, so service threads that need it
    // can make progress. The path and kernel index are copied out because the live VD may only be
    // touched under the lock.
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard<std::mutex> lock(s().service_mutex);
        LumraVirtualDrive& live = s().dg_map.at(0)->vds.at(0);
        kernel_index = live.kernel_index;
        path = live.device_path();
        return path != "N/A";
    })) << log_.text();
    EXPECT_EQ(path.rfind("\\\\.\\PHYSICALDRIVE", 0), 0u) << path;
    // The simulator's own view of the disk, found by the kernel index, gives the length the driver
    // was told and the block offset of the VD inside its group, which the parity check needs.
    auto disk = sim::owned_miniport()->vd_disk(kernel_index);
    ASSERT_TRUE(disk);
    EXPECT_EQ(disk->length_bytes(), 64ull << 20);

    // Writes of one block, of a full row and across rows, then reads of the same ranges.
    std::mt19937 random(7);
    // Both are in bytes and must be multiples of 4096, since the check below divides them into
    // whole blocks without looking at a remainder.
    struct Write {
        uint64_t offset, length;
    };
    // In 4 KiB blocks of the VD these are block 0, blocks 3 to 4, blocks 17 to 26 and blocks 16381
    // to 16383. The last one ends exactly at 64 MiB, so it also covers the final block of the
    // disk.
    const std::vector<Write> writes = {
        {0, 4096}, {3 * 4096, 8192}, {17 * 4096, 40960}, {(16384 - 3) * 4096, 12288}};
    // Expected content of the whole VD, zero where nothing was written. The parity check relies on
    // those zeros too, because a written block can share its row with an untouched one.
    Bytes shadow(64ull << 20, 0);
    for (const Write& w : writes) {
        Bytes data(w.length);
        for (auto& b : data) b = static_cast<uint8_t>(random());
        // The last argument picks the direction: false writes the buffer to the disk, true reads
        // into it.
        ASSERT_EQ(
            lumra_os_disk_rw(path, data.data(), w.offset, static_cast<uint32_t>(w.length), false),
            0)
            << log_.text();
        std::memcpy(shadow.data() + w.offset, data.data(), w.length);
        Bytes back(w.length);
        ASSERT_EQ(
            lumra_os_disk_rw(path, back.data(), w.offset, static_cast<uint32_t>(w.length), true),
            0);
        EXPECT_EQ(back, data) << "offset " << w.offset;
    }

    // RAID 5 with 4 KiB strips: row r holds parity on member n-1-(r mod n) and its data blocks
    // on the members after it; group block b = disk offset + VD block.
    const uint32_t n = 3, k = 2;
    for (const Write& w : writes) {
        for (uint64_t v = w.offset / 4096; v < (w.offset + w.length) / 4096; ++v) {
            const uint64_t b = disk->block_offset() + v;
            const uint64_t row = b / k;
            // For b = 7 the row is 3, parity sits on member 3 - 1 - 0 = 2, and the data block on
            // member (2 + 1 + 1) % 3 = 1. For b = 8 the row is 4, parity moves to member 1 and the
            // data goes to member 2.
            const uint32_t parity_member = n - 1 - static_cast<uint32_t>(row % n);
            const uint32_t member = (parity_member + 1 + static_cast<uint32_t>(b % k)) % n;
            // Row r lies at byte r * 4096 of a member's image, with no header in front of the
            // data, so the row number alone gives the file offset.
            ASSERT_EQ(member_file(static_cast<int>(member), row * 4096, 4096),
                      Bytes(shadow.begin() + v * 4096, shadow.begin() + v * 4096 + 4096))
                << "VD block " << v;
            Bytes parity(4096, 0);
            // Parity is the XOR of both data blocks of the row, taken from the shadow and not from
            // the images, so a data block and a parity block that are wrong in the same way cannot
            // confirm each other.
            for (uint32_t j = 0; j < k; ++j) {
                const uint64_t other = row * k + j;
                if (other < disk->block_offset()) continue;  // the reserved head stripe stays zero
                const uint64_t vb = other - disk->block_offset();
                for (size_t i = 0; i < 4096; ++i) parity[i] ^= shadow[vb * 4096 + i];
            }
            ASSERT_EQ(member_file(static_cast<int>(parity_member), row * 4096, 4096), parity)
                << "row " << row;
        }
    }
}

}  // namespace
}  // namespace lumra

namespace lumra {
namespace {

// The partition-table areas a new member brings along: the protective MBR and the primary
// header (both sector sizes) and the backup header at the end of the 64 MiB behind the usable
// space; the bytes around them stay.
TEST_F(DriveGroupApi, ClearingAMemberZeroesBothPartitionTableHeaders) {
    // Identifiers are handed out in the order of adding, so simulated drive 1 becomes PD0 here.
    // The image and the NQN below still go by the drive number 1.
    ASSERT_EQ(add_nvme(1), 0);
    // The image is 320 MiB, 256 MiB usable plus the 64 MiB behind it, and the backup header is in
    // its last 4 KiB, which start at byte 335540224.
    const uint64_t backup_header = 335544320 - 4096;
    const Bytes junk(16384, 0xA5);
    {
        const int fd = ::open(host_.path("disks/nvme1n1.img").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), 0), 16384);
        // Fills the last two 4 KiB blocks of the drive. Only the second one holds the backup
        // header, so the first shows whether the clearing reaches too far forward.
        ASSERT_EQ(::pwrite(fd, junk.data(), 8192, static_cast<off_t>(backup_header - 4096)), 8192);
        ::close(fd);
    }
    {
        std::lock_guard<std::mutex> lock(s().service_mutex);
        ASSERT_EQ(clean_pd_gpt(*s().pd_map.at(test::sim_nvme_nqn(1))), 0) << log_.text();
    }
    // The MBR is at byte 0 and the primary header in the second sector, at byte 512 or 4096
    // depending on the sector size. Clearing the first 8 KiB covers both layouts.
    EXPECT_EQ(member_file(1, 0, 8192), Bytes(8192, 0));
    EXPECT_EQ(member_file(1, 8192, 8192), Bytes(8192, 0xA5));
    EXPECT_EQ(member_file(1, backup_header, 4096), Bytes(4096, 0));
    EXPECT_EQ(member_file(1, backup_header - 4096, 4096), Bytes(4096, 0xA5));
}

// All refusals run one after another against the same drives and the same group, so a refused
// create that left a drive bound or a record behind would also disturb the cases after it.
TEST_F(DriveGroupApi, RefusedCreatesAnswerWithTheirCodeAndTextAndChangeNothing) {
    for (int n = 0; n < 6; ++n) ASSERT_EQ(add_nvme(n), n);
    // Puts PD4 and PD5 online for the "not in valid state" case, and accounts for the single
    // creation event expected at the end.
    ASSERT_EQ(create(luapi::DGM_RAID1, {4, 5}).dg_id(), 0);
    {
        std::lock_guard<std::mutex> lock(s().service_mutex);
        s().pd_map.at(test::sim_nvme_nqn(3))->flags |= kPdfHotspare;
    }
    // Drives without a medium, whose partition areas cannot be cleared.
    ASSERT_EQ(add_drive("lumra.fake:a", luapi::PDT_FAKE, kPdfNoMetadata), 6);
    ASSERT_EQ(add_drive("lumra.fake:b", luapi::PDT_FAKE, kPdfNoMetadata), 7);
    // A record whose drive is gone.
    ASSERT_EQ(s().config_store->add_pd_config("nqn.2024-01.org.example.lumrasim:gone",
                                              luapi::PDT_NVME_PCI, 0, 9, 20000, 0, 0),
              9);
    struct Case {
        luapi::DriveGroupMode mode;
        std::vector<int32_t> pd_ids;
        StatusCode code;
        std::string text;
    };
    // PD8 has no record at all, while PD9 has one but no live drive, hence the two different
    // NOT_FOUND texts. The last case pairs the good PD0 with a drive that cannot be cleared: one
    // bad member refuses the whole group, and PD0 must be free afterwards.
    const std::vector<Case> cases = {
        {luapi::DGM_RAID5, {0, 8, 1}, StatusCode::NOT_FOUND, "Failed to get PD8 guid"},
        {luapi::DGM_RAID5, {0, 9, 1}, StatusCode::NOT_FOUND, "PD9 not in physical_drives"},
        {luapi::DGM_RAID10,
         {0, 1, 2},
         StatusCode::FAILED_PRECONDITION,
         "Invalid number of PDs for RAID10: 3"},
        {luapi::DGM_UNKNOWN,
         {0, 1, 2},
         StatusCode::FAILED_PRECONDITION,
         "Invalid number of PDs for UNKNOWN: 3"},
        {luapi::DGM_RAID0,
         {},
         StatusCode::FAILED_PRECONDITION,
         "Invalid number of PDs for RAID0: 0"},
        {luapi::DGM_RAID5,
         {0, 1},
         StatusCode::FAILED_PRECONDITION,
         "Invalid number of PDs for RAID5: 2"},
        {luapi::DGM_RAID6,
         {0, 1, 2},
         StatusCode::FAILED_PRECONDITION,
         "Invalid number of PDs for RAID6: 3"},
        {luapi::DGM_RAID5,
         {0, 4, 1},
         StatusCode::FAILED_PRECONDITION,
         "PD4 guid " + test::sim_nvme_nqn(4) + " not in valid state: online"},
        {luapi::DGM_RAID5,
         {0, 1, 3},
         StatusCode::FAILED_PRECONDITION,
         "PD3 guid " + test::sim_nvme_nqn(3) + " is hotspare"},
        {luapi::DGM_RAID1, {0, 0}, StatusCode::INVALID_ARGUMENT, "PD0 listed twice"},
        {luapi::DGM_RAID1, {6, 7}, StatusCode::FAILED_PRECONDITION, "Failed to clean PD GPT"},
        {luapi::DGM_RAID1, {0, 6}, StatusCode::FAILED_PRECONDITION, "Failed to clean PD GPT"},
    };
    const luapi::LumraConfig before = saved();
    for (const Case& c : cases) {
        grpc::Status status;
        create(c.mode, c.pd_ids, &status);
        EXPECT_EQ(status.error_code(), c.code) << c.text;
        EXPECT_EQ(status.error_message(), c.text);
        EXPECT_TRUE(logged("error CreateDG: " + c.text)) << c.text;
    }
    EXPECT_EQ(saved().dg_map_size(), before.dg_map_size());
    EXPECT_EQ(s().dg_map.size(), 1u);
    for (int n = 0; n < 3; ++n)
        EXPECT_EQ(s().pd_map.at(test::sim_nvme_nqn(n))->state, kPdsUnconfiguredGood);
    for (const char* fake : {"lumra.fake:a", "lumra.fake:b"}) {
        EXPECT_EQ(s().pd_map.at(fake)->state, kPdsUnconfiguredGood) << fake;
        EXPECT_EQ(s().pd_map.at(fake)->dg_id, -1) << fake;
    }
    // The one event belongs to the group made during setup, so none of the refused creates
    // recorded one.
    EXPECT_EQ(events(20009), 1u);
}

TEST_F(DriveGroupApi, EachModeAndInitTypeStartsAsItsRecordSays) {
    for (int n = 0; n < 12; ++n) ASSERT_EQ(add_nvme(n), n);
    struct Case {
        luapi::DriveGroupMode mode;
        luapi::DriveGroupInitType init;
        std::vector<int32_t> pd_ids;
        uint64_t blocks_per_member_multiple;  // capacity in member capacities
        bool init_flag;
    };
    // RAID 0 and force-clean groups need no initialisation; the others start with it.
    const std::vector<Case> cases = {
        {luapi::DGM_RAID0, luapi::DGIT_DEFAULT, {0}, 1, false},
        {luapi::DGM_RAID1, luapi::DGIT_DEFAULT, {1, 2}, 1, true},
        {luapi::DGM_RAID10, luapi::DGIT_FORCE_CLEAN, {3, 4, 5, 6}, 2, false},
        {luapi::DGM_RAID6, luapi::DGIT_BACKGROUND, {7, 8, 9, 10}, 2, true},
    };
    uint64_t member_blocks = 0;
    {
        std::lock_guard<std::mutex> lock(s().service_mutex);
        // Turns 512-byte sectors into the 4 KiB blocks that block_num counts: 524288 sectors are
        // 65536 blocks. The RAID 10 and RAID 6 groups of four members then come to 131072 blocks
        // each.
        member_blocks = s().pd_map.at(test::sim_nvme_nqn(0))->nr_sects / 8;
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const luapi::DriveGroupCreateReply reply = create(c.mode, c.pd_ids, nullptr, c.init);
        EXPECT_EQ(reply.dg_id(), static_cast<int32_t>(i));
        std::lock_guard<std::mutex> lock(s().service_mutex);
        const luapi::DriveGroupConfig& record =
            s().config_store->message().dg_map().at(reply.dg_id());
        EXPECT_EQ(record.block_num(), c.blocks_per_member_multiple * member_blocks) << i;
        EXPECT_EQ(record.init_type(), c.init) << i;
        EXPECT_TRUE(record.flags() & luapi::DGF_SKIP_HEAD_STRIPE) << i;
        const LumraDriveGroup& group = *s().dg_map.at(reply.dg_id());
        // A sync position of all ones means that no initialisation is under way. Rows with
        // init_flag set get no check of position or state here.
        if (!c.init_flag) {
            EXPECT_EQ(group.sync_pos, ~uint64_t{0}) << i;
            EXPECT_NE(group.state, uint32_t(luapi::DGS_INIT)) << i;
        }
        EXPECT_EQ(group.members.size(), c.pd_ids.size());
        for (const auto& m : group.members) EXPECT_EQ(m->state, kPdsOnline);
    }
    // Four groups are the most the engine has launch slots for: a fifth request, even an
    // invalid one, is refused before anything is looked at.
    grpc::Status status;
    // With fewer groups this request would fail with "Invalid number of PDs for UNKNOWN", so the
    // different code shows that the limit is tested before the mode and the member list.
    create(luapi::DGM_UNKNOWN, {}, &status);
    EXPECT_EQ(status.error_code(), StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(status.error_message(), "Only support four DGs currently");
    EXPECT_FALSE(logged("CreateDG: Only support")) << "the group limit is not logged";

    // A freed identifier is handed out again.
    EXPECT_EQ(delete_groups({1}).failed_dgs_size(), 0);
    EXPECT_EQ(create(luapi::DGM_RAID1, {1, 2}).dg_id(), 1);
}

// Lets the driver refuse the group after the service has begun to bind its members, and expects
// memory, saved file and event log to look as if the call had not been made.
TEST_F(DriveGroupApi, DriverRefusingTheGroupRollsBackMembersAndRecord) {
    for (int n = 0; n < 3; ++n) ASSERT_EQ(add_nvme(n), n);
    char point[32];
    // The simulator names its fault points after the control code in upper-case hexadecimal, so
    // the name is built from the constant and follows it if it changes.
    std::snprintf(point, sizeof point, "miniport.0x%X", IOCTL_DG_CREATE);
    // The count of 1 uses the rule up with the first create, which lets the retry at the end of
    // the test reach the driver normally.
    const int rule = sim::faults::add({{"point", point}, {"count", 1}, {"action", {{"fail", 31}}}});
    ASSERT_GT(rule, 0);
    // The text of the whole configuration is compared, not just its groups, so a changed drive
    // record or a config_epoch that moved on would also show up.
    const std::string before = saved().DebugString();
    grpc::Status status;
    create(luapi::DGM_RAID5, {0, 1, 2}, &status);
    EXPECT_EQ(sim::faults::fired(rule), 1u);
    EXPECT_EQ(saved().DebugString(), before) << "the undone creation left its traces";
    EXPECT_EQ(status.error_code(), StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "Failed to create DG0 in kernel module");
    {
        std::lock_guard<std::mutex> lock(s().service_mutex);
        EXPECT_TRUE(s().dg_map.empty());
        EXPECT_EQ(s().config_store->message().dg_map_size(), 0);
        for (int n = 0; n < 3; ++n) {
            const auto& drive = *s().pd_map.at(test::sim_nvme_nqn(n));
            EXPECT_EQ(drive.state, kPdsUnconfiguredGood);
            EXPECT_EQ(drive.dg_id, -1);
            EXPECT_EQ(s().config_store->message().pd_map_v3().at(n).dg_id(), -1);
            EXPECT_TRUE(logged("Restore PD" + std::to_string(n) + " state"));
        }
    }
    EXPECT_EQ(events(20009), 0u);
    // The retry gets the same identifier.
    EXPECT_EQ(create(luapi::DGM_RAID5, {0, 1, 2}).dg_id(), 0);
}

TEST_F(DriveGroupApi, DeleteReportsEachRefusalAndTearsTheRestDown) {
    for (int n = 0; n < 4; ++n) ASSERT_EQ(add_nvme(n), n);
    ASSERT_EQ(create(luapi::DGM_RAID1, {0, 1}).dg_id(), 0);
    ASSERT_EQ(create(luapi::DGM_RAID1, {2, 3}).dg_id(), 1);
    create_vd(1, 1 << 20);
    create_vd(1, 1 << 20);

    // Nothing to delete: no save, no event, no restart.
    const uint64_t epoch = saved().config_epoch();
    // One request carries both kinds of refusal, and the reply lists them in request order. The
    // codes are gRPC's numbers: 9 is FAILED_PRECONDITION and 5 is NOT_FOUND.
    luapi::DriveGroupDeleteReply refused = delete_groups({1, 7});
    ASSERT_EQ(refused.failed_dgs_size(), 2);
    EXPECT_EQ(refused.failed_dgs(0).id(), 1u);
    EXPECT_EQ(refused.failed_dgs(0).code(), 9u);
    EXPECT_EQ(refused.failed_dgs(0).error_message(), "DG1 still has 2VD(s)");
    EXPECT_EQ(refused.failed_dgs(1).code(), 5u);
    EXPECT_EQ(refused.failed_dgs(1).error_message(), "DG7 not found");
    EXPECT_TRUE(logged("warning DeleteDG: DG7 not found"));
    // An id beyond the signed range is named as it was sent, in its entry and its text.
    refused = delete_groups({4294967295u});
    ASSERT_EQ(refused.failed_dgs_size(), 1);
    EXPECT_EQ(refused.failed_dgs(0).id(), 4294967295u);
    EXPECT_EQ(refused.failed_dgs(0).error_message(), "DG4294967295 not found");
    EXPECT_EQ(saved().config_epoch(), epoch);
    EXPECT_EQ(events(20010), 0u);

    // A group named twice goes once.
    luapi::DriveGroupDeleteReply done = delete_groups({0, 0, 9});
    // Only the unknown group 9 is reported. It does not stop the deletion of group 0, and the
    // second 0 counts neither as a failure nor as another deletion event.
    ASSERT_EQ(done.failed_dgs_size(), 1);
    EXPECT_EQ(done.failed_dgs(0).id(), 9u);
    EXPECT_EQ(events(20010), 1u);
    {
        std::lock_guard<std::mutex> lock(s().service_mutex);
        EXPECT_EQ(s().dg_map.count(0), 0u);
        EXPECT_EQ(s().config_store->message().dg_map().count(0), 0u);
        EXPECT_GT(s().config_store->message().config_epoch(), epoch);
        EXPECT_TRUE(pending_dg_destroys().empty()) << "the kick destroyed the group in the driver";
        for (int n = 0; n < 2; ++n) {
            EXPECT_EQ(s().pd_map.at(test::sim_nvme_nqn(n))->state, kPdsUnconfiguredGood);
            EXPECT_EQ(s().config_store->message().pd_map_v3().at(n).dg_id(), -1);
        }
    }
    // The former members make a new group at once, under the freed identifier.
    EXPECT_EQ(create(luapi::DGM_RAID0, {0, 1}).dg_id(), 0);
}

TEST_F(DriveGroupApi, EditsChangeTheGroupTheLaunchSlotAndTheRecord) {
    for (int n = 0; n < 3; ++n) ASSERT_EQ(add_nvme(n), n);
    // Force-clean skips the initialisation, so the group is optimal from the start and a new
    // rebuild speed waits for the next launch.
    ASSERT_EQ(create(luapi::DGM_RAID5, {0, 1, 2}, nullptr, luapi::DGIT_FORCE_CLEAN).dg_id(), 0);
    ASSERT_EQ(edit(0, "rebuild_speed", "NORMAL").error_message(), "");
    {
        std::lock_guard<std::mutex> lock(s().service_mutex);
        EXPECT_EQ(s().dg_map.at(0)->rebuild_speed, luapi::RBS_NORMAL);
        EXPECT_EQ(s().config_store->message().dg_map().at(0).rebuild_speed(), luapi::RBS_NORMAL);
        // An optimal group takes the speed with the engine's next launch.
        EXPECT_EQ(s().dg_map.at(0)->active_slot()->rebuild_speed, luapi::RBS_HIGH);
        // The lock is held from the check of the old speed to the check of the new one, so nothing
        // else that needs it can come between, and the change in the slot is due to this kick.
        s().kick_gpu_thread(false);
        EXPECT_EQ(s().dg_map.at(0)->active_slot()->rebuild_speed, luapi::RBS_NORMAL);
    }
    EXPECT_TRUE(logged("DG0: rebuild speed changed to normal"));
    EXPECT_EQ(describe(0).attrs().at("rebuild_speed"), "normal");

    struct Case {
        int32_t dg_id;
        std::string attr, val;
        StatusCode code;
        std::string text;
    };
    // The texts also pin the order of the checks: a missing group is reported before a bogus
    // attribute, and "off" is called invalid although the group is not failed either. Speed values
    // ignore case, as "Normal" is recognised, while "Start" and the attribute name "Rebuild_speed"
    // are refused for their capitals.
    const std::vector<Case> cases = {
        {5, "bogus", "x", StatusCode::NOT_FOUND, "DG5 not found"},
        {0, "rebuild_speed", "Normal", StatusCode::FAILED_PRECONDITION,
         "DriveGroupEdit: rebuild_speed is already normal"},
        {0, "rebuild_speed", "extreme", StatusCode::INVALID_ARGUMENT,
         "DriveGroupEdit: invalid speed value: extreme"},
        {0, "locating", "Start", StatusCode::INVALID_ARGUMENT, "Unknown value: Start"},
        {0, "rescue_mode", "on", StatusCode::FAILED_PRECONDITION, "DG0 is not in failed state"},
        {0, "rescue_mode", "off", StatusCode::INVALID_ARGUMENT, "Invalid value: off"},
        {0, "marker", "forced_online", StatusCode::FAILED_PRECONDITION,
         "DG0 is not in failed state"},
        {0, "marker", "online", StatusCode::INVALID_ARGUMENT, "Invalid value: online"},
        {0, "Rebuild_speed", "low", StatusCode::INVALID_ARGUMENT,
         "Unknown attribute: Rebuild_speed"},
    };
    for (const Case& c : cases) {
        const grpc::Status status = edit(c.dg_id, c.attr, c.val);
        EXPECT_EQ(status.error_code(), c.code) << c.attr << " " << c.val;
        EXPECT_EQ(status.error_message(), c.text);
    }

    // Locating is set for a group but kept per drive, so each member's live flags and its saved
    // record must both carry it.
    ASSERT_TRUE(edit(0, "locating", "start").ok());
    {
        std::lock_guard<std::mutex> lock(s().service_mutex);
        for (int n = 0; n < 3; ++n) {
            EXPECT_TRUE(s().pd_map.at(test::sim_nvme_nqn(n))->flags & kPdfLocating);
            EXPECT_TRUE(s().config_store->message().pd_map_v3().at(n).flags() & kPdfLocating);
        }
    }
    ASSERT_TRUE(edit(0, "locating", "stop").ok());
    EXPECT_FALSE(
        test::under_service_lock(s(), [&] { return s().pd_map.at(test::sim_nvme_nqn(0))->flags; }) &
        kPdfLocating);

    // A failed group goes into rescue mode once, and is taken back into service.
    {
        std::lock_guard<std::mutex> lock(s().service_mutex);
        // Sets the failure in memory only, without breaking a drive. The same rescue_mode request
        // was refused above because this flag was missing.
        s().dg_map.at(0)->flags |= luapi::DGF_INCONSISTENT;
    }
    ASSERT_TRUE(edit(0, "rescue_mode", "on").ok());
    EXPECT_EQ(edit(0, "rescue_mode", "on").error_message(), "DG0 is already in rescue mode");
    EXPECT_TRUE(describe(0).is_rescue_mode_enabled());
    EXPECT_EQ(describe(0).state(), luapi::DGS_RESCUE);
    ASSERT_TRUE(edit(0, "marker", "forced_online").ok());
    {
        std::lock_guard<std::mutex> lock(s().service_mutex);
        EXPECT_EQ(s().config_store->message().dg_map().at(0).flags() & luapi::DGF_INCONSISTENT, 0u);
    }
}

TEST_F(DriveGroupApi, ListListIdAndDescribeReportTheGroups) {
    for (int n = 0; n < 5; ++n) ASSERT_EQ(add_nvme(n), n);
    luapi::DriveGroupListIDReply ids;
    ASSERT_TRUE(call(&Stub::DriveGroupListID, luapi::DriveGroupListIDRequest(), &ids).ok());
    EXPECT_EQ(ids.dg_ids_size(), 0);
    ASSERT_EQ(create(luapi::DGM_RAID1, {0, 1}).dg_id(), 0);
    ASSERT_EQ(create(luapi::DGM_RAID0, {2}).dg_id(), 1);
    ASSERT_EQ(create(luapi::DGM_RAID1, {3, 4}, nullptr, luapi::DGIT_FORCE_CLEAN).dg_id(), 2);
    create_vd(2, 1 << 20);
    ASSERT_TRUE(call(&Stub::DriveGroupListID, luapi::DriveGroupListIDRequest(), &ids).ok());
    EXPECT_EQ(std::vector<uint32_t>(ids.dg_ids().begin(), ids.dg_ids().end()),
              (std::vector<uint32_t>{0, 1, 2}));

    // Returns the group ids in the order of the reply and hands the status back through the
    // pointer. A call that ends in an error gives an empty list, so callers look at the status to
    // tell it from a list without groups.
    auto list = [&](std::vector<int32_t> wanted, bool all, grpc::Status* status) {
        luapi::DriveGroupListRequest request;
        for (int32_t id : wanted) request.add_dg_ids(id);
        request.set_all(all);
        luapi::DriveGroupListReply reply;
        *status = call(&Stub::DriveGroupList, request, &reply);
        std::vector<int32_t> got;
        for (const auto& g : reply.drive_groups()) got.push_back(g.dg_id());
        return got;
    };
    grpc::Status status;
    // Duplicates collapse and the answer comes in ascending order, whatever the request's order.
    // The next calls show that an empty selection means no groups, that the all flag overrides
    // even an unknown id, and that without it one unknown id drops the valid ones as well.
    EXPECT_EQ(list({2, 0, 2}, false, &status), (std::vector<int32_t>{0, 2}));
    EXPECT_EQ(list({}, false, &status), std::vector<int32_t>{});
    EXPECT_EQ(list({9}, true, &status), (std::vector<int32_t>{0, 1, 2}));
    EXPECT_TRUE(status.ok());
    EXPECT_EQ(list({0, 9}, false, &status), std::vector<int32_t>{});
    EXPECT_EQ(status.error_code(), StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), "DG9 not found");
    EXPECT_TRUE(logged("warning ListDG: DG9 not found"));

    // Group 2 was created force-clean, so its state can be checked as optimal at once, without
    // polling.
    const luapi::DriveGroupInfo info = describe(2);
    EXPECT_EQ(info.mode(), luapi::DGM_RAID1);
    EXPECT_EQ(std::vector<int32_t>(info.pd_ids().begin(), info.pd_ids().end()),
              (std::vector<int32_t>{3, 4}));
    EXPECT_EQ(info.vd_num(), 1);
    // The VD of 1 MiB takes 256 blocks of 4 KiB. In a RAID 1 a stripe holds one block of data, so
    // the reserved head adds 1 and the sum is 257.
    EXPECT_EQ(info.used_block_num(), 1u + 256) << "the reserved head stripe and the VD";
    EXPECT_EQ(info.free_block_num() + info.used_block_num(), info.block_num());
    EXPECT_EQ(info.state(), luapi::DGS_OPTIMAL);
    EXPECT_EQ(info.rebuilding_dg_id(), -1);
    EXPECT_EQ(info.attrs().at("rebuild_speed"), "high");
    EXPECT_EQ(info.uuid(), saved().dg_map().at(2).uuid());
    luapi::DriveGroupDescribeRequest missing;
    missing.set_dg_id(3);
    luapi::DriveGroupDescribeReply reply;
    status = call(&Stub::DriveGroupDescribe, missing, &reply);
    EXPECT_EQ(status.error_code(), StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), "DG3 not found");
    EXPECT_FALSE(reply.has_drive_group());
}

}  // namespace
}  // namespace lumra
