// Imported Linux MD groups: the client's MD configuration, the array state read from sysfs and
// mdadm, and how the list, describe and delete commands show and remove them. Everything lives
// in the simulated host's file namespace; the host's /etc, /sys and /dev are never touched.
#include "internal/mdutil/mdutil.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lumrasim/process.h>
#include <nlohmann/json.hpp>

#include "internal/winsys/winsys.h"
#include "testing/fake_service.h"

namespace lumractl {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kUuid = "3f1b2c4d:5e6f7a8b:9c0d1e2f:3a4b5c6d";
constexpr const char* kNqnA = "nqn.2014-08.org.nvmexpress:md-member-a";
constexpr const char* kNqnB = "nqn.2014-08.org.nvmexpress:md-member-b";

std::string host(const std::string& path) { return winsys::native_path(path); }

void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(host(path)).parent_path());
    std::ofstream(host(path), std::ios::binary | std::ios::trunc) << text;
}

void link(const std::string& target, const std::string& path) {
    fs::create_directories(fs::path(host(path)).parent_path());
    fs::create_symlink(target, host(path));
}

// A RAID 1 group 4 of drives 32 and 33 with one virtual drive on /dev/md127, whose second
// member is being rebuilt (a quarter done).
class ImportedArrays : public ::testing::Test {
  protected:
    void SetUp() override {
        ::luapi::MDConfig config;
        for (auto [id, nqn] : {std::pair{32u, kNqnA}, std::pair{33u, kNqnB}}) {
            ::luapi::MDPhysicalDrive& pd = (*config.mutable_pd_map())[id];
            pd.set_id(static_cast<std::int32_t>(id));
            pd.set_guid(std::string(" ") + nqn + " ");
            pd.set_dg_id(4);
            pd.set_model("Boot SSD   ");
            pd.set_slot_id("7");
            pd.set_capacity(1ull << 30);
        }
        ::luapi::MDDriveGroup& dg = (*config.mutable_dg_map())[4];
        dg.set_id(4);
        dg.set_mode("RAID1");
        (*dg.mutable_pds())[32] = kNqnA;
        (*dg.mutable_pds())[33] = kNqnB;
        dg.set_capacity(1ull << 29);
        ::luapi::MDVirtualDrive& vd = (*dg.mutable_vds())[0];
        vd.set_id(0);
        vd.set_dg_id(4);
        vd.set_md_uuid(kUuid);
        vd.set_capacity(1ull << 29);
        ASSERT_EQ(mdutil::SaveMDConfig(config), "");

        write("/sys/block/nvme0n1/device/subsysnqn", std::string(kNqnA) + "\n");
        write("/sys/block/nvme1n1/device/subsysnqn", std::string(kNqnB) + "\n");
        write("/sys/block/sda/device/subsysnqn", std::string(kNqnA) + "\n");  // no NVMe name
        link("../../md127", std::string("/dev/disk/by-id/md-uuid-") + kUuid);
        const std::string md = "/sys/devices/virtual/block/md127/";
        write(md + "size", "1048576\n");
        write(md + "md/array_state", "clean\n");
        write(md + "md/degraded", "1\n");
        write(md + "md/sync_completed", "262144 / 1048576\n");
        write(md + "md/dev-nvme0n1p1/state", "in_sync\n");
        write(md + "md/dev-nvme0n1p1/recovery_start", "none\n");
        write(md + "md/dev-nvme1n1p1/state", "in_sync\n");
        write(md + "md/dev-nvme1n1p1/recovery_start", "4096\n");
        link("dev-nvme0n1p1", md + "md/rd0");
        link("dev-nvme1n1p1", md + "md/rd1");
        lumra::sim::process::add_script(
            {".*mdadm\"? --misc --query --detail -Y /dev/md127", "MD_LEVEL=raid1\nMD_DEVICES=2\n"
             "MD_METADATA=1.2\nMD_UUID=" + std::string(kUuid) + "\nMD_NAME=host:boot\nnoise\n",
             "", 0, 0});
    }
    void TearDown() override { lumra::sim::process::clear_scripts(); }

    nlohmann::json json_of(std::vector<std::string> args) {
        args.push_back("--format");
        args.push_back("json");
        testing::RunResult r = c_.run(args);
        EXPECT_EQ(r.code, 0) << r.err;
        return nlohmann::json::parse(r.out, nullptr, false);
    }

    testing::ClientAndService c_;
};

TEST_F(ImportedArrays, TheArrayStateComesFromSysfsAndMdadm) {
    mdutil::MD md;
    ASSERT_EQ(mdutil::GetMDInfoByUUID(kUuid, &md), "");
    EXPECT_EQ(md.level, "raid1");
    EXPECT_EQ(md.nr_devices, 2);
    EXPECT_EQ(md.name, "host:boot");
    EXPECT_EQ(md.capacity, 1048576ull * 512);
    EXPECT_EQ(md.devices[0], "/dev/nvme0n1p1");
    EXPECT_EQ(md.device_state["/dev/nvme0n1"], "in_sync");
    // In sync by its state file, but its recovery has a position: still rebuilding.
    EXPECT_EQ(md.device_state["/dev/nvme1n1"], "rebuild");
    EXPECT_EQ(md.state, "REBUILD");
    EXPECT_DOUBLE_EQ(md.sync_status, 25.0);
    EXPECT_EQ(md.sync_pos, 262144u);
    EXPECT_EQ(mdutil::state_with_progress(md), "REBUILD (25.00%)");

    std::string path;
    EXPECT_EQ(mdutil::GetNvmeDevicePath(kNqnB, &path), "");
    EXPECT_EQ(path, "/dev/nvme1n1");
    EXPECT_EQ(mdutil::GetNvmeDevicePath("nqn.none", &path), "subnqn nqn.none not found");

    ::luapi::MDConfig config;
    {
        mdutil::MDLock lock;
        ASSERT_EQ(lock.error(), "");
        ASSERT_EQ(mdutil::LoadMDConfig(lock, &config), "");
    }
    const ::luapi::MDDriveGroup& dg = config.dg_map().at(4);
    EXPECT_EQ(mdutil::GetPDState(dg, kNqnA), "ONLINE");
    EXPECT_EQ(mdutil::GetPDState(dg, kNqnB), "REBUILD");
    EXPECT_EQ(mdutil::GetPDState(dg, "nqn.none"), "MISSING");
    EXPECT_EQ(mdutil::GetDGState(dg), "REBUILD");

    // The resync waits; the rebuilt member has caught up: degraded only by its state word.
    write("/sys/devices/virtual/block/md127/md/sync_completed", "delayed\n");
    ASSERT_EQ(mdutil::GetMDInfoByUUID(kUuid, &md), "");
    EXPECT_EQ(mdutil::state_with_progress(md), "REBUILD (pending)");
    write("/sys/devices/virtual/block/md127/md/dev-nvme1n1p1/recovery_start", "none\n");
    write("/sys/devices/virtual/block/md127/md/dev-nvme1n1p1/state", "faulty\n");
    EXPECT_EQ(mdutil::GetPDState(dg, kNqnB), "FAILED");
    EXPECT_EQ(mdutil::GetDGState(dg), "DEGRADED");
    write("/sys/devices/virtual/block/md127/md/array_state", "inactive\n");
    ASSERT_EQ(mdutil::GetMDInfoByUUID(kUuid, &md), "");
    EXPECT_EQ(md.state, "OFFLINE");

    // Without mdadm (as on Windows) the array cannot be read.
    lumra::sim::process::clear_scripts();
    EXPECT_EQ(mdutil::GetMDInfoByUUID(kUuid, &md), "failed to get MD info");
    EXPECT_EQ(mdutil::GetPDState(dg, kNqnA), "MISSING");
    EXPECT_EQ(mdutil::GetDGState(dg), "OFFLINE");
}

TEST_F(ImportedArrays, ListingsAndDescriptionsMergeTheImportedGroup) {
    nlohmann::json pds = json_of({"list", "pd"})["Result"];
    ASSERT_EQ(pds.size(), 2u);
    EXPECT_EQ(pds[0]["PdId"], 32);
    EXPECT_EQ(pds[0]["DgId"], "4");
    EXPECT_EQ(pds[0]["Guid"], kNqnA);
    EXPECT_EQ(pds[0]["Devpath"], "/dev/nvme0n1");
    EXPECT_EQ(pds[0]["Model"], "Boot SSD");
    EXPECT_EQ(pds[0]["SlotId"], "7");
    EXPECT_EQ(pds[0]["State"], "ONLINE");
    EXPECT_EQ(pds[1]["State"], "REBUILD");
    // The imported group alone is listed without asking the service.
    c_.service.clear_log();
    EXPECT_EQ(json_of({"list", "pd", "--dg-id", "4"})["Result"].size(), 2u);
    EXPECT_THAT(c_.service.call_names(), ::testing::Not(::testing::Contains("PhysicalDriveList")));
    testing::RunResult r = c_.run({"list", "pd", "--dg-id", "5"});
    EXPECT_EQ(r.code, 5);
    EXPECT_THAT(r.err, HasSubstr("DG5 not found"));
    EXPECT_THAT(json_of({"list", "pd", "--free"})["Result"], IsEmpty());

    nlohmann::json dgs = json_of({"list", "dg"})["Result"];
    ASSERT_EQ(dgs.size(), 1u);
    EXPECT_EQ(dgs[0]["DgId"], 4);
    EXPECT_EQ(dgs[0]["Mode"], "RAID1");
    EXPECT_EQ(dgs[0]["State"], "REBUILD");
    EXPECT_THAT(json_of({"list", "dg", "--dg-id", "0-1,5"})["Result"], IsEmpty());

    nlohmann::json vds = json_of({"list", "vd", "--dg-id", "4"})["Result"];
    ASSERT_EQ(vds.size(), 1u);
    EXPECT_EQ(vds[0]["DevPath"], "/dev/md127");
    EXPECT_EQ(vds[0]["State"], "REBUILD (25.00%)");
    EXPECT_EQ(vds[0]["Size"], 1ull << 29);

    nlohmann::json dg = json_of({"describe", "dg", "4"})["Result"];
    EXPECT_EQ(dg["Mode"], "RAID1");
    // Members come in the order of the configuration's map.
    EXPECT_THAT(dg["PdIds"].get<std::vector<int>>(), ::testing::UnorderedElementsAre(32, 33));
    EXPECT_EQ(dg["Free"], 0);
    nlohmann::json vd = json_of({"describe", "vd", "4", "0"})["Result"];
    EXPECT_EQ(vd["Model"], "LUMRA MD");
    EXPECT_EQ(vd["NQN"], std::string(mdutil::kMdNqnPrefix) + kUuid);
    EXPECT_EQ(vd["DevicePath"], "/dev/md127");
    r = c_.run({"describe", "vd", "4", "1"});
    EXPECT_EQ(r.code, 5);
    EXPECT_THAT(r.err, HasSubstr("Describe virtual drive failed: VD1 does not exist"));
    nlohmann::json pd = json_of({"describe", "pd", "33"})["Result"];
    EXPECT_EQ(pd["SlotId"], -1);
    EXPECT_EQ(pd["GUID"], kNqnB);
    EXPECT_EQ(pd["State"], "REBUILD");
    r = c_.run({"describe", "pd", "34"});
    EXPECT_EQ(r.code, 2);
    EXPECT_THAT(r.err, HasSubstr("Describe physical drive PD34 failed: PD34 does not exist"));
}

TEST_F(ImportedArrays, DeletingTheGroupRemovesItAndItsDrives) {
    testing::RunResult r = c_.run({"delete", "dg", "4"});
    EXPECT_EQ(r.code, 0) << r.err;
    ::luapi::MDConfig config;
    {
        mdutil::MDLock lock;
        ASSERT_EQ(lock.error(), "");
        ASSERT_EQ(mdutil::LoadMDConfig(lock, &config), "");
    }
    EXPECT_TRUE(config.dg_map().empty());
    EXPECT_TRUE(config.pd_map().empty());
    r = c_.run({"delete", "dg", "4"});
    EXPECT_EQ(r.code, 1001);
    EXPECT_THAT(r.err, HasSubstr("DG4 not found"));

    // A configuration that cannot be parsed is reported, not taken for an empty one.
    write(mdutil::kMDConfigPath, "\xff\xff\xff");
    r = c_.run({"list", "pd"});
    EXPECT_EQ(r.code, 9);
    EXPECT_THAT(r.err, HasSubstr("Failed to load MD config"));
    // Without the file nothing is imported, and every number above the service's is unknown.
    fs::remove(host(mdutil::kMDConfigPath));
    r = c_.run({"list", "pd", "--dg-id", "4"});
    EXPECT_EQ(r.code, 5);
    EXPECT_THAT(r.err, HasSubstr("DG4 not found"));
}

TEST_F(ImportedArrays, TheConfigurationIsNeverUsedWithoutTheLock) {
    // The machine has the lock folder: the listings take the lock and merge the group.
    testing::RunResult r = c_.run({"list", "dg", "--format", "json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("RAID1"));

    // Without the folder the lock cannot be taken: the data it guards is neither read nor
    // changed.
    const fs::path folder = fs::path(host(mdutil::kMDLockPath)).parent_path();
    fs::remove_all(folder);
    r = c_.run({"list", "pd"});
    EXPECT_EQ(r.code, 9);
    EXPECT_THAT(r.err, HasSubstr("Failed to load MD config"));
    r = c_.run({"delete", "dg", "4"});
    EXPECT_NE(r.code, 0);
    EXPECT_THAT(r.err, HasSubstr("Failed to load MD config"));
    fs::create_directories(folder);
    ::luapi::MDConfig config;
    {
        mdutil::MDLock lock;
        ASSERT_EQ(lock.error(), "");
        ASSERT_EQ(mdutil::LoadMDConfig(lock, &config), "");
    }
    EXPECT_EQ(config.dg_map().size(), 1u);

    // A machine with neither the folder nor the configuration (every Windows machine) lists
    // the service's objects as ever.
    fs::remove(host(mdutil::kMDConfigPath));
    fs::remove_all(folder);
    r = c_.run({"list", "pd"});
    EXPECT_EQ(r.code, 0) << r.err;
    r = c_.run({"list", "dg"});
    EXPECT_EQ(r.code, 0) << r.err;
}

}  // namespace
}  // namespace lumractl
