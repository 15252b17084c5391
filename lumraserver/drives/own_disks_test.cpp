// The product's own virtual disks on the simulated host (a drive group over an NVMe drive and
// one virtual drive in the miniport) as the storage layer and the drive layer see them: found
// by their "LUMRA" name and their NQN, never taken for a disk of the machine.
#include <cstring>
#include <set>

#include <gtest/gtest.h>
#include <lumrasim/devices.h>

#include "drive_host_test_support.h"
#include "lumraserver/platform/disk_enum.h"
#include "lumraserver/platform/driver_commands.h"

namespace {

using lumra::test::DriveHost;

const std::string kVdNqn = "nqn.2024-01.com.lumra:vd-0-0";

TEST(OwnDisks, VirtualDriveDiskIsFoundByNameAndNqnAndIsNoMachineDisk) {
    DriveHost host;
    auto member = host.create(DriveHost::record(0, lumra::test::nvme_nqn(0), kPdtNvmePci));
    ASSERT_EQ(member->state, kPdsUnconfiguredGood) << host.log.text();

    std::set<std::string> before;
    lumra_os_enum_disks(before, true, false);
    EXPECT_TRUE(before.empty());

    DGCreateRequest dg{};
    dg.dg_id = 0;
    dg.total_blocks = 10000;
    dg.member_count = 1;
    dg.state_class = 1;
    dg.mode = 1;
    dg.members[0] = uint32_t(member->instance) << 16 | kPdsOnline;
    ASSERT_EQ(lumra_os_dg_create(host.kernel, dg), 0) << host.log.text();
    VDCreateRequest vd{};
    vd.block_num = 2048;
    vd.max_transfer = 128;
    std::memcpy(vd.nqn, kVdNqn.data(), kVdNqn.size());
    std::memcpy(vd.model, "SER0001", 7);
    std::memcpy(vd.serial, "0000000000000001", 16);
    std::memcpy(vd.fw_rev, "0.01", 4);
    vd.nguid[0] = 1;
    vd.eui64[0] = 1;
    vd.mdts = 5;
    ASSERT_EQ(lumra_os_vd_create(host.kernel, vd), 0) << host.log.text();
    ASSERT_EQ(lumra_os_vd_resume(host.kernel, 0), 0) << host.log.text();
    lumra::sim::flush_device_events();

    std::set<std::string> own, others;
    lumra_os_enum_disks(own, true, false);
    lumra_os_enum_disks(others, false, false);
    ASSERT_EQ(own.size(), 1u) << "the LUMRA-named disk";
    const std::string vd_path = *own.begin();
    EXPECT_FALSE(others.count(vd_path));

    std::string name;
    EXPECT_EQ(lumra_os_scsi_get_physicaldrive(kVdNqn, name), 0) << host.log.text();
    EXPECT_EQ(name.rfind("\\\\.\\PHYSICALDRIVE", 0), 0u) << name;
    EXPECT_EQ(lumra_os_scsi_get_physicaldrive("nqn.2024-01.com.lumra:vd-3-3", name), -2);
    EXPECT_EQ(name, "N/A");

    std::string id;
    int32_t kind = 0;
    EXPECT_EQ(lumra_os_get_disk_id(vd_path, id, kind), -22);
    std::string devpath;
    uint32_t type = 0;
    EXPECT_EQ(resolve_pd_device("lumra.blk:" + vd_path, devpath, type), -2)
        << "a virtual drive is never a member block device";

    EXPECT_EQ(lumra_os_vd_destroy(host.kernel, 0), 0);
    EXPECT_EQ(lumra_os_dg_destroy(host.kernel, 0), 0);
}

}  // namespace
