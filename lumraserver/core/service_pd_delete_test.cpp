// Deleting free drives on simulated NVMe controllers, against a started service core: the
// configuration without the drives reaches the file before their metadata is wiped and their
// controllers go back to the system; a save that fails leaves the drives as the file has them;
// and what a crash or a wipe elsewhere leaves on a drive starts as a free drive, never as part
// of a group.
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include <lumrasim/faults.h>
#include <lumrasim/miniport.h>
#include <lumrasim/miniport_device.h>
#include <lumrasim/nvme_controller.h>

#include "handlers_test_support.h"
#include "lumraserver/core/metadata_header.h"
#include "lumraserver/drives/hotspare_manager.h"
#include "lumraserver/host/metadata_region.h"
#include "lumraserver/platform/file_io.h"
#include "lumraserver/platform/install_paths.h"

namespace lumra {
namespace {

using grpc::StatusCode;
using test::eventually;
using test::sim_nvme_nqn;

constexpr int kDrives = 3;
// 32 MiB of every drive usable, behind them the 64 MiB of the metadata area.
constexpr uint64_t kNamespaceBytes = 96ull << 20;
constexpr uint64_t kUsableBytes = 32ull << 20;
constexpr uint64_t kPdDeleted = 10008;

template <class Machine>
class DeleteHost : public Machine, public test::HandlerHost {
  protected:
    luapi::PhysicalDriveDeleteReply delete_drives(const std::vector<uint32_t>& ids) {
        luapi::PhysicalDriveDeleteRequest request;
        for (uint32_t id : ids) request.add_pd_ids(id);
        luapi::PhysicalDriveDeleteReply reply;
        const grpc::Status st = call(&Stub::PhysicalDriveDelete, request, &reply);
        EXPECT_TRUE(st.ok()) << st.error_message();
        return reply;
    }

    void blank_metadata(int n) {
        const std::string path = host_.path("disks/nvme" + std::to_string(n) + "n1.img");
        const int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0) << path;
        const std::string zeros(0x8000, '\0');
        EXPECT_EQ(::pwrite(fd, zeros.data(), zeros.size(), off_t(kUsableBytes)),
                  ssize_t(zeros.size()));
        ::close(fd);
    }
    // The header at the start of the n-th drive's metadata area as a reader finds it.
    MetadataHeaderStatus header_on_media(int n, MetadataHeader* fields = nullptr) {
        MetadataHeader header;
        const MetadataHeaderStatus status =
            parse_metadata_header(media(n, kUsableBytes, kMetadataHeaderBytes), header);
        if (fields) *fields = header;
        return status;
    }

    static bool names(const luapi::LumraConfig& config, const std::string& guid) {
        for (const auto& [pd_id, record] : config.pd_map_v3()) {
            if (record.guid() == guid) return true;
        }
        return false;
    }

    // Every write into the metadata area of `controller` fails with an internal error.
    static int refuse_metadata_writes(const std::string& controller) {
        return sim::faults::add(
            {{"point", "nvme.io"},
             {"match",
              {{"controller", controller},
               {"opcode", 1},
               {"lba", {kUsableBytes / 512, (kNamespaceBytes / 512) - 1}}}},
             {"action", {{"status", {{"sct", 0}, {"sc", 6}}}}},
             {"count", 0}});
    }

    // What the service holds of a drive, under the service mutex.
    struct Held {
        bool present = false;
        uint32_t state = 0;
        uint32_t flags = 0;
        int32_t dg_id = -1;
        int32_t instance = -1;
        bool spare = false;
    };
    Held held(int n) {
        return test::under_service_lock(s(), [&] {
            Held h;
            auto found = s().pd_map.find(sim_nvme_nqn(n));
            if (found == s().pd_map.end()) return h;
            const LumraPhysicalDrive& d = *found->second;
            h = {true, d.state, d.flags, d.dg_id, d.instance,
                 s().hotspares.spares().count(d.guid) != 0};
            return h;
        });
    }
};

class PdDelete : public DeleteHost<test::NvmeMachine<kDrives, kNamespaceBytes>> {};
class PdDeleteVolatileCache
    : public DeleteHost<test::VolatileCacheMachine<kDrives, kNamespaceBytes>> {};

enum class SaveFault { FileNotReplaced, FileNotWritten, CopyOnAnotherDriveNotWritten };

struct SaveCase {
    const char* name;
    SaveFault fault;
    bool deleted;  // the file holds the configuration without the drives
};

void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.name; }

class PdDeleteSave : public PdDelete, public ::testing::WithParamInterface<SaveCase> {};

// PD0 a free drive, PD1 a global spare, PD2 stays; PD0 and PD1 are deleted while the save
// meets the fault.
TEST_P(PdDeleteSave, TheDrivesGoOnlyWhenTheFileNoLongerNamesThem) {
    const SaveCase c = GetParam();
    create_drives({0, 1, 2});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(edit_pd(1, "hotspare", "global").ok());
    const luapi::LumraConfig before = saved();
    const Held spare_before = held(1);
    ASSERT_TRUE(spare_before.spare);
    ASSERT_EQ(header_on_media(0), MetadataHeaderStatus::kCurrent);
    ASSERT_EQ(header_on_media(1), MetadataHeaderStatus::kCurrent);

    int rule = 0;
    switch (c.fault) {
        case SaveFault::FileNotReplaced:
            rule = refuse_file_replace();
            break;
        case SaveFault::FileNotWritten:
            rule = sim::faults::add({{"point", "win32.WriteFile"},
                                     {"match", {{"path", "*lumra.conf.tmp"}}},
                                     {"action", {{"fail", 112}}},
                                     {"count", 0}});
            break;
        case SaveFault::CopyOnAnotherDriveNotWritten:
            // Writes into PD2's metadata area fail: the file is replaced, PD2's copy is not.
            rule = refuse_metadata_writes("nvme2");
            break;
    }
    ASSERT_GT(rule, 0);
    const luapi::PhysicalDriveDeleteReply reply = delete_drives({0, 1});
    EXPECT_GT(sim::faults::fired(rule), 0u);
    sim::faults::remove(rule);

    if (c.deleted) {
        EXPECT_EQ(reply.failed_pds_size(), 0) << log_.text();
        EXPECT_FALSE(held(0).present);
        EXPECT_FALSE(held(1).present);
        EXPECT_FALSE(names(file(), sim_nvme_nqn(0)));
        EXPECT_FALSE(names(file(), sim_nvme_nqn(1)));
        EXPECT_EQ(header_on_media(0), MetadataHeaderStatus::kBadMagic) << "not wiped";
        EXPECT_EQ(header_on_media(1), MetadataHeaderStatus::kBadMagic) << "not wiped";
        EXPECT_EQ(events(kPdDeleted), 2u);
        return;
    }

    // Nothing is deleted: each drive is reported, and stays as the file has it.
    ASSERT_EQ(reply.failed_pds_size(), 2) << log_.text();
    for (int i = 0; i < 2; ++i) {
        const luapi::FailedIDStatus& failed = reply.failed_pds(i);
        EXPECT_EQ(failed.id(), uint32_t(i));
        EXPECT_EQ(failed.code(), uint32_t(StatusCode::INTERNAL));
        EXPECT_EQ(failed.error_message(),
                  "PD" + std::to_string(i) + " not deleted: failed to save the configuration");
    }
    EXPECT_TRUE(logged("DeletePD: PD0 not deleted: failed to save the configuration"));
    const luapi::LumraConfig after = saved();
    EXPECT_EQ(after.pd_map_v3().at(0).SerializeAsString(),
              before.pd_map_v3().at(0).SerializeAsString());
    EXPECT_EQ(after.pd_map_v3().at(1).SerializeAsString(),
              before.pd_map_v3().at(1).SerializeAsString());
    EXPECT_EQ(after.pd_map_v3_size(), 3);
    ASSERT_EQ(after.hotspares().count(HotspareManager::kAnyGroup), 1u);
    ASSERT_EQ(after.hotspares().at(HotspareManager::kAnyGroup).pd_guids_size(), 1);
    EXPECT_EQ(after.hotspares().at(HotspareManager::kAnyGroup).pd_guids(0), sim_nvme_nqn(1));
    const Held free_drive = held(0);
    const Held spare = held(1);
    EXPECT_TRUE(free_drive.present);
    EXPECT_GE(free_drive.instance, 0) << "its controller was given back";
    EXPECT_EQ(free_drive.state, uint32_t(kPdsUnconfiguredGood));
    ASSERT_TRUE(spare.present);
    EXPECT_TRUE(spare.spare);
    EXPECT_EQ(spare.flags, spare_before.flags);
    EXPECT_EQ(spare.state, spare_before.state);
    EXPECT_EQ(header_on_media(0), MetadataHeaderStatus::kCurrent) << "wiped";
    EXPECT_EQ(header_on_media(1), MetadataHeaderStatus::kCurrent) << "wiped";
    EXPECT_EQ(events(kPdDeleted), 0u);

    // A start from the file finds both as they were; and with the save back, they go.
    restart_service();
    if (HasFatalFailure()) return;
    EXPECT_FALSE(logged("mark offline")) << log_.text();
    EXPECT_EQ(held(0).state, uint32_t(kPdsUnconfiguredGood));
    EXPECT_TRUE(held(1).spare);
    EXPECT_EQ(delete_drives({0, 1}).failed_pds_size(), 0) << log_.text();
    EXPECT_FALSE(held(0).present);
    EXPECT_FALSE(held(1).present);
    EXPECT_FALSE(names(file(), sim_nvme_nqn(0)));
    EXPECT_EQ(header_on_media(0), MetadataHeaderStatus::kBadMagic);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PdDeleteSave,
    ::testing::Values(SaveCase{"TheFileCannotBeReplaced", SaveFault::FileNotReplaced, false},
                      SaveCase{"TheFileCannotBeWritten", SaveFault::FileNotWritten, false},
                      SaveCase{"ACopyOnAnotherDriveCannotBeWritten",
                               SaveFault::CopyOnAnotherDriveNotWritten, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PdDelete, TheFileNoLongerNamesTheDriveBeforeItsMetadataIsWiped) {
    create_drives({0, 1});
    if (HasFatalFailure()) return;
    // The save's replacement of the file waits until the test has looked at the drive.
    const int held_save = refuse_file_replace({{"hang", true}}, 1);
    ASSERT_GT(held_save, 0);
    luapi::PhysicalDriveDeleteReply reply;
    std::thread call([&] { reply = delete_drives({0}); });
    const test::HeldCall release(held_save, call);
    ASSERT_TRUE(eventually([&] { return sim::faults::fired(held_save) == 1; }));
    EXPECT_TRUE(names(file(), sim_nvme_nqn(0)));
    EXPECT_EQ(header_on_media(0), MetadataHeaderStatus::kCurrent)
        << "wiped while the file still names the drive";
    sim::faults::remove(held_save);
    call.join();

    EXPECT_EQ(reply.failed_pds_size(), 0) << log_.text();
    EXPECT_FALSE(names(file(), sim_nvme_nqn(0)));
    EXPECT_EQ(header_on_media(0), MetadataHeaderStatus::kBadMagic);
    EXPECT_TRUE(names(file(), sim_nvme_nqn(1)));
    EXPECT_EQ(header_on_media(1), MetadataHeaderStatus::kCurrent);
}

// The power goes after the wipe, before the controller is back with the system (whose
// shutdown of the controller would flush its cache): the wipe is on the media all the same.
TEST_F(PdDeleteVolatileCache, TheWipeIsOnTheMediaWhenTheDeleteReturns) {
    create_drives({0});
    if (HasFatalFailure()) return;
    ASSERT_EQ(header_on_media(0), MetadataHeaderStatus::kCurrent);
    const int kept = sim::faults::add(
        {{"point", "win32.DiInstallDevice"}, {"action", {{"fail", 5}}}, {"count", 0}});
    ASSERT_GT(kept, 0);
    ASSERT_EQ(delete_drives({0}).failed_pds_size(), 0) << log_.text();
    EXPECT_GT(sim::faults::fired(kept), 0u);
    EXPECT_TRUE(logged("unbind " + sim_nvme_nqn(0) + " failed")) << log_.text();
    auto miniport = sim::owned_miniport();
    ASSERT_TRUE(miniport);
    auto controller = miniport->controller(sim_nvme_nqn(0));
    ASSERT_TRUE(controller);
    controller->power_loss();
    EXPECT_EQ(header_on_media(0), MetadataHeaderStatus::kBadMagic)
        << "the wipe was left in the drive's cache";
}

// What a start does with a drive whose metadata area is blank: a free drive stays a free
// drive (the area is written at the next save); a member whose copy is gone stays out of its
// group.
TEST_F(PdDelete, AFreeDriveWithABlankMetadataAreaStartsFreeAndAMemberStaysOut) {
    create_drives({0, 1, 2});
    if (HasFatalFailure()) return;
    create(luapi::DGM_RAID1, {1, 2});
    ASSERT_TRUE(eventually([&] { return describe(0).state() == luapi::DGS_OPTIMAL; }))
        << log_.text();
    restart_service([&] {
        blank_metadata(0);
        blank_metadata(2);
    });
    if (HasFatalFailure()) return;

    const Held free_drive = held(0);
    ASSERT_TRUE(free_drive.present);
    EXPECT_EQ(free_drive.state, uint32_t(kPdsUnconfiguredGood)) << log_.text();
    EXPECT_EQ(free_drive.dg_id, -1);
    EXPECT_EQ(free_drive.flags & kPdfDisabled, 0u);
    EXPECT_FALSE(logged("PD0: invalid metadata header")) << log_.text();
    // The start's save gave it a copy again.
    EXPECT_EQ(header_on_media(0), MetadataHeaderStatus::kCurrent);

    const Held member = held(2);
    ASSERT_TRUE(member.present);
    EXPECT_EQ(member.dg_id, 0);
    EXPECT_NE(member.state, uint32_t(kPdsOnline));
    EXPECT_TRUE(logged("PD2: invalid metadata header; mark offline")) << log_.text();
    EXPECT_EQ(describe(0).state(), luapi::DGS_DEGRADED);

    // The free drive is one: it can be made a spare and it restarts clean.
    ASSERT_TRUE(edit_pd(0, "hotspare", "0").ok());
    restart_service();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(held(0).spare);
    EXPECT_EQ(held(0).flags & kPdfDisabled, 0u);
    EXPECT_FALSE(logged("PD0: invalid metadata header")) << log_.text();
}

// A crash after the save, before the wipe reached the drive: the file no longer names the
// drive, whose media still hold the copy of the configuration it was deleted from (with the
// group of the other drives). The drive starts as no drive of the service and nothing takes
// it into the group; created again it is a new free drive.
TEST_F(PdDelete, ADeletedDriveWhoseMetadataSurvivedStartsAsNoDriveOfTheService) {
    create_drives({0, 1, 2});
    if (HasFatalFailure()) return;
    create(luapi::DGM_RAID1, {1, 2});
    ASSERT_TRUE(eventually([&] { return describe(0).state() == luapi::DGS_OPTIMAL; }))
        << log_.text();
    // The wipe never reaches the media.
    const int no_wipe = refuse_metadata_writes("nvme0");
    ASSERT_GT(no_wipe, 0);
    ASSERT_EQ(delete_drives({0}).failed_pds_size(), 0) << log_.text();
    EXPECT_GT(sim::faults::fired(no_wipe), 0u);
    sim::faults::remove(no_wipe);
    ASSERT_FALSE(names(file(), sim_nvme_nqn(0)));
    ASSERT_EQ(header_on_media(0), MetadataHeaderStatus::kCurrent);

    restart_service();
    if (HasFatalFailure()) return;
    EXPECT_FALSE(held(0).present);
    const luapi::DriveGroupInfo group = describe(0);
    EXPECT_EQ(group.state(), luapi::DGS_OPTIMAL);
    const luapi::LumraConfig config = saved();
    ASSERT_EQ(config.dg_map().count(0), 1u);
    for (const auto& [index, guid] : config.dg_map().at(0).physical_drives_map())
        EXPECT_NE(guid, sim_nvme_nqn(0)) << "member " << index;
    EXPECT_FALSE(names(config, sim_nvme_nqn(0)));

    create_drives({0});
    if (HasFatalFailure()) return;
    const Held again = held(0);
    ASSERT_TRUE(again.present);
    EXPECT_EQ(again.state, uint32_t(kPdsUnconfiguredGood));
    EXPECT_EQ(again.dg_id, -1);
    EXPECT_EQ(again.flags & kPdfForeignMetadata, 0u);
    restart_service();
    if (HasFatalFailure()) return;
    EXPECT_EQ(held(0).state, uint32_t(kPdsUnconfiguredGood)) << log_.text();
    EXPECT_FALSE(logged("PD0: config in metadata valid but outdated")) << log_.text();
}

}  // namespace
}  // namespace lumra
