/*
 * Exercises the simulated disks and storage adapters through device handles, the way a Windows
 * service would: property queries, NVMe protocol queries, raw reads and writes, and disk control
 * codes. Each test opens a disk by number or an adapter by path, sends a request, and checks both
 * the reply's byte layout and the error code. Many tests then look again through a second handle,
 * another process or a reboot, to show where a setting lives. Handles to a controller's disk and
 * adapter share state, as do the state files that hold the health counters. The tests depend on
 * the disk numbers and sizes of the default machine.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "lumrasim/faults.h"
#include "lumrasim/nvme_health.h"
#include "lumrasim/state.h"
#include "../support/sim_root.h"
#include "child_process.h"
#include "win_helpers.h"

namespace lumra::sim {
namespace {

using namespace testing;

using StorageIoctl = FreshSimRoot;

// Disk numbers of the default machine.
constexpr int kBoot = 0, kNvme0 = 1, kNvme4 = 5, kSas0 = 7;

// Covers the descriptor for each bus, then the reply to buffers that are too small for all of it.
TEST_F(StorageIoctl, DeviceDescriptorsTellVendorProductAndBus) {
    struct Case {
        int disk;
        const char* vendor;
        const char* product;
        STORAGE_BUS_TYPE bus;
    };
    for (const Case& c : {Case{kNvme0, "NVMe", "SIM NVMe Disk", BusTypeNvme}, Case{kSas0, "SIM", "SAS Disk", BusTypeSas},
                          Case{kBoot, "SIM", "Boot Disk", BusTypeSas}}) {
        SCOPED_TRACE(c.disk);
        Device d(drive(c.disk), GENERIC_READ);
        ASSERT_TRUE(d.ok());
        std::vector<uint8_t> buf(1036);
        auto r = d.query_property(StorageDeviceProperty, buf);
        ASSERT_TRUE(r.ok) << r.error;
        const auto* desc = reinterpret_cast<const STORAGE_DEVICE_DESCRIPTOR*>(buf.data());
        // Version is the size of the fixed structure, 40 bytes, while Size also covers the strings
        // behind it.
        EXPECT_EQ(desc->Version, 40u);
        // The returned byte count must equal the size the descriptor claims, as nothing was cut
        // off.
        EXPECT_EQ(desc->Size, r.bytes);
        EXPECT_LE(desc->Size, buf.size());
        EXPECT_EQ(desc->BusType, c.bus);
        // The descriptor stores offsets from its own start, so the strings are looked up through
        // the offset fields.
        EXPECT_EQ(descriptor_string(buf, offsetof(STORAGE_DEVICE_DESCRIPTOR, VendorIdOffset)), c.vendor);
        EXPECT_EQ(descriptor_string(buf, offsetof(STORAGE_DEVICE_DESCRIPTOR, ProductIdOffset)), c.product);
    }
    // A buffer holding only the header learns the size to ask for.
    Device d(drive(kSas0), GENERIC_READ);
    std::vector<uint8_t> header(sizeof(STORAGE_DESCRIPTOR_HEADER));
    auto r = d.query_property(StorageDeviceProperty, header);
    ASSERT_TRUE(r.ok);
    // The call succeeds with 8 bytes and Size gives the full length, above 40 because strings
    // follow the fixed part.
    EXPECT_GT(reinterpret_cast<STORAGE_DESCRIPTOR_HEADER*>(header.data())->Size, 40u);
    // Four bytes cannot hold even the 8-byte header, so there is no way to report the size and the
    // call fails.
    std::vector<uint8_t> tiny(4);
    EXPECT_EQ(d.query_property(StorageDeviceProperty, tiny).error, ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(StorageIoctl, DeviceIdentifiersAreDeliveredAsDescribed) {
    Device sas(drive(kSas0), GENERIC_READ);
    std::vector<uint8_t> buf(1036);
    ASSERT_TRUE(sas.query_property(StorageDeviceIdProperty, buf).ok);
    const auto* ids = reinterpret_cast<const STORAGE_DEVICE_ID_DESCRIPTOR*>(buf.data());
    // As in the device descriptor, Version is the structure size; the identifiers themselves begin
    // at byte 12.
    EXPECT_EQ(ids->Version, 16u);
    ASSERT_EQ(ids->NumberOfIdentifiers, 1u);
    const auto* naa = reinterpret_cast<const STORAGE_IDENTIFIER*>(ids->Identifiers);
    EXPECT_EQ(naa->CodeSet, StorageIdCodeSetBinary);
    EXPECT_EQ(naa->Type, StorageIdTypeFCPHName);
    EXPECT_EQ(naa->Association, StorageIdAssocDevice);
    // Asserted, because the next check reads eight bytes from the identifier.
    ASSERT_EQ(naa->IdentifierSize, 8);
    EXPECT_EQ(std::vector<uint8_t>(naa->Identifier, naa->Identifier + 8),
              (std::vector<uint8_t>{0x5F, 0xFF, 0xFF, 0xF0, 0, 0, 0, 0}));

    // NVMe disks: the EUI-64 and a printable name string made from it.
    Device nvme(drive(kNvme0), GENERIC_READ);
    ASSERT_TRUE(nvme.query_property(StorageDeviceIdProperty, buf).ok);
    ids = reinterpret_cast<const STORAGE_DEVICE_ID_DESCRIPTOR*>(buf.data());
    ASSERT_EQ(ids->NumberOfIdentifiers, 2u);
    const auto* eui = reinterpret_cast<const STORAGE_IDENTIFIER*>(ids->Identifiers);
    EXPECT_EQ(eui->Type, StorageIdTypeEUI64);
    EXPECT_EQ(eui->IdentifierSize, 8);
    // NextOffset counts from the start of the current identifier, not from the start of the list.
    const auto* name = reinterpret_cast<const STORAGE_IDENTIFIER*>(ids->Identifiers + eui->NextOffset);
    EXPECT_EQ(name->Type, StorageIdTypeScsiNameString);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(name->Identifier)), "eui.5FFFFFF000000100");
    // Adding the 12 bytes before the list to both steps must not lead past the size the descriptor
    // reports.
    EXPECT_LE(12 + eui->NextOffset + name->NextOffset, ids->Size);
}

TEST_F(StorageIoctl, BrokenIdentifierListsOfAProfileAreDeliveredByteExact) {
    // The second entry of the disks array is the one that opens as disk 7, kSas0.
    nlohmann::json d = default_machine_json();
    d["disks"][1]["identifiers"] = nlohmann::json::array(
        {{{"code_set", 1}, {"type", 2}, {"hex", "0011223344556677"}, {"next_offset", 200}},
         {{"code_set", 2}, {"type", 8}, {"text", "name"}}});
    // The description lies beside the state directory and not in it, so the test removes it
    // itself.
    const std::string file = root_ + ".machine.json";
    std::ofstream(file) << d.dump();
    ::setenv("LUMRA_SIM_MACHINE", file.c_str(), 1);
    // Opening the disk makes the simulator read the description, so the variable and the file can
    // go right afterwards.
    Device sas(drive(kSas0), GENERIC_READ);
    ::unsetenv("LUMRA_SIM_MACHINE");
    std::filesystem::remove(file);
    ASSERT_TRUE(sas.ok());
    std::vector<uint8_t> buf(1036);
    ASSERT_TRUE(sas.query_property(StorageDeviceIdProperty, buf).ok);
    const auto* first = reinterpret_cast<const STORAGE_IDENTIFIER*>(buf.data() + 12);
    // The wrong offset must arrive unchanged; a simulator that corrected it could not be used to
    // test how callers handle such lists.
    EXPECT_EQ(first->NextOffset, 200);
    // The entries are packed whatever NextOffset says: the list starts at 12, the first entry
    // takes a 16-byte header and 8 data bytes, and the second has its own 16-byte header, so the
    // text begins at 52.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data() + 12 + 24 + 16), 4), "name");
}

TEST_F(StorageIoctl, IdentifyControllerComesFromDiskAndAdapterAlike) {
    Device disk(drive(kNvme0), GENERIC_READ);
    ASSERT_TRUE(disk.ok());
    std::vector<uint8_t> from_disk, from_adapter;
    auto r = disk.nvme_query(NVMeDataTypeIdentify, 1, 0, 4096, from_disk);
    ASSERT_TRUE(r.ok) << r.error;
    // The reply is a 48-byte descriptor followed by 4096 bytes of Identify data, 4144 in all.
    EXPECT_EQ(r.bytes, 4144u);
    const auto* desc = reinterpret_cast<const STORAGE_PROTOCOL_DATA_DESCRIPTOR*>(from_disk.data());
    EXPECT_EQ(desc->Version, 48u);
    EXPECT_EQ(desc->Size, 48u);
    // Counted from the start of ProtocolSpecificData, which lies 8 bytes into the descriptor, so
    // the data begins at 8 + 40 = 48. That is the 48 added to offsets throughout these tests.
    EXPECT_EQ(desc->ProtocolSpecificData.ProtocolDataOffset, 40u);
    EXPECT_EQ(desc->ProtocolSpecificData.ProtocolDataLength, 4096u);
    uint16_t vid;
    std::memcpy(&vid, from_disk.data() + 48, 2);
    EXPECT_EQ(vid, 0xFFFE);
    // The NVMe specification places the subsystem name at byte 768 of the Identify Controller
    // data.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(from_disk.data() + 48 + 768)),
              "nqn.2024-01.org.example.lumrasim:nvme0");

    // The controller's storage port, found as the service finds it.
    const std::string adapter_path = storage_port_at("PCI bus 49, device 0, function 0");
    Device adapter(adapter_path, GENERIC_READ | GENERIC_WRITE);
    ASSERT_TRUE(adapter.ok()) << adapter_path;
    ASSERT_TRUE(adapter.nvme_query(NVMeDataTypeIdentify, 1, 0, 4096, from_adapter).ok);
    // Byte-for-byte equality: both handles must reach the same controller.
    EXPECT_EQ(from_adapter, from_disk);
    // An adapter is not a disk and has no device number. Callers can use this error to tell the
    // two apart.
    EXPECT_EQ(ioctl(adapter.get(), IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, from_adapter.data(), 12).error,
              ERROR_INVALID_FUNCTION);
    // Starts at a value other than the expected one, so the 0 must have been written by the call.
    USHORT node = 99;
    EXPECT_TRUE(GetNumaNodeNumberFromHandle(adapter.get(), &node));
    EXPECT_EQ(node, 0);
}

TEST_F(StorageIoctl, NamespaceSmartAndFeatureQueries) {
    Device disk(drive(kNvme4), GENERIC_READ | GENERIC_WRITE);
    std::vector<uint8_t> buf;
    // Here the value 0 selects Identify Namespace and the next argument is the namespace id,
    // whereas value 1 selected the controller.
    ASSERT_TRUE(disk.nvme_query(NVMeDataTypeIdentify, 0, 1, 4096, buf).ok);
    uint64_t nsze;
    std::memcpy(&nsze, buf.data() + 48, 8);
    // The low four bits of byte 26 select the LBA format in use.
    const uint8_t flbas = buf[48 + 26] & 0xF;
    // The format table starts at byte 128 with 4 bytes per entry, and byte 2 of an entry is the
    // sector size as a power of two. Format 0 is therefore read at 48 + 130.
    const uint8_t lbads = buf[48 + 128 + 4 * flbas + 2];
    EXPECT_EQ(lbads, 12);
    // The namespace size is counted in sectors: 81920 shifted left by 12 is 335544320 bytes, or
    // 320 MiB.
    EXPECT_EQ(nsze << lbads, 335544320u);
    // Namespace 7 does not exist on this controller, which is a bad parameter and not a missing
    // device.
    EXPECT_EQ(disk.nvme_query(NVMeDataTypeIdentify, 0, 7, 4096, buf).error, ERROR_INVALID_PARAMETER);
    // Identify data is 4096 bytes long, so a buffer of 1000 is refused and not filled in part.
    EXPECT_EQ(disk.nvme_query(NVMeDataTypeIdentify, 1, 0, 1000, buf).error, ERROR_INSUFFICIENT_BUFFER);

    ASSERT_TRUE(disk.nvme_query(NVMeDataTypeLogPage, 2, 0, 512, buf).ok);
    uint16_t kelvin;
    // The temperature sits at the odd offset 1, so it is copied out instead of being read through
    // a uint16_t pointer. It is in kelvin: 308 is about 35 degrees Celsius.
    std::memcpy(&kelvin, buf.data() + 48 + 1, 2);
    EXPECT_EQ(kelvin, 308);
    // Byte 3 of the health log is the available spare in percent.
    EXPECT_EQ(buf[48 + 3], 100);

    ASSERT_TRUE(disk.nvme_query(NVMeDataTypeFeature, 6, 0, 4, buf).ok);
    const auto* desc = reinterpret_cast<const STORAGE_PROTOCOL_DATA_DESCRIPTOR*>(buf.data());
    // Feature 6 is the volatile write cache, and bit 0 says whether it is on. A feature's value
    // comes back in this field of the descriptor, not in the data behind it.
    EXPECT_EQ(desc->ProtocolSpecificData.FixedProtocolReturnData & 1, 1u);

    // Set feature 6 off through IOCTL_STORAGE_SET_PROPERTY, as the service sends it.
    std::vector<uint8_t> set(76, 0);
    // The same buffer serves as request and reply. Its 76 bytes hold the 8 bytes before
    // AdditionalParameters, the 64-byte extended protocol block and 4 more.
    auto* prop = reinterpret_cast<STORAGE_PROPERTY_SET*>(set.data());
    prop->PropertyId = StorageAdapterProtocolSpecificProperty;
    prop->SetType = PropertyStandardSet;
    auto* ext = reinterpret_cast<STORAGE_PROTOCOL_SPECIFIC_DATA_EXT*>(prop->AdditionalParameters);
    ext->ProtocolType = ProtocolTypeNvme;
    ext->DataType = NVMeDataTypeFeature;
    ext->ProtocolDataValue = 6;
    // The sub-value carries the new feature value, so clearing bit 0 turns the cache off.
    ext->ProtocolDataSubValue = 0;
    ext->ProtocolDataOffset = 40;
    ext->ProtocolDataLength = 4;
    auto r = ioctl(disk.get(), IOCTL_STORAGE_SET_PROPERTY, set.data(), 76, set.data(), 76);
    ASSERT_TRUE(r.ok) << r.error;
    uint32_t words[2];
    // The reply has overwritten the request, so the first two words are now the Version and Size
    // of a descriptor.
    std::memcpy(words, set.data(), 8);
    EXPECT_EQ(words[0], 48u);
    EXPECT_EQ(words[1], 48u);
    // Read back through a new handle, to show that the setting belongs to the controller and not
    // to the handle that made it.
    Device again(drive(kNvme4), GENERIC_READ);
    ASSERT_TRUE(again.nvme_query(NVMeDataTypeFeature, 6, 0, 4, buf).ok);
    EXPECT_EQ(reinterpret_cast<const STORAGE_PROTOCOL_DATA_DESCRIPTOR*>(buf.data())->ProtocolSpecificData
                      .FixedProtocolReturnData & 1,
              0u);

    // Protocol queries are for NVMe devices only.
    Device sas(drive(kSas0), GENERIC_READ);
    EXPECT_EQ(sas.nvme_query(NVMeDataTypeIdentify, 1, 0, 4096, buf).error, ERROR_NOT_SUPPORTED);
}

// On the system driver the health log answers from the counters that the controller model
// keeps in the state directory; a sim boot counts a power cycle, and an unsafe shutdown of a
// controller that was left enabled.
TEST_F(StorageIoctl, SmartCountersOfTheSystemDriverAreThePersistentOnes) {
    // Opens the disk anew for each query, so the counters cannot come from anything an open handle
    // has kept.
    auto health = [&](std::vector<uint8_t>& buf) {
        Device disk(drive(kNvme4), GENERIC_READ);
        EXPECT_TRUE(disk.nvme_query(NVMeDataTypeLogPage, 2, 0, 512, buf).ok);
    };
    // Offsets are relative to the health log, which follows the 48-byte descriptor. The log's
    // counters are 16 bytes wide and little-endian, so the low eight bytes are enough for these
    // values.
    auto u64_at = [](const std::vector<uint8_t>& buf, size_t at) {
        uint64_t v;
        std::memcpy(&v, buf.data() + 48 + at, 8);
        return v;
    };
    std::vector<uint8_t> buf;
    health(buf);
    EXPECT_EQ(u64_at(buf, 112), 0u);
    NvmeHealthCounters c;
    // A data unit is 1000 blocks of 512 bytes, or 512000 bytes, so this must appear as 3 units.
    c.count_write(3 * 512000);
    c.count_read(512000);
    c.media_errors = 2;
    // Busy time is passed in nanoseconds and reported in minutes. The ull suffix keeps the
    // product, 7.2e12, out of int arithmetic.
    c.count_busy(120ull * 60 * 1000000000);
    nvme_health_save("nvme4", c, true);  // as the model does while it runs, enabled
    health(buf);
    EXPECT_EQ(u64_at(buf, 32), 1u);   // data units read
    EXPECT_EQ(u64_at(buf, 48), 3u);   // data units written
    EXPECT_EQ(u64_at(buf, 64), 1u);   // host reads
    EXPECT_EQ(u64_at(buf, 96), 120u); // busy minutes
    EXPECT_EQ(u64_at(buf, 160), 2u);  // media errors
    EXPECT_EQ(u64_at(buf, 112), 0u);
    // The counters were saved with the controller marked as enabled, so this boot adds an unsafe
    // shutdown besides the power cycle.
    ASSERT_TRUE(reboot());
    health(buf);
    EXPECT_EQ(u64_at(buf, 112), 1u);  // power cycles
    EXPECT_EQ(u64_at(buf, 144), 1u);  // unsafe shutdowns
    // Reading the log must not change it: the boot has already been accounted for.
    health(buf);
    EXPECT_EQ(u64_at(buf, 112), 1u) << "counted once per boot";
    EXPECT_EQ(u64_at(buf, 48), 3u);

    // An owner that ended while its controller was enabled: an unsafe shutdown, once.
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    // The child has to be reaped, since an exited child that nobody waited for still occupies its
    // process id.
    waitpid(gone, nullptr, 0);
    update_json("smart.json", [&](nlohmann::json& all) {
        // Makes the record look as if that dead process still owned a running controller.
        all["nvme4"]["powered"] = true;
        all["nvme4"]["pid"] = gone;
        return true;
    });
    health(buf);
    // Rises from 1 to 2 at the first query that finds the owner gone, and the second query leaves
    // it there. The power cycles stay at 1, since the machine did not boot.
    EXPECT_EQ(u64_at(buf, 144), 2u);
    health(buf);
    EXPECT_EQ(u64_at(buf, 144), 2u);
    EXPECT_EQ(u64_at(buf, 112), 1u);
}

// Reads and writes of the system driver's disk move the same counters as the controller's own
// commands: data units (thousands of 512-byte units, rounded up) and commands, in the answer at
// once and in the state directory when the handle closes.
TEST_F(StorageIoctl, SmartCountersMoveWithTheSystemDriversDiskIo) {
    auto u64_at = [](const std::vector<uint8_t>& buf, size_t at) {
        uint64_t v;
        std::memcpy(&v, buf.data() + 48 + at, 8);
        return v;
    };
    std::vector<uint8_t> buf;
    {
        Device disk(drive(kNvme4), GENERIC_READ | GENERIC_WRITE);
        ASSERT_TRUE(disk.ok());
        // The baseline: opening a disk and asking for its log must not count as host I/O.
        ASSERT_TRUE(disk.nvme_query(NVMeDataTypeLogPage, 2, 0, 512, buf).ok);
        EXPECT_EQ(u64_at(buf, 48), 0u);
        // 1 MiB is 1048576 bytes, or 2.05 units of 512000, so it is reported as 3.
        std::vector<uint8_t> data(1 << 20, 0x5A);
        DWORD done = 0, error = 0;
        ASSERT_TRUE(disk.write(0, data.data(), DWORD(data.size()), &done, &error)) << error;
        // Two overlapping reads of 512 KiB. Rounding applies to the running total: rounded one by
        // one they would make 2 + 2 = 4 units, but the log must show 3.
        for (int i = 0; i < 2; ++i)
            ASSERT_TRUE(disk.read(4096ull * i, data.data(), 512 * 1024, &done, &error)) << error;
        ASSERT_TRUE(disk.nvme_query(NVMeDataTypeLogPage, 2, 0, 512, buf).ok);
        EXPECT_EQ(u64_at(buf, 32), 3u);  // 1 MiB read: 2.05 units, rounded up
        EXPECT_EQ(u64_at(buf, 48), 3u);  // 1 MiB written
        EXPECT_EQ(u64_at(buf, 64), 2u);  // host read commands
        EXPECT_EQ(u64_at(buf, 80), 1u);  // host write commands
        // A refused request counts nothing.
        EXPECT_FALSE(disk.write(1, data.data(), 4096, &done, &error));
    }
    // Read after the scope above has closed the handle, which is when the counts reach the state
    // directory.
    const nlohmann::json rec = read_json("smart.json")["nvme4"];
    EXPECT_EQ(rec.value("host_write_commands", uint64_t(0)), 1u);
    EXPECT_EQ(rec.value("host_read_commands", uint64_t(0)), 2u);
    // The file keeps exact bytes, and rounding to units happens in the answer. The refused
    // 4096-byte write is missing from the sum.
    EXPECT_EQ(rec.value("bytes_written", uint64_t(0)), uint64_t(1) << 20);
    // Another disk's counters stay where they were.
    Device other(drive(kNvme0), GENERIC_READ);
    ASSERT_TRUE(other.nvme_query(NVMeDataTypeLogPage, 2, 0, 512, buf).ok);
    EXPECT_EQ(u64_at(buf, 80), 0u);
}

TEST_F(StorageIoctl, RawIoFollowsTheSectorRules) {
    Device disk(drive(kNvme4));  // 4096-byte sectors
    ASSERT_TRUE(disk.ok());
    GET_LENGTH_INFORMATION length{};
    ASSERT_TRUE(ioctl(disk.get(), IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length).ok);
    const uint64_t size = static_cast<uint64_t>(length.Length.QuadPart);
    EXPECT_EQ(size, 335544320u);

    std::vector<uint8_t> block(4096, 0xA5), back(8192, 0);
    DWORD done = 0, error = 0;
    // 512 bytes is not a whole sector on this disk, and the next write has a valid length at an
    // offset that is not a multiple of 4096. Each rule is tested alone.
    EXPECT_FALSE(disk.write(0, block.data(), 512, &done, &error));
    EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(disk.write(512, block.data(), 4096, &done, &error));
    EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
    // The last sector is writable; one sector further starts at the end of the disk and has an
    // error of its own.
    EXPECT_TRUE(disk.write(size - 4096, block.data(), 4096, &done, &error));
    EXPECT_EQ(done, 4096u);
    EXPECT_FALSE(disk.write(size, block.data(), 4096, &done, &error));
    EXPECT_EQ(error, ERROR_SECTOR_NOT_FOUND);
    // A read that crosses the end is cut short.
    EXPECT_TRUE(disk.read(size - 4096, back.data(), 8192, &done, &error));
    // The read asked for two sectors with one left, so it succeeds and the shorter count is the
    // sole sign of the end.
    EXPECT_EQ(done, 4096u);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), back.begin()));

    // The request itself would be valid, so the refusal can come from the missing write access
    // alone.
    Device reader(drive(kNvme4), GENERIC_READ);
    EXPECT_FALSE(reader.write(0, block.data(), 4096, &done, &error));
    EXPECT_EQ(error, ERROR_ACCESS_DENIED);

    STORAGE_READ_CAPACITY cap{};
    cap.Version = sizeof cap;
    ASSERT_TRUE(ioctl(disk.get(), IOCTL_STORAGE_READ_CAPACITY, nullptr, 0, &cap, sizeof cap).ok);
    EXPECT_EQ(cap.BlockLength, 4096u);
    // Sector count times sector size must agree with the length from the other control code: 81920
    // * 4096 = 335544320.
    EXPECT_EQ(static_cast<uint64_t>(cap.NumberOfBlocks.QuadPart), size / 4096);
    EXPECT_EQ(static_cast<uint64_t>(cap.DiskLength.QuadPart), size);
}

TEST_F(StorageIoctl, AttributesNeedWriteAccessAndGateIoUntilReboot) {
    SET_DISK_ATTRIBUTES attrs{};
    attrs.Version = sizeof attrs;
    attrs.Attributes = DISK_ATTRIBUTE_OFFLINE;
    // The mask names the attributes to change, and those outside it keep their state.
    attrs.AttributesMask = DISK_ATTRIBUTE_OFFLINE;
    {
        Device reader(drive(kSas0), GENERIC_READ);
        EXPECT_EQ(ioctl(reader.get(), IOCTL_DISK_SET_DISK_ATTRIBUTES, &attrs, sizeof attrs, nullptr, 0).error,
                  ERROR_ACCESS_DENIED);
        Device disk(drive(kSas0));
        // A copy that differs in Version alone, so the error can have no other cause.
        SET_DISK_ATTRIBUTES bad = attrs;
        bad.Version = 0;
        EXPECT_EQ(ioctl(disk.get(), IOCTL_DISK_SET_DISK_ATTRIBUTES, &bad, sizeof bad, nullptr, 0).error,
                  ERROR_INVALID_PARAMETER);
        ASSERT_TRUE(ioctl(disk.get(), IOCTL_DISK_SET_DISK_ATTRIBUTES, &attrs, sizeof attrs, nullptr, 0).ok);
        std::vector<uint8_t> buf(512);
        DWORD done = 0, error = 0;
        // An offline disk refuses even reads, although this handle was opened before the change.
        EXPECT_FALSE(disk.read(0, buf.data(), 512, &done, &error));
        EXPECT_EQ(error, ERROR_NOT_READY);

        attrs.Attributes = DISK_ATTRIBUTE_READ_ONLY;
        // The mask covers both attributes but the value sets just read-only, so one call brings
        // the disk online and write-protects it.
        attrs.AttributesMask = DISK_ATTRIBUTE_READ_ONLY | DISK_ATTRIBUTE_OFFLINE;
        ASSERT_TRUE(ioctl(disk.get(), IOCTL_DISK_SET_DISK_ATTRIBUTES, &attrs, sizeof attrs, nullptr, 0).ok);
        EXPECT_TRUE(disk.read(0, buf.data(), 512, &done, &error));
        EXPECT_FALSE(disk.write(0, buf.data(), 512, &done, &error));
        EXPECT_EQ(error, ERROR_WRITE_PROTECT);
    }
    // The attributes were set without Persist: a reboot of the machine clears them.
    ASSERT_TRUE(reboot());
    Device disk(drive(kSas0));
    std::vector<uint8_t> buf(512, 1);
    DWORD done = 0, error = 0;
    EXPECT_TRUE(disk.write(0, buf.data(), 512, &done, &error)) << error;
}

// Each I/O checks the disk's attributes from the state in memory; a change made by another
// process of the machine is seen at the very next I/O, and so is a rebuild of the machine
// by another process, which removes the shared state files with the attributes in them.
TEST_F(StorageIoctl, AttributesSetByAnotherProcessGateTheNextIo) {
    // Stays open through all steps: a handle that cached the attributes at opening would miss what
    // the other process changes.
    Device disk(drive(kSas0));
    std::vector<uint8_t> buf(512, 1);
    DWORD done = 0, error = 0;
    ASSERT_TRUE(disk.write(0, buf.data(), 512, &done, &error)) << error;

    // Read-only occurs twice, once after offline and once after no attributes, so the change is
    // seen from both states.
    struct Step {
        const char* attributes;
        bool reads, writes;
        DWORD read_error, write_error;
    } steps[] = {
        {"offline", false, false, ERROR_NOT_READY, ERROR_NOT_READY},
        {"read-only", true, false, 0, ERROR_WRITE_PROTECT},
        {"none", true, true, 0, 0},
        {"read-only", true, false, 0, ERROR_WRITE_PROTECT},
    };
    for (const Step& s : steps) {
        ASSERT_TRUE(run_child(std::string("sas0-attributes:") + s.attributes)) << s.attributes;
        // Reset before each request, so a step that expects 0 cannot be upset by the error of the
        // one before.
        error = 0;
        EXPECT_EQ(disk.read(0, buf.data(), 512, &done, &error), s.reads) << s.attributes;
        EXPECT_EQ(error, s.read_error) << s.attributes;
        error = 0;
        EXPECT_EQ(disk.write(0, buf.data(), 512, &done, &error), s.writes) << s.attributes;
        EXPECT_EQ(error, s.write_error) << s.attributes;
    }

    // Read-only as the last step left it; another process rebuilds the machine from its
    // description, which starts every disk without attributes.
    ASSERT_TRUE(run_child("rebuild-machine"));
    Device again(drive(kSas0));
    error = 0;
    // The write succeeds only if the read-only attribute went away with the old state files.
    EXPECT_TRUE(again.write(0, buf.data(), 512, &done, &error)) << error;
}

TEST_F(StorageIoctl, DeleteDriveLayoutZeroesBothPartitionTables) {
    Device disk(drive(kSas0));
    // The size of this disk, needed to reach its far end, where a GPT disk keeps its backup table.
    const uint64_t size = uint64_t{1} << 30;
    // 64 sectors, 32 KiB, of 0xFF go to each end. That is more than either table occupies, so the
    // checks can also see where the zeroing stops.
    std::vector<uint8_t> ones(64 * 512, 0xFF), back(64 * 512);
    DWORD done = 0, error = 0;
    ASSERT_TRUE(disk.write(0, ones.data(), static_cast<DWORD>(ones.size()), &done, &error));
    ASSERT_TRUE(disk.write(size - ones.size(), ones.data(), static_cast<DWORD>(ones.size()), &done, &error));
    ASSERT_TRUE(ioctl(disk.get(), IOCTL_DISK_DELETE_DRIVE_LAYOUT, nullptr, 0, nullptr, 0).ok);
    ASSERT_TRUE(disk.read(0, back.data(), static_cast<DWORD>(back.size()), &done, &error));
    // LBA 0 and the primary table (LBA 1 to 33) are zero; what follows is untouched.
    EXPECT_TRUE(std::all_of(back.begin(), back.begin() + 34 * 512, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(back.begin() + 34 * 512, back.end(), [](uint8_t b) { return b == 0xFF; }));
    ASSERT_TRUE(disk.read(size - back.size(), back.data(), static_cast<DWORD>(back.size()), &done, &error));
    // The backup takes the last 33 sectors: 32 for the entries and one for the header. There is no
    // protective MBR at this end, hence 33 and not 34.
    EXPECT_TRUE(std::all_of(back.end() - 33 * 512, back.end(), [](uint8_t b) { return b == 0; }));
    // The byte just before the backup table, at index 32768 - 16896 - 1 = 15871, must be
    // untouched.
    EXPECT_EQ(back[back.size() - 33 * 512 - 1], 0xFF);
}

TEST_F(StorageIoctl, CacheInformationIsKeptPerDisk) {
    Device disk(drive(kSas0));
    DISK_CACHE_INFORMATION info{};
    ASSERT_TRUE(ioctl(disk.get(), IOCTL_DISK_GET_CACHE_INFORMATION, nullptr, 0, &info, sizeof info).ok);
    // The record is read first and then changed, so its other fields go back with the values the
    // disk reported.
    info.WriteCacheEnabled = FALSE;
    info.ReadRetentionPriority = KeepReadData;
    ASSERT_TRUE(ioctl(disk.get(), IOCTL_DISK_SET_CACHE_INFORMATION, &info, sizeof info, nullptr, 0).ok);
    DISK_CACHE_INFORMATION other{};
    Device other_disk(drive(kSas0 + 1));
    ASSERT_TRUE(ioctl(other_disk.get(), IOCTL_DISK_GET_CACHE_INFORMATION, nullptr, 0, &other, sizeof other).ok);
    // The neighbouring SAS disk still has its cache on, so the setting is not shared between
    // disks.
    EXPECT_TRUE(other.WriteCacheEnabled);
    DISK_CACHE_INFORMATION back{};
    Device again(drive(kSas0), GENERIC_READ);
    ASSERT_TRUE(ioctl(again.get(), IOCTL_DISK_GET_CACHE_INFORMATION, nullptr, 0, &back, sizeof back).ok);
    EXPECT_FALSE(back.WriteCacheEnabled);
    EXPECT_EQ(back.ReadRetentionPriority, KeepReadData);
    // A control code the disk does not implement gives this error instead of being ignored.
    EXPECT_EQ(ioctl(again.get(), 0x2D0000, nullptr, 0, nullptr, 0).error, ERROR_INVALID_FUNCTION);
}

// Space the file really occupies: st_blocks counts 512-byte units whatever the file system's block
// size, so holes in a sparse image are left out. If stat fails, the zeroed structure makes the
// result 0.
uint64_t allocated(const std::string& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return uint64_t(st.st_blocks) * 512;
}

TEST_F(StorageIoctl, TrimOfTheWholeNamespaceReadsZerosAndFreesTheImage) {
    Device disk(drive(kNvme0));
    std::vector<uint8_t> data(1 << 20, 0x5A);
    DWORD done = 0, error = 0;
    ASSERT_TRUE(disk.write(0, data.data(), static_cast<DWORD>(data.size()), &done, &error));
    // Flushed so that the written data has its blocks in the image before they are measured.
    ASSERT_TRUE(FlushFileBuffers(disk.get()));
    const std::string image = path("disks/nvme0n1.img");
    const uint64_t before = allocated(image);
    EXPECT_GE(before, data.size());

    DEVICE_MANAGE_DATA_SET_ATTRIBUTES dsm{};
    dsm.Action = DeviceDsmAction_Trim;
    // With the entire-range flag the request needs no list of ranges behind the structure.
    dsm.Flags = DEVICE_DSM_FLAG_ENTIRE_DATA_SET_RANGE | DEVICE_DSM_FLAG_TRIM_NOT_FS_ALLOCATED;
    // Size is still 0 here, and that alone makes the request invalid; the same request passes once
    // it is filled in.
    EXPECT_EQ(ioctl(disk.get(), IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES, &dsm, sizeof dsm, &dsm, sizeof dsm).error,
              ERROR_INVALID_PARAMETER)
        << "Size must be the structure's size";
    dsm.Size = sizeof dsm;
    ASSERT_TRUE(ioctl(disk.get(), IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES, &dsm, sizeof dsm, &dsm, sizeof dsm).ok);
    // Filled with ones, so zeros after the read must have come from the disk.
    std::vector<uint8_t> back(data.size(), 1);
    ASSERT_TRUE(disk.read(0, back.data(), static_cast<DWORD>(back.size()), &done, &error));
    EXPECT_TRUE(std::all_of(back.begin(), back.end(), [](uint8_t b) { return b == 0; }));
    // Compared with the earlier figure and not with zero, as the image may keep some blocks.
    EXPECT_LT(allocated(image), before);
}

TEST_F(StorageIoctl, AControllersDiskAndAdapterShareItsFeaturesAndFaults) {
    const std::string adapter_path = storage_port_at("PCI bus 49, device 0, function 0");
    Device adapter(adapter_path, GENERIC_READ | GENERIC_WRITE);
    Device disk(drive(kNvme0), GENERIC_READ);
    ASSERT_TRUE(adapter.ok() && disk.ok());

    // The write cache is the controller's: turned off through the adapter, the disk sees it off.
    std::vector<uint8_t> off(76, 0);
    // ProtocolDataSubValue is not assigned: the buffer starts zeroed, and a value of 0 means cache
    // off.
    auto* prop = reinterpret_cast<STORAGE_PROPERTY_SET*>(off.data());
    prop->PropertyId = StorageAdapterProtocolSpecificProperty;
    auto* ext = reinterpret_cast<STORAGE_PROTOCOL_SPECIFIC_DATA_EXT*>(prop->AdditionalParameters);
    ext->ProtocolType = ProtocolTypeNvme;
    ext->DataType = NVMeDataTypeFeature;
    ext->ProtocolDataValue = 6;
    ext->ProtocolDataOffset = 40;
    ext->ProtocolDataLength = 4;
    ASSERT_TRUE(ioctl(adapter.get(), IOCTL_STORAGE_SET_PROPERTY, off.data(), 76, off.data(), 76).ok);
    std::vector<uint8_t> buf;
    ASSERT_TRUE(disk.nvme_query(NVMeDataTypeFeature, 6, 0, 4, buf).ok);
    EXPECT_EQ(reinterpret_cast<const STORAGE_PROTOCOL_DATA_DESCRIPTOR*>(buf.data())
                      ->ProtocolSpecificData.FixedProtocolReturnData & 1,
              0u);

    // An adapter stands for no namespace: Identify Namespace needs the nsid.
    EXPECT_EQ(adapter.nvme_query(NVMeDataTypeIdentify, 0, 0, 4096, buf).error, ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(adapter.nvme_query(NVMeDataTypeIdentify, 0, 1, 4096, buf).ok);

    // The reply faults reach both: here a returned data offset of 48 in Identify replies.
    const int rule = faults::add({{"point", "ioctl.0x2D1400"},
                                  {"match", {{"property", 49}, {"data_type", 1}}},
                                  {"count", 2},
                                  {"action", {{"patch", {{{"offset", 24}, {"u32", 48}}}}}}});
    // The rule's count of 2 covers one query on each handle. The patched byte 24 is
    // ProtocolDataOffset, which lies 16 bytes into the block that starts at byte 8, so the usual
    // 40 is replaced by 48.
    for (Device* d : {&disk, &adapter}) {
        ASSERT_TRUE(d->nvme_query(NVMeDataTypeIdentify, 1, 0, 4096, buf).ok);
        EXPECT_EQ(reinterpret_cast<const STORAGE_PROTOCOL_DATA_DESCRIPTOR*>(buf.data())
                      ->ProtocolSpecificData.ProtocolDataOffset,
                  48u);
    }
    // One rule fired for both handles, so a fault on the control code is not tied to the kind of
    // device.
    EXPECT_EQ(faults::fired(rule), 2);
    faults::clear();
}

}  // namespace
}  // namespace lumra::sim
