// The storage layer against the default simulated machine: six NVMe controllers on the system
// driver, two SAS disks (sas1 with a volume) and the boot disk holding C:.
#include <gtest/gtest.h>

#include <cstring>
#include "boot_disk.h"

#include "disk_enum.h"
#include "driver_commands.h"
#include "nvme_identify.h"
#include "nvme_location.h"
#include "nvme_query.h"
#include "nvme_subsystem.h"
#include "pci_location.h"
#include "platform_test_support.h"
#include "raw_io.h"
#include "scsi_query.h"
#include "volumes.h"

namespace {

// The NQN of the first simulated controller, from which most tests start.
const std::string kNqn0 = "nqn.2024-01.org.example.lumrasim:nvme0";

// Each test gets its own host and log capture. Disk paths are looked up by NQN or WWID at run
// time, so the tests do not depend on how the simulated machine spells them.
class StorageLayerTest : public ::testing::Test {
  protected:
    // Gives the path of namespace 1, or an empty string for an unknown NQN, which the callers
    // assert against before they use it.
    static std::string nvme_disk_of(const std::string& nqn) {
        NVMeSubsystemList list;
        EXPECT_EQ(lumra_os_nvme_list_subsystems(list), 0);
        auto it = list.subsystems.find(nqn);
        return it == list.subsystems.end() ? std::string() : it->second.namespaces.at(1).path;
    }
    // A failed lookup is recorded as a test failure here and still returns, with an empty path, so
    // the calling test runs on.
    static std::string scsi_disk_with(const std::string& wwid) {
        std::string path;
        EXPECT_EQ(lumra_os_scsi_get_path(wwid, path), 0) << wwid;
        return path;
    }

    lumra::sim::TempHost host_;
    lumra::test::LogCapture log_;
};

TEST_F(StorageLayerTest, DisksAreSortedIntoTheirKinds) {
    // Three separate sets, because each call is expected to return one kind of disk. The last two
    // arguments select the product's own disks and the NVMe disks; both false leaves the rest.
    std::set<std::string> other, nvme, own;
    EXPECT_EQ(lumra_os_list_disks(other), 0);
    EXPECT_EQ(lumra_os_enum_disks(nvme, false, true), 0);
    EXPECT_EQ(lumra_os_enum_disks(own, true, false), 0);
    EXPECT_EQ(other.size(), 3u) << "boot disk, sas0, sas1";
    EXPECT_EQ(nvme.size(), 6u);
    EXPECT_TRUE(own.empty());
    // The counts alone would not notice two disks swapped between the kinds, so the paths are
    // checked as well.
    for (const std::string& path : nvme)
        EXPECT_NE(path.find("ven_nvme"), std::string::npos) << path;
    for (const std::string& path : other)
        EXPECT_EQ(path.find("ven_nvme"), std::string::npos) << path;

    // The second argument chooses the driver the controllers are bound to: the system's when
    // false, the product's when true. In this machine the six are on the system driver.
    std::set<std::string> on_system, on_product;
    EXPECT_EQ(lumra_os_nvme_list(on_system, false), 0);
    EXPECT_EQ(lumra_os_nvme_list(on_product, true), 0);
    EXPECT_EQ(on_system.size(), 6u);
    EXPECT_TRUE(on_product.empty()) << "the virtual adapter is in neither list";
}

TEST_F(StorageLayerTest, SubsystemListDescribesEachController) {
    NVMeSubsystemList list;
    ASSERT_EQ(lumra_os_nvme_list_subsystems(list), 0);
    // An assertion that ends the test, since the at() calls below would throw on a missing entry.
    ASSERT_EQ(list.subsystems.size(), 6u) << log_.text();

    const NVMeSubsystem& first = list.subsystems.at(kNqn0);
    EXPECT_EQ(first.address(), "0000:31:00.0");
    EXPECT_EQ(first.numa_node(), 0);
    EXPECT_FALSE(first.is_fabric());
    EXPECT_EQ(first.serial, "SIMNVME0000000000000");
    EXPECT_EQ(first.firmware.substr(0, 3), "1.0");
    const NVMeNamespace& ns = first.namespaces.at(1);
    EXPECT_EQ(ns.size, 335544320u);
    EXPECT_EQ(ns.kind, "ns");
    EXPECT_FALSE(ns.wwid.empty());
    // The index has to lead from a namespace's WWID back to the subsystem that holds it.
    EXPECT_EQ(list.wwid_index.at(ns.wwid).nqn, kNqn0);

    // nvme5 has no SUBNQN: its name is the default form with vendor ids, serial and model.
    bool found_default = false;
    // Searches by prefix because the rest of this name is made of the serial and model. The flag
    // makes the test fail if no such subsystem is met, when the checks inside the loop would never
    // run.
    for (const auto& [nqn, subsystem] : list.subsystems) {
        if (nqn.rfind("nqn.2014.08.org.nvmexpress:fffefffe", 0) == 0) {
            found_default = true;
            EXPECT_EQ(subsystem.numa_node(), 1);
            EXPECT_EQ(subsystem.address(), "0000:36:00.0");
        }
    }
    EXPECT_TRUE(found_default);
}

TEST_F(StorageLayerTest, LookupsByNqn) {
    std::string path;
    EXPECT_EQ(lumra_os_nvme_get_path(kNqn0 + "   ", path, false), 0)
        << "trailing blanks are ignored";
    // The same NQN is found without the product-driver restriction and refused with it, so -2 here
    // comes from the driver and not from the name.
    EXPECT_EQ(lumra_os_nvme_get_path(kNqn0, path, true), -2) << "not bound to the product driver";
    EXPECT_EQ(lumra_os_nvme_get_path("nqn.none", path, false), -2);

    uint64_t location = 0;
    EXPECT_EQ(lumra_os_nvme_get_bdf(kNqn0, location, false), 0);
    EXPECT_EQ(lumra::format_pci_location(location), "0000:31:00.0");
    // The controller sits at 31:00.0 and the slot above it at 30:01.0, so mixing up the two
    // lookups would show.
    EXPECT_EQ(get_slot_bdf_by_nqn(kNqn0, location, false), 0);
    EXPECT_EQ(lumra::format_pci_location(location), "0000:30:01.0");
    // Starts at 7, a value that is not expected, so that the 0 is known to have been written.
    int32_t node = 7;
    EXPECT_EQ(lumra_os_nvme_get_numa_node(kNqn0, node), 0);
    EXPECT_EQ(node, 0);
    EXPECT_EQ(lumra_os_nvme_get_numa_node("nqn.none", node), -2);
    EXPECT_TRUE(log_.has("error Failed to get devpath of nqn nqn.none"));
}

TEST_F(StorageLayerTest, DiskIdentifiersByKind) {
    const std::string nvme_disk = nvme_disk_of(kNqn0);
    ASSERT_FALSE(nvme_disk.empty());
    std::string id;
    // The kind says how to read the identifier: an NQN for an NVMe disk, a WWID for a SCSI disk.
    // The same two variables are reused, so each call must overwrite both.
    int32_t kind = 0;
    EXPECT_EQ(lumra_os_get_disk_id(nvme_disk, id, kind), 0);
    EXPECT_EQ(id, kNqn0);
    EXPECT_EQ(kind, kDiskKindNvmePci);

    const std::string sas0 = scsi_disk_with("naa.5FFFFFF000000000");
    EXPECT_EQ(lumra_os_get_disk_id(sas0, id, kind), 0);
    EXPECT_EQ(id, "naa.5FFFFFF000000000");
    EXPECT_EQ(kind, kDiskKindScsi);

    // A path that names the product's own virtual drive is refused with -22 instead of being given
    // an identifier.
    EXPECT_EQ(lumra_os_get_disk_id("\\\\?\\SCSI#Disk&Ven_LUMRA&Prod_VIRTUAL_DRIVE#x#{53f56307-b6bf-"
                                   "11d0-94f2-00a0c91efb8b}",
                                   id, kind),
              -22);
    EXPECT_EQ(lumra_os_scsi_get_path("naa.0000", id), -2);

    // The name is replaced by "N/A" even though the lookup fails, so a caller never shows the old
    // text.
    std::string name = "stale";
    EXPECT_EQ(lumra_os_scsi_get_physicaldrive(kNqn0, name), -2);
    EXPECT_EQ(name, "N/A");
}

TEST_F(StorageLayerTest, NvmeQueriesOnADiskPath) {
    const std::string disk = nvme_disk_of(kNqn0);
    ASSERT_FALSE(disk.empty());
    // Filled with nonzero values to prove that the query overwrites each field: the queue length
    // with the not-probed mark and the others with 0.
    NVMeCtrlLimits limits{1, 2, 3, 4, 5, 6};
    std::string nqn, model, serial, firmware, transport;
    uint64_t size = 0;
    EXPECT_EQ(lumra_os_nvme_get_info(disk, nqn, model, serial, firmware, size, transport, &limits),
              0);
    EXPECT_EQ(nqn, kNqn0);
    // The model keeps the full 40 characters of its Identify field, padding included, which is why
    // the next check looks at the beginning only.
    EXPECT_EQ(model.size(), 40u);
    EXPECT_EQ(model.rfind("SIM NVMe Disk", 0), 0u);
    EXPECT_EQ(transport, "pcie");
    EXPECT_EQ(limits.queue_len, kNvmeLimitsNotProbed);
    EXPECT_EQ(limits.mdts + limits.lba_shift + limits.mpsmin + limits.reserved, 0u);

    uint64_t caps = 0;
    EXPECT_EQ(lumra_os_nvme_get_caps(disk, caps), 0);
    // Four capability bits from two Identify replies; the malformed-reply test below shows which
    // of them are still there when the namespace reply is refused.
    EXPECT_EQ(caps, lumra::kNvmeCapDatasetManagement | lumra::kNvmeCapWriteZeroes |
                        lumra::kNvmeCapVolatileWriteCache | lumra::kNvmeCapDeallocReadsZero);

    // The 0xAA fill would give a temperature of 0xAAAA if the log were not written.
    std::vector<uint8_t> smart(512, 0xAA);
    EXPECT_EQ(lumra_os_nvme_get_smart_log(disk, smart.data()), 0);
    // The temperature is a little-endian value that starts at the odd byte 1: 0x34 and 0x01 make
    // 0x0134, or 308, about 35 degrees Celsius.
    EXPECT_EQ(smart[1] | smart[2] << 8, 308) << "composite temperature in kelvin";

    bool vwc = false;
    // The write cache is switched on and then off, each time read back, so neither result can be
    // just the state the disk started with.
    EXPECT_EQ(lumra_os_nvme_set_vwc(disk, true), 0);
    EXPECT_EQ(lumra_os_nvme_get_vwc(disk, vwc), 0);
    EXPECT_TRUE(vwc);
    EXPECT_EQ(lumra_os_nvme_set_vwc(disk, false), 0);
    EXPECT_EQ(lumra_os_nvme_get_vwc(disk, vwc), 0);
    EXPECT_FALSE(vwc);
    EXPECT_EQ(lumra_os_nvme_dealloc(disk), 0) << log_.text();

    // Starts zeroed, so the mark checked below has to come from the failing call.
    NVMeCtrlLimits unopened{};
    EXPECT_LT(lumra_os_nvme_get_info("\\\\?\\scsi#disk&ven_nvme&prod_none#0#{x}", nqn, model,
                                     serial, firmware, size, transport, &unopened),
              0);
    EXPECT_EQ(unopened.queue_len, kNvmeLimitsNotProbed)
        << "filled even when the path cannot be opened";
}

TEST_F(StorageLayerTest, MalformedNvmeRepliesAreRefused) {
    const std::string disk = nvme_disk_of(kNqn0);
    ASSERT_FALSE(disk.empty());
    // A case changes some bytes of the reply and names the log line expected. The line matters
    // because the three cases share the code -22.
    struct Case {
        const char* name;
        nlohmann::json patch;
        uint32_t data_type;
        const char* line;
    };
    // Offset 0 holds the descriptor's version and offset 24 the data offset, which counts from
    // byte 8. The normal 40 puts the Identify data at byte 48, where the vendor id comes first; 48
    // moves the data 8 bytes further on.
    const Case cases[] = {
        {"descriptor version",
         {{{"offset", 0}, {"u32", 40}}},
         1,
         "error Get Identify Controller Data - data descriptor header not valid."},
        {"data offset 48 runs past the buffer",
         {{{"offset", 24}, {"u32", 48}}},
         1,
         "error Get Identify Controller Data - ProtocolData Offset/Length not valid."},
        {"vendor id 0",
         {{{"offset", 48}, {"u16", 0}}},
         1,
         "error Get Identify Controller Data not valid."},
    };
    for (const Case& c : cases) {
        // Drops the previous case's patch, which could otherwise trigger the error in place of
        // this one.
        lumra::sim::faults::clear();
        ASSERT_GT(lumra::sim::faults::add({{"point", "ioctl.0x2D1400"},
                                           {"match", {{"data_type", c.data_type}}},
                                           {"action", {{"patch", c.patch}}}}),
                  0);
        // The log is emptied after the fault is set, so the line found below belongs to this case.
        log_.clear();
        uint64_t caps = 0;
        EXPECT_EQ(lumra_os_nvme_get_caps(disk, caps), -22) << c.name;
        EXPECT_TRUE(log_.has(c.line)) << c.name << "\n" << log_.text();
    }

    // The namespace query (the second identify) answers with its data at offset 32, inside
    // the descriptor: refused, and the controller bits already read stay in the result.
    lumra::sim::faults::clear();
    // The first Identify goes through unpatched and the second is changed, which lets the
    // controller part succeed before the namespace part fails.
    ASSERT_GT(lumra::sim::faults::add({{"point", "ioctl.0x2D1400"},
                                       {"match", {{"data_type", 1}}},
                                       {"nth", 2},
                                       {"action", {{"patch", {{{"offset", 24}, {"u32", 32}}}}}}}),
              0);
    log_.clear();
    uint64_t caps = 0;
    EXPECT_EQ(lumra_os_nvme_get_caps(disk, caps), -22);
    EXPECT_TRUE(
        log_.has("error Get Identify Namespace Data - ProtocolData Offset/Length not valid."))
        << log_.text();
    // Compared with the successful query, the bit for reading zeros after deallocation is missing:
    // it depends on the namespace reply.
    EXPECT_EQ(caps, lumra::kNvmeCapDatasetManagement | lumra::kNvmeCapWriteZeroes |
                        lumra::kNvmeCapVolatileWriteCache);
    lumra::sim::faults::clear();
}

TEST_F(StorageLayerTest, DiskSizeAndScsiInfo) {
    const std::string sas0 = scsi_disk_with("naa.5FFFFFF000000000");
    uint64_t length = 0;
    EXPECT_EQ(lumra_os_get_disk_size(sas0, length), 0);
    // 2 to the power of 30 is 1073741824, the number the debug line has to show.
    EXPECT_EQ(length, 1ull << 30);
    EXPECT_TRUE(log_.has("debug Got total size of " + sas0 + " => 1073741824"));
    EXPECT_EQ(lumra_os_get_disk_size("\\\\.\\PHYSICALDRIVE42", length), -13);

    std::string wwid, model;
    // Starts true so that the false is seen to be written.
    bool flag = true;
    EXPECT_EQ(lumra_os_scsi_get_info(sas0, wwid, model, length, flag), 0);
    EXPECT_EQ(model, "SAS Disk");
    EXPECT_FALSE(flag);
}

// Three SCSI disks cover the cases: one without a volume, one with a volume, and the boot disk,
// which holds one too.
TEST_F(StorageLayerTest, VolumesAndTheBootDisk) {
    const std::string sas0 = scsi_disk_with("naa.5FFFFFF000000000");
    const std::string sas1 = scsi_disk_with("naa.5FFFFFF000000001");
    const std::string boot = scsi_disk_with("naa.5FFFFFF0000000B0");
    EXPECT_FALSE(lumra_os_disk_has_volume(sas0));
    EXPECT_TRUE(lumra_os_disk_has_volume(sas1));
    EXPECT_TRUE(lumra_os_disk_has_volume(boot));
    EXPECT_TRUE(lumra_os_disk_has_volume("\\\\.\\PHYSICALDRIVE42"))
        << "a disk that cannot be told counts as used";

    // Comparing whole sets also shows that the other volume's disk, sas1, is not taken for a boot
    // disk.
    EXPECT_EQ(lumra_os_get_boot_disk_ids(), std::set<std::string>{"naa.5FFFFFF0000000B0"});
    EXPECT_TRUE(has_device_namespace_prefix("\\\\?\\x"));
    EXPECT_FALSE(has_device_namespace_prefix("\\\\.\\PHYSICALDRIVE1"));
    // Three characters, one short of the prefix, so the function must cope with a text shorter
    // than what it looks for.
    EXPECT_FALSE(has_device_namespace_prefix("\\\\?"));
}

TEST_F(StorageLayerTest, OfflineAndReadOnlyAttributes) {
    const std::string sas1 = scsi_disk_with("naa.5FFFFFF000000001");
    EXPECT_EQ(lumra_os_set_disk_offline(sas1, true), 0) << log_.text();
    std::vector<uint8_t> block(4096);
    // The last argument is true for a read and false for a write. Offline is tested with a read,
    // since even that has to fail.
    EXPECT_EQ(lumra_os_disk_rw(sas1, block.data(), 0, 4096, true), -5)
        << "an offline disk refuses I/O";
    // Brought back online and read again, which shows that the refusal came from the attribute and
    // leaves the disk usable for the next step.
    EXPECT_EQ(lumra_os_set_disk_offline(sas1, false), 0);
    EXPECT_EQ(lumra_os_disk_rw(sas1, block.data(), 0, 4096, true), 0);

    EXPECT_EQ(lumra_os_set_disk_readonly(sas1, true), 0);
    // Read-only is tested with a write for the same reason, and the same write passes once the
    // attribute is removed.
    EXPECT_EQ(lumra_os_disk_rw(sas1, block.data(), 0, 4096, false), -5)
        << "read-only refuses writes";
    EXPECT_EQ(lumra_os_set_disk_readonly(sas1, false), 0);
    EXPECT_EQ(lumra_os_disk_rw(sas1, block.data(), 0, 4096, false), 0);

    // A disk that does not exist gives -11 from both setters, unlike the -13 of the size query.
    EXPECT_EQ(lumra_os_set_disk_offline("\\\\.\\PHYSICALDRIVE42", true), -11);
    EXPECT_EQ(lumra_os_set_disk_readonly("\\\\.\\PHYSICALDRIVE42", true), -11);

    ASSERT_GT(lumra::sim::faults::add({{"point", "ioctl.0x7C0F4"}, {"action", {{"fail", 5}}}}), 0);
    EXPECT_EQ(lumra_os_set_disk_readonly(sas1, true), -5)
        << "a failed attribute change is reported";
    lumra::sim::faults::clear();

    // A volume that stays locked by someone else: five attempts, one warning, dismounted anyway.
    const int busy = lumra::sim::faults::add(
        {{"point", "ioctl.0x90018"}, {"count", 0}, {"action", {{"fail", 5}}}});
    ASSERT_GT(busy, 0);
    log_.clear();
    // The result is 0 although the lock was never obtained: a busy volume does not stop the
    // attribute change.
    EXPECT_EQ(lumra_os_set_disk_readonly(sas1, false), 0);
    EXPECT_EQ(lumra::sim::faults::fired(busy), 5u);
    EXPECT_EQ(log_.count_level("warning"), 1u);
    EXPECT_TRUE(log_.has("warning lock volume failed. last error = 0x00000005")) << log_.text();
    lumra::sim::faults::clear();
}

TEST_F(StorageLayerTest, BlockDeviceCreationSendsThePdoNameInsteadOfThePath) {
    // Stands in for the miniport: it answers each request with success and records the input, so
    // the test can look at the bytes sent.
    auto device = std::make_shared<lumra::test::ScriptedDevice>(
        [](uint32_t, const std::vector<uint8_t>&, uint8_t*, uint32_t, uint32_t*) { return 0u; });
    lumra::test::DevicePath miniport(u"\\\\.\\LumraTestBlk", device);
    auto kernel = lumra_os_open_device_handle("\\\\.\\LumraTestBlk");
    ASSERT_TRUE(kernel);

    const std::string sas0 = scsi_disk_with("naa.5FFFFFF000000000");
    BlkCreateRequest request{};
    request.queue_count = 65;
    // Copies the path without a terminator; the zeroed request supplies it.
    std::memcpy(request.path, sas0.data(), sas0.size());
    ASSERT_EQ(lumra_os_blk_create(kernel, request), 0) << log_.text();
    // Asserted before calls[0] is used, and the count of 1 is the baseline for the two failing
    // requests below.
    ASSERT_EQ(device->calls().size(), 1u);
    const auto calls = device->calls();
    const auto& in = calls[0].in;
    ASSERT_EQ(in.size(), 776u + 16);
    BlkCreateRequest sent{};
    // The request starts at byte 12 of the 792-byte input. It is copied out instead of being read
    // in place, which avoids any alignment trouble.
    std::memcpy(&sent, in.data() + 12, sizeof sent);
    // The path is blanked and the PDO name filled in, while unrelated fields such as the queue
    // count arrive unchanged.
    EXPECT_EQ(sent.path[0], '\0');
    EXPECT_EQ(sent.queue_count, 65u);
    const std::u16string pdo(sent.pdo_name);
    EXPECT_EQ(pdo.rfind(u"\\Device\\", 0), 0u)
        << lumra::wide_to_utf8(lumra::WString(pdo.begin(), pdo.end()));

    // A device whose PDO name cannot be looked up: nothing is sent.
    const std::string gone =
        "\\\\?\\scsi#disk&ven_sim&prod_gone#0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
    BlkCreateRequest second{};
    std::memcpy(second.path, gone.data(), gone.size());
    EXPECT_EQ(lumra_os_blk_create(kernel, second), -2);
    EXPECT_TRUE(log_.has("error Failed to get PDO name of " + gone)) << log_.text();
    // Still the one call of the first request, so the failed lookup stopped this one before it
    // reached the miniport.
    EXPECT_EQ(device->calls().size(), 1u);

    // A disk that is there but whose device has no PDO name to give.
    BlkCreateRequest third{};
    std::memcpy(third.path, sas0.data(), sas0.size());
    // Here the disk is found and the property read fails, which gives -22 instead of the -2 for a
    // device that is not there.
    ASSERT_GT(lumra::sim::faults::add({{"point", "win32.SetupDiGetDevicePropertyW"},
                                       {"count", 0},
                                       {"action", {{"fail", 1168}}}}),
              0);
    EXPECT_EQ(lumra_os_blk_create(kernel, third), -22);
    lumra::sim::faults::clear();
    EXPECT_TRUE(log_.has("error SetupDiGetDeviceProperty failed: 1168")) << log_.text();
    EXPECT_EQ(device->calls().size(), 1u);
}

// Device-event paths may spell the device's instance in its own case ("SCSI#Disk&Ven_NVMe");
// the disk behind one is still an NVMe disk known by its controller's NQN.
TEST_F(StorageLayerTest, MixedCaseNvmeDiskPathGivesTheControllersNqn) {
    std::set<std::string> nvme;
    lumra_os_enum_disks(nvme, false, true);
    ASSERT_FALSE(nvme.empty());
    // Each path is first resolved as enumerated and then in mixed case; the first result serves as
    // the expected value for the second.
    for (const std::string& path : nvme) {
        std::string id;
        int32_t kind = 0;
        ASSERT_EQ(lumra_os_get_disk_id(path, id, kind), 0) << path;
        // "\\?\scsi#disk&ven_nvme&..." as the instance id spells it.
        std::string mixed = path;
        const size_t at = mixed.find("scsi#disk&ven_nvme");
        ASSERT_NE(at, std::string::npos) << path;
        // Both spellings are 18 characters long and differ in case alone, so the rest of the path
        // stays as it was.
        mixed.replace(at, 18, "SCSI#Disk&Ven_NVMe");
        std::string mixed_id;
        int32_t mixed_kind = 0;
        EXPECT_EQ(lumra_os_get_disk_id(mixed, mixed_id, mixed_kind), 0) << mixed << log_.text();
        EXPECT_EQ(mixed_kind, kDiskKindNvmePci) << mixed;
        // The NQN has to be the one of this very disk, which rules out a match with another
        // controller.
        EXPECT_EQ(mixed_id, id) << mixed;
    }
}

}  // namespace

namespace {

// A controller with two namespaces shows as two disks with the same NQN: both answer Identify,
// and the subsystem holds both namespaces, numbered in the order the disks are met.
TEST(StorageLayerMultiNamespace, BothDisksOfOneControllerAreItsNamespaces) {
    // The machine is made on first use, with the profiles named then.
    setenv("LUMRA_SIM_PROFILE", "multi-ns", 1);
    // Created inside the test and not by the fixture, because the profile must be in the
    // environment before the machine is made.
    lumra::sim::TempHost host;
    NVMeSubsystemList list;
    const int listed = lumra_os_nvme_list_subsystems(list);
    // Removed before the first assertion, since a failed one leaves the test at once and would
    // hand the profile on to later tests.
    unsetenv("LUMRA_SIM_PROFILE");
    ASSERT_EQ(listed, 0);
    ASSERT_EQ(list.subsystems.size(), 6u);
    const NVMeSubsystem& two = list.subsystems.at("nqn.2024-01.org.example.lumrasim:nvme1");
    ASSERT_EQ(two.namespaces.size(), 2u);
    // A set, so that two namespaces sharing one path would count as one and fail the size check
    // below.
    std::set<std::string> paths;
    for (const auto& [nsid, ns] : two.namespaces) {
        EXPECT_EQ(ns.nsid, nsid);
        // Half of the 335544320 that nvme0 reports for its single namespace.
        EXPECT_EQ(ns.size, 167772160u);
        paths.insert(ns.path);
        // Each namespace needs its own way back through the index: the NQN is shared, so the
        // namespace number is what tells the two apart.
        const NVMeNamespaceRef& ref = list.wwid_index.at(ns.wwid);
        EXPECT_EQ(ref.nqn, two.nqn);
        EXPECT_EQ(ref.nsid, nsid);
    }
    EXPECT_EQ(paths.size(), 2u);
    // The map is ordered, so its first key is the lowest number, and the count starts at 1.
    EXPECT_EQ(two.namespaces.begin()->first, 1);
    // The profile changes one controller; nvme0 keeps its single namespace, and the six subsystems
    // asserted above show that the extra disk did not become a seventh.
    EXPECT_EQ(list.subsystems.at(kNqn0).namespaces.size(), 1u);
}

}  // namespace
