// Finding the device a drive GUID names, on the simulated host's disks and NVMe subsystems.
#include <gtest/gtest.h>

#include "drive_host_test_support.h"
#include "lumraserver/platform/nvme_subsystem.h"
#include "lumraserver/platform/scsi_query.h"

namespace {

using lumra::test::DriveHost;

TEST(ResolvePdDevice, PrefixesOfTheProductsOwnKinds) {
    DriveHost host;
    std::string sas0;
    // The expected path is asked from the simulated host, so the table does not depend on how that
    // host numbers its disks.
    ASSERT_EQ(lumra_os_scsi_get_path("naa.5FFFFFF000000000", sas0), 0);
    struct Case {
        std::string guid;
        int rc;
        uint32_t type;
        std::string path;
    } cases[] = {
        {"lumra.blk:" + sas0, 0, kPdtGenericBlk, sas0},
        {"lumra.fake:a", 0, kPdtFake, "lumradev:fake"},
        {"lumra.nvmeof:x", 0, kPdtNvmeFabricNs, "untouched"},
        {"naa.5FFFFFF000000000", 0, kPdtScsi, sas0},
        {"naa.0000000000000000", -2, kPdtScsi, "untouched"},
        // Only disks of the machine are opened as block devices.
        {"lumra.blk:C:\\Windows\\System32\\config\\SAM", -2, 0, "untouched"},
        {"lumra.blk:", -2, 0, "untouched"},
    };
    // Path and type are preset so that untouched outputs show. An unknown naa name has its type
    // set before the lookup fails, while a refused lumra.blk path leaves type 0. The lumra.nvmeof
    // name succeeds without giving any path, so callers cannot take a result of 0 as proof of one.
    for (const Case& c : cases) {
        std::string path = "untouched";
        uint32_t type = 0;
        EXPECT_EQ(resolve_pd_device(c.guid, path, type), c.rc) << c.guid;
        EXPECT_EQ(type, c.type) << c.guid;
        EXPECT_EQ(path, c.path) << c.guid;
    }
}

TEST(ResolvePdDevice, NvmeSubsystemsByNqnAndByNamespaceWwid) {
    DriveHost host;
    NVMeSubsystemList list;
    ASSERT_EQ(lumra_os_nvme_list_subsystems(list), 0);
    const std::string nqn = lumra::test::nvme_nqn(0);
    ASSERT_TRUE(list.subsystems.count(nqn));
    const NVMeNamespace& ns = list.subsystems[nqn].namespaces.begin()->second;

    std::string path;
    uint32_t type = 0;
    // Without a list the function enumerates the subsystems itself; the later calls hand in the
    // one fetched above.
    EXPECT_EQ(resolve_pd_device(nqn, path, type), 0);
    EXPECT_EQ(type, kPdtNvmePci);
    EXPECT_EQ(path, ns.path);
    // A namespace may report no WWID, and then there is no second name to look up.
    if (!ns.wwid.empty()) {
        path.clear();
        EXPECT_EQ(resolve_pd_device(ns.wwid, path, type, &list), 0);
        EXPECT_EQ(path, ns.path);
    }
    EXPECT_EQ(resolve_pd_device("nqn.2024-01.org.example:none", path, type, &list), -2);
    EXPECT_EQ(resolve_pd_device("abc", path, type, &list), -2) << "too short for any prefix";
    EXPECT_TRUE(host.log.has("error Cannot find the WWID: abc"));

    // A subsystem reached over a fabric.
    NVMeSubsystem fabric;
    fabric.nqn = "nqn.2024-01.org.example:remote";
    fabric.controllers["ctrl"].transport = "tcp";
    fabric.namespaces[1].path = "\\\\?\\remote-ns";
    fabric.namespaces[1].wwid = "eui.0011223344556677";
    list.subsystems[fabric.nqn] = fabric;
    // A WWID is found in two steps: the index gives the NQN and namespace id 1, and that namespace
    // gives the path. This subsystem exists only in the list passed in, so success proves that the
    // caller's list is used. The tcp transport makes it a fabric drive, not a PCI one.
    list.wwid_index["eui.0011223344556677"] = {fabric.nqn, 1};
    EXPECT_EQ(resolve_pd_device("eui.0011223344556677", path, type, &list), 0);
    EXPECT_EQ(type, kPdtNvmeFabric);
    EXPECT_EQ(path, "\\\\?\\remote-ns");
}

}  // namespace
