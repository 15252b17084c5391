// The NVMe-over-fabric kind. This platform reports every NVMe controller as PCI Express, so
// the namespace it is given here is a local one on the system's NVMe driver, named by its
// WWID: the kind only needs the listing's namespace and its disk.
#include <gtest/gtest.h>

#include "drive_host_test_support.h"
#include "lumraserver/platform/nvme_subsystem.h"
#include "nvme_fabric_drive.h"

namespace {

using lumra::test::DriveHost;

TEST(NVMeFabricDrive, NamespaceByWwidCarriedByABlockDevice) {
    DriveHost host([](nlohmann::json& m) { m["nvme"][1]["cache_model"] = "volatile"; });
    NVMeSubsystemList list;
    ASSERT_EQ(lumra_os_nvme_list_subsystems(list), 0);
    const NVMeSubsystem& subsystem = list.subsystems.at(lumra::test::nvme_nqn(1));
    const NVMeNamespace& ns = subsystem.namespaces.begin()->second;
    ASSERT_FALSE(ns.wwid.empty());

    auto drive = std::dynamic_pointer_cast<NVMeFabricDrive>(
        host.create(DriveHost::record(9, ns.wwid, kPdtNvmeFabric, kPdfVwcOff)));
    ASSERT_TRUE(drive);
    EXPECT_EQ(drive->state, kPdsUnconfiguredGood) << host.log.text();
    EXPECT_EQ(drive->devpath, ns.path);
    EXPECT_EQ(drive->model, subsystem.model);
    EXPECT_EQ(drive->nr_sects, (ns.size - (64ull << 20)) / 512);
    EXPECT_EQ(drive->nrq, 65u);
    EXPECT_TRUE(drive->caps & 0x20) << "a volatile write cache";
    bool on = true;
    ASSERT_EQ(drive->get_vwc(on), 0);
    EXPECT_FALSE(on) << "switched off again at initialisation, as its flags ask";
    EXPECT_EQ(drive->flush(), 0) << "a flush reaches the disk" << host.log.text();

    uint8_t block[4096] = {1, 2, 3};
    EXPECT_EQ(drive->internal_write(block, drive->nr_sects * 512, sizeof block), 0);
    EXPECT_EQ(drive->hot_removed(), 0);
    EXPECT_EQ(drive->state, kPdsMissing);
    EXPECT_EQ(drive->dealloc(), 0) << "nothing to deallocate on a missing drive";
    EXPECT_EQ(drive->hot_plugged(), 0) << host.log.text();
    EXPECT_EQ(drive->state, kPdsUnconfiguredGood);

    auto unknown = host.create(DriveHost::record(10, "eui.00000000000000ff", kPdtNvmeFabric));
    EXPECT_EQ(unknown->state, kPdsMissing);
    EXPECT_FALSE(
        host.log.has("info PD10 created: guid eui.00000000000000ff state missing nrq 0 qlen 0"))
        << "a namespace that is not there is a failure, not a creation";
}

}  // namespace

namespace {

// A hot plug of a namespace that came up once, whose controller or namespace identify then
// fails: the bring-up ends with the identify's code, the drive is missing without capabilities
// (a failing namespace identify leaves the controller's bits in the answer) or block device,
// and a later hot plug brings it up again on the same disk, which a block device left behind
// on it would refuse.
TEST(NVMeFabricDrive, NamespaceWithoutCapabilitiesIsNotBroughtUp) {
    struct Case {
        const char* name;
        uint64_t identifies_from_last;  // 0 the last identify of a bring-up, 1 the one before
    } cases[] = {
        {"controller identify", 1},
        {"namespace identify", 0},
    };
    const nlohmann::json identify = lumra::test::identify_rule();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DriveHost host;
        NVMeSubsystemList list;
        ASSERT_EQ(lumra_os_nvme_list_subsystems(list), 0);
        const std::string wwid =
            list.subsystems.at(lumra::test::nvme_nqn(1)).namespaces.begin()->second.wwid;
        auto drive = std::dynamic_pointer_cast<NVMeFabricDrive>(
            host.create(DriveHost::record(9, wwid, kPdtNvmeFabric)));
        ASSERT_TRUE(drive);
        ASSERT_EQ(drive->state, kPdsUnconfiguredGood) << host.log.text();
        const uint64_t caps = drive->caps;
        ASSERT_NE(caps, 0u);

        uint64_t identifies = 0;
        ASSERT_NO_FATAL_FAILURE(lumra::test::count_identifies_of_bring_up(*drive, &identifies))
            << host.log.text();

        ASSERT_EQ(drive->hot_removed(), 0);
        nlohmann::json rule = identify;
        rule["nth"] = identifies - c.identifies_from_last;
        rule["action"] = {{"fail", 31}};
        ASSERT_GT(lumra::sim::faults::add(rule), 0);
        host.log.clear();
        EXPECT_EQ(drive->hot_plugged(), -22) << host.log.text();
        lumra::sim::faults::clear();
        EXPECT_EQ(drive->state, kPdsMissing);
        EXPECT_EQ(drive->caps, 0u);
        EXPECT_EQ(drive->instance, -1);
        EXPECT_EQ(drive->nr_sects, 0u);
        EXPECT_TRUE(host.log.has("error nvme " + wwid + " failed to get capabilities: -22"))
            << host.log.text();
        EXPECT_TRUE(host.log.has("error PD9 hot_plugged: failed to init drive")) << host.log.text();

        host.log.clear();
        EXPECT_EQ(drive->hot_plugged(), 0) << host.log.text();
        EXPECT_EQ(drive->state, kPdsUnconfiguredGood);
        EXPECT_EQ(drive->caps, caps);
    }
}

}  // namespace
