// What the service asks of a VD disk through the simulated Win32 calls: the device and
// identifier descriptors, the NVMe protocol queries, the disk control codes with the VD's
// geometry, the same answers from a process that does not own the miniport, and the live
// answers of a bound controller's storage port in the owner.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../devices/win_helpers.h"
#include "fresh_machine.h"
#include "lumrasim/device_object.h"
#include "lumrasim/devtree.h"
#include "lumrasim/faults.h"
#include "lumrasim/machine.h"
#include "lumrasim/miniport_device.h"
#include "lumrasim/nvme_controller.h"
#include "lumrasim/runtime.h"
#include "lumrasim/state.h"
#include "miniport_fixture.h"
#include "miniport_records.h"
#include "vd_owner_process.h"

namespace lumra::sim::testing {
namespace {

// The device path that start() opens to own the miniport. Keep it in step with the literal in the
// owner helper, which opens the same adapter from its own process.
const std::u16string kAdapterPath = u"\\\\?\\root#scsiadapter#0000#{2accfe60-c130-11d2-b082-00a0c91efb8b}";
const std::string kCtrlNqn = "nqn.2024-01.org.example.lumrasim:nvme0";
// 28 characters, copied into the create record without a terminator, since the record is
// zero-filled. The WWID forms below are built from this string, so changing it changes their
// expected values too.
const std::string kVdNqn = "nqn.2024-01.com.lumra:vd-0-0";
// With 4096-byte sectors this makes a disk of 8 MiB (2048 * 4096 = 8388608 bytes). The trim test
// also needs it to be a multiple of 32 blocks.
constexpr uint64_t kVdBlocks = 2048;
const uint8_t kEui64[8] = {0x00, 0x25, 0x38, 0xB1, 0x21, 0x00, 0x00, 0x07};
const uint8_t kNguid[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01};

// The service's reading of a device-id descriptor: the last NAA or name string wins, an
// EUI-64 counts until a NAA came, a T10 id only while nothing better was chosen.
std::string wwid_of(const std::vector<uint8_t>& buf) {
    const auto* d = reinterpret_cast<const STORAGE_DEVICE_ID_DESCRIPTOR*>(buf.data());
    std::string chosen;
    uint32_t chosen_type = 0;
    // Identifiers start after three 32-bit fields: Version, Size and NumberOfIdentifiers.
    size_t at = 12;
    // The 16 bytes are an identifier's fixed part before its data. Checking them here also keeps
    // the subtraction below from wrapping around when it clamps the data length to what is left in
    // the buffer.
    for (uint32_t i = 0; i < d->NumberOfIdentifiers && at + 16 <= buf.size(); ++i) {
        const auto* id = reinterpret_cast<const STORAGE_IDENTIFIER*>(buf.data() + at);
        const std::string bytes(reinterpret_cast<const char*>(id->Identifier),
                                std::min<size_t>(id->IdentifierSize, buf.size() - at - 16));
        // Cuts at the first NUL; without one, find gives npos and the whole string stays.
        const std::string text = bytes.substr(0, bytes.find('\0'));
        if (id->Association == StorageIdAssocDevice) {
            // Types are remembered by number, 8 for a name string and 2 for an EUI-64. An EUI-64
            // is taken as raw bytes, so the fixture's, which begins with a zero byte, yields just
            // "eui."; the name string that follows it then replaces that.
            if (id->Type == StorageIdTypeScsiNameString) {
                chosen = text, chosen_type = 8;
            } else if (id->Type == StorageIdTypeEUI64 && chosen_type != 3 &&
                       (id->IdentifierSize == 8 || id->IdentifierSize == 12 || id->IdentifierSize == 16)) {
                chosen = "eui." + text, chosen_type = 2;
            }
        }
        // NextOffset counts from the start of the current identifier, not from its data. The loop
        // stays bounded by NumberOfIdentifiers even if the offset is 0.
        at += id->NextOffset;
    }
    // Empty when no device-associated identifier of a handled type was found.
    return chosen;
}

// The service's three rules for matching a VD disk's WWID `d` against a wanted NQN `w`.
int matching_rule(const std::string& d, const std::string& w) {
    // The rules are tried from strictest to loosest, so an exact match reports 1.
    if (d == w) return 1;
    // Rule 2 ignores the first letter when the disk's is 'i': "iqn.2024-01..." matches
    // "nqn.2024-01...". Both strings must be non-empty before their first character is skipped.
    if (!d.empty() && !w.empty() && d[0] == 'i' && d.substr(1) == w.substr(1)) return 2;
    // Rule 3 skips a 12-character prefix, as in "LUMRAVD00000" followed by the NQN. The length
    // check comes first because substr throws when its start lies past the end.
    if (d.size() >= 12 && d.substr(12) == w) return 3;
    return 0;
}

// A fresh default machine (with the named profile) whose nvme0 is bound to the product
// driver, a miniport owned by this process, and one group with one VD on it.
class VdDiskQueries : public ::testing::Test {
protected:
    // The default profile. VdWwidForms overrides this to pass its own, so that start() runs once
    // per test.
    void SetUp() override { start(""); }
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so stop() has to cope with a
    // half-finished start().
    void TearDown() override { stop(); }

    void start(const std::string& profile) {
        make_fresh_machine_dir("lumra-vd-queries-", root_);
        // A fatal assertion in the helper leaves only the helper, so the failure has to be checked
        // here before the directory is used.
        if (HasFatalFailure()) return;
        ::setenv("LUMRA_SIM_ROOT", root_.c_str(), 1);
        ::unsetenv("LUMRA_SIM_MACHINE");
        // The profile must be in the environment before the machine state is set up below. It is
        // unset again afterwards so that it does not reach later tests in this process.
        if (profile.empty()) ::unsetenv("LUMRA_SIM_PROFILE");
        else ::setenv("LUMRA_SIM_PROFILE", profile.c_str(), 1);
        // The root is switched before the caches are dropped, and both come before the runtime and
        // machine state are set up, so that nothing is carried over from an earlier test's
        // machine.
        set_state_root(root_);
        reset_machine_cache();
        reset_devtree_cache();
        ensure_runtime();
        ensure_machine_state();
        ::unsetenv("LUMRA_SIM_PROFILE");
        register_miniport_device();

        auto ctrl = find_devnode_by_model("nvme0");
        ASSERT_TRUE(ctrl);
        // The controller is bound before the adapter is opened, and the query for its instance
        // number follows the open. The owner helper keeps the same order.
        ASSERT_EQ(set_binding(ctrl->instance_id, product_nvme_driver()), 0u);
        DeviceOpenRequest open;
        open.path = kAdapterPath;
        ASSERT_EQ(open_device(open, adapter_), 0u);
        const Bytes q = query_record(kCtrlNqn);
        // The instance number is a 32-bit value at offset 24 of the 384-byte reply. The next
        // record needs it, so this query must come first.
        const int32_t instance = get<int32_t>(call(fn(0x904), q, 384).out, 24);
        // Packs the instance into the upper 16 bits with 1 in the lower ones: instance 3 gives
        // 0x00030001.
        const Bytes dg = dg_record(0, 100000, {uint32_t(instance) << 16 | 1});
        ASSERT_EQ(call(fn(0x90C), dg).error, 0u);
        create_vd();
        // Sent after the VD exists, with eight zero bytes. The test that deletes and recreates the
        // VD has to repeat it after create_vd().
        ASSERT_EQ(call(fn(0x911), Bytes(8, 0)).error, 0u);
        mp_ = owned_miniport();
        ASSERT_TRUE(mp_);
        // The responder works on the miniport by reference, so stop() ends it before releasing
        // mp_. It must run before tests do I/O, since the VD's commands land in the queues it
        // serves.
        gpu_ = std::make_unique<GpuResponder>(mp_->phys(), *mp_, 0, 4);
        gpu_->start();
    }
    void stop() {
        // Rules added by a test are process-wide, so they are dropped before the teardown itself
        // makes any calls.
        faults::clear();
        // Teardown runs in reverse order of start(): the responder, then the miniport reference,
        // then the adapter handle. The null checks cover a failed start() and the controller test,
        // which releases the miniport and adapter itself.
        if (gpu_) gpu_->stop();
        gpu_.reset();
        mp_.reset();
        if (adapter_) adapter_->close();
        adapter_.reset();
        flush_device_events();
        leave_fresh_machine(root_);
    }
    // Also called in the middle of a test to recreate a deleted VD, which is why it refreshes the
    // disk number and interface path each time.
    void create_vd() {
        // A zeroed record, so strings shorter than their fields end in NULs and fields not set
        // here are 0.
        Bytes vd(392, 0);
        put<uint64_t>(vd, 0x008, kVdBlocks);
        put<uint32_t>(vd, 0x01C, 128);
        std::memcpy(&vd[0x044], kVdNqn.data(), kVdNqn.size());
        // The model, serial and revision fields sit 40, 20 and 8 bytes apart (0x123, 0x14B, 0x15F,
        // 0x167), the widths NVMe gives them in its identify data. A longer string would run into
        // the next field.
        std::memcpy(&vd[0x123], "LUMRA VD MODEL", 14);
        std::memcpy(&vd[0x14B], "SER0001", 7);
        std::memcpy(&vd[0x15F], "1.0", 3);
        // The 16-byte NGUID ends at 0x177, where the 8-byte EUI-64 begins, and that ends at 0x17F.
        std::memcpy(&vd[0x167], kNguid, 16);
        std::memcpy(&vd[0x177], kEui64, 8);
        // The maximum transfer size as a power of two of 4 KiB pages: 2^5 = 32 pages, or 128 KiB.
        // It comes back as MDTS in the identify data and sets how many pieces a whole-disk trim
        // takes.
        vd[0x17F] = 5;
        ASSERT_EQ(call(fn(0x90E), vd, 392).error, 0u);
        auto node = find_devnode_by_model("vd0.0");
        // Asserted before the node is read, since the lookup gives nothing when the VD was not
        // published.
        ASSERT_TRUE(node);
        disk_number_ = node->disk_number;
        interface_path_ = node->interface_of(kGuidDevinterfaceDisk)->path;
    }
    Reply call(uint32_t inner, const Bytes& payload, uint32_t out_len = 0) {
        return send(*adapter_, inner, payload, out_len);
    }

    std::string root_;
    // While this handle is open the process owns the miniport; closing it hands the controller's
    // storage port back to the persistent model.
    std::shared_ptr<DeviceObject> adapter_;
    std::shared_ptr<Miniport> mp_;
    std::unique_ptr<GpuResponder> gpu_;
    // -1 until create_vd() has found the disk.
    int disk_number_ = -1;
    std::string interface_path_;
};

TEST_F(VdDiskQueries, DeviceDescriptorNamesTheVirtualDriveOnAScsiBus) {
    // The service opens it both ways: by its interface path and as a physical drive.
    for (const std::string& path : {interface_path_, drive(disk_number_)}) {
        SCOPED_TRACE(path);
        Device d(path, GENERIC_READ | GENERIC_WRITE);
        ASSERT_TRUE(d.ok()) << d.error();
        std::vector<uint8_t> buf(1036);
        auto r = d.query_property(StorageDeviceProperty, buf);
        ASSERT_TRUE(r.ok) << r.error;
        const auto* desc = reinterpret_cast<const STORAGE_DEVICE_DESCRIPTOR*>(buf.data());
        // Version carries the size of the fixed descriptor structure, 40 bytes, while Size counts
        // the strings behind it as well.
        EXPECT_EQ(desc->Version, 40u);
        EXPECT_EQ(desc->Size, r.bytes);
        EXPECT_EQ(desc->BusType, BusTypeScsi);
        // Vendor and product are fixed names, not the "LUMRA VD MODEL" of the create record.
        // Revision and serial do come from that record.
        EXPECT_EQ(descriptor_string(buf, offsetof(STORAGE_DEVICE_DESCRIPTOR, VendorIdOffset)), "LUMRA");
        EXPECT_EQ(descriptor_string(buf, offsetof(STORAGE_DEVICE_DESCRIPTOR, ProductIdOffset)), "VIRTUAL DRIVE");
        EXPECT_EQ(descriptor_string(buf, offsetof(STORAGE_DEVICE_DESCRIPTOR, ProductRevisionOffset)), "1.0");
        EXPECT_EQ(descriptor_string(buf, offsetof(STORAGE_DEVICE_DESCRIPTOR, SerialNumberOffset)), "SER0001");
    }

    // Short buffers and other queries.
    Device d(drive(disk_number_), GENERIC_READ);
    // A buffer of 8 bytes holds just Version and Size, which is enough for a caller to learn the
    // full size and ask again. With 4 bytes even that does not fit, so the call fails.
    struct Case {
        const char* what;
        uint32_t property, query_type, out_len, error;
    } cases[] = {
        {"header only", StorageDeviceProperty, PropertyStandardQuery, 8, 0},
        {"cut inside the strings", StorageDeviceProperty, PropertyStandardQuery, 48, 0},
        {"shorter than the header", StorageDeviceProperty, PropertyStandardQuery, 4, ERROR_INSUFFICIENT_BUFFER},
        {"ids, shorter than the header", StorageDeviceIdProperty, PropertyStandardQuery, 4, ERROR_INSUFFICIENT_BUFFER},
        {"exists", StorageDeviceIdProperty, PropertyExistsQuery, 0, 0},
        {"unknown property", 7, PropertyStandardQuery, 1036, ERROR_NOT_SUPPORTED},
        {"unknown query type", StorageDeviceProperty, 5, 1036, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        STORAGE_PROPERTY_QUERY q{};
        q.PropertyId = static_cast<STORAGE_PROPERTY_ID>(c.property);
        q.QueryType = static_cast<STORAGE_QUERY_TYPE>(c.query_type);
        // At least one byte, so that data() is a valid pointer when the case passes length 0. The
        // 0xEE fill makes an offset field left unwritten fail the range check below, as 0xEEEEEEEE
        // is far above 48.
        std::vector<uint8_t> out(std::max<uint32_t>(c.out_len, 1), 0xEE);
        auto r = ioctl(d.get(), IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof q, out.data(), c.out_len);
        EXPECT_EQ(r.error, c.error);
        if (c.property == StorageDeviceProperty && c.error == 0) {
            // A cut reply reports the bytes written, while Size inside it still gives the full
            // length.
            EXPECT_EQ(r.bytes, c.out_len);
            const auto* desc = reinterpret_cast<const STORAGE_DEVICE_DESCRIPTOR*>(out.data());
            EXPECT_GT(desc->Size, 48u) << "the size to ask for";
            // Offsets that would point past the caller's buffer are cleared.
            if (c.out_len >= 28) {
                // These are the vendor, product, revision and serial offsets. The last one ends at
                // byte 28, so the 8-byte case has none of them to check.
                for (size_t field : {12, 16, 20, 24}) EXPECT_LT(get<uint32_t>(out, field), c.out_len) << field;
            }
        }
    }
}

TEST_F(VdDiskQueries, NvmeQueriesAnswerFromTheVdIdentity) {
    Device d(drive(disk_number_), GENERIC_READ | GENERIC_WRITE);
    ASSERT_TRUE(d.ok());
    std::vector<uint8_t> buf;
    // For identify, the value is the CNS and the sub-value the namespace: CNS 1 asks for the
    // controller, CNS 0 for a namespace.
    ASSERT_TRUE(d.nvme_query(NVMeDataTypeIdentify, 1, 0, 4096, buf).ok);
    const auto* desc = reinterpret_cast<const STORAGE_PROTOCOL_DATA_DESCRIPTOR*>(buf.data());
    EXPECT_EQ(desc->Version, 48u);
    EXPECT_EQ(desc->Size, 48u);
    // This offset counts from ProtocolSpecificData, which itself starts at byte 8, so the payload
    // lies at 8 + 40 = 48. The reads below add that 48 to the NVMe field offsets.
    EXPECT_EQ(desc->ProtocolSpecificData.ProtocolDataOffset, 40u);
    EXPECT_EQ(desc->ProtocolSpecificData.ProtocolDataLength, 4096u);
    const uint8_t* id = buf.data() + 48;
    EXPECT_EQ(id[0] | id[1] << 8, 0xFFFE) << "VID";
    EXPECT_EQ(id[2] | id[3] << 8, 0xFFFE) << "SSVID";
    // NVMe pads its identify strings with spaces: 7 characters and 13 blanks fill the 20-byte
    // field.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(id + 4), 20), "SER0001             ");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(id + 24), 14), "LUMRA VD MODEL");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(id + 64), 3), "1.0");
    EXPECT_EQ(id[77], 5) << "MDTS";
    // Major, minor and tertiary version packed into one word: NVMe 1.4.0.
    EXPECT_EQ(get<uint32_t>(buf, 48 + 80), 0x00010400u) << "VER";
    EXPECT_EQ(get<uint32_t>(buf, 48 + 516), 1u) << "NN";
    EXPECT_EQ(get<uint16_t>(buf, 48 + 520), 0x0Cu) << "ONCS: DSM and Write Zeroes";
    EXPECT_EQ(id[525] & 1, 0) << "no volatile write cache";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(id + 768)), kVdNqn);

    // Namespace 1, also when the disk's query leaves the nsid 0.
    for (uint32_t nsid : {1u, 0u}) {
        SCOPED_TRACE(nsid);
        ASSERT_TRUE(d.nvme_query(NVMeDataTypeIdentify, 0, nsid, 4096, buf).ok);
        EXPECT_EQ(get<uint64_t>(buf, 48 + 0), kVdBlocks) << "NSZE";
        EXPECT_EQ(get<uint64_t>(buf, 48 + 8), kVdBlocks) << "NCAP";
        // The low four bits of FLBAS pick the LBA format in use. Formats are 4 bytes each from
        // byte 128 with LBADS third, so format 0 is read at byte 130; 12 means 2^12 = 4096-byte
        // blocks.
        const uint8_t flbas = buf[48 + 26] & 0xF;
        EXPECT_EQ(buf[48 + 128 + 4 * flbas + 2], 12) << "LBADS";
        EXPECT_TRUE(std::equal(kNguid, kNguid + 16, buf.begin() + 48 + 104));
        EXPECT_TRUE(std::equal(kEui64, kEui64 + 8, buf.begin() + 48 + 120));
    }

    ASSERT_TRUE(d.nvme_query(NVMeDataTypeLogPage, 2, 0, 512, buf).ok);
    // The temperature is a 16-bit value in kelvin at the odd offset 1, after the critical warning
    // byte: 308 K is about 35 °C.
    EXPECT_EQ(get<uint16_t>(buf, 48 + 1), 308) << "composite temperature";
    // A VD has no volatile write cache, so its feature is not there to read.
    EXPECT_EQ(d.nvme_query(NVMeDataTypeFeature, 6, 0, 4, buf).error, ERROR_INVALID_FUNCTION);
    // Another feature still answers, so the refusal above concerns the write cache and not feature
    // queries as such.
    ASSERT_TRUE(d.nvme_query(NVMeDataTypeFeature, 7, 0, 4, buf).ok);

    // The first case asks for namespace 2 although the controller reports a single one. The
    // short-buffer cases ask for less than the 4096 bytes of identify data or the 512 of the
    // health log.
    struct Case {
        const char* what;
        uint32_t data_type, value, sub_value, length, error;
    } errors[] = {
        {"unknown nsid", NVMeDataTypeIdentify, 0, 2, 4096, ERROR_INVALID_PARAMETER},
        {"unknown CNS", NVMeDataTypeIdentify, 9, 0, 4096, ERROR_INVALID_PARAMETER},
        {"identify into a short buffer", NVMeDataTypeIdentify, 1, 0, 1000, ERROR_INSUFFICIENT_BUFFER},
        {"log page into a short buffer", NVMeDataTypeLogPage, 2, 0, 100, ERROR_INSUFFICIENT_BUFFER},
        {"other log page", NVMeDataTypeLogPage, 1, 0, 512, ERROR_INVALID_PARAMETER},
        {"unknown data type", 9, 0, 0, 512, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : errors) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(d.nvme_query(c.data_type, c.value, c.sub_value, c.length, buf).error, c.error);
    }
    // Another protocol than NVMe.
    buf.assign(48 + 4096, 0);
    // Built by hand to set a different protocol type. The query type at offset 4 stays 0, the
    // standard query; from offset 8 follow protocol, data type, value, sub-value, data offset and
    // data length.
    put<uint32_t>(buf, 0, StorageAdapterProtocolSpecificProperty);
    put<uint32_t>(buf, 8, 2);  // ProtocolType ATA
    put<uint32_t>(buf, 12, NVMeDataTypeIdentify);
    put<uint32_t>(buf, 16, 1);
    put<uint32_t>(buf, 24, 40);
    put<uint32_t>(buf, 28, 4096);
    EXPECT_EQ(ioctl(d.get(), IOCTL_STORAGE_QUERY_PROPERTY, buf.data(), DWORD(buf.size()), buf.data(),
                    DWORD(buf.size()))
                  .error,
              ERROR_NOT_SUPPORTED);

    // Without a volatile write cache the feature cannot be set.
    std::vector<uint8_t> set(76, 0);
    put<uint32_t>(set, 0, StorageAdapterProtocolSpecificProperty);
    put<uint32_t>(set, 8, ProtocolTypeNvme);
    put<uint32_t>(set, 12, NVMeDataTypeFeature);
    // In a set request the word at 16 names the feature, here the volatile write cache, and the
    // word at 20 holds its new value, here on.
    put<uint32_t>(set, 16, 6);
    put<uint32_t>(set, 20, 1);
    put<uint32_t>(set, 24, 40);
    put<uint32_t>(set, 28, 4);
    EXPECT_EQ(ioctl(d.get(), IOCTL_STORAGE_SET_PROPERTY, set.data(), 76, set.data(), 76).error,
              ERROR_INVALID_FUNCTION);

    // The descriptor fault of the stand-in's fault points reaches a VD disk too.
    const int rule = faults::add({{"point", "ioctl.0x2D1400"},
                                  {"match", {{"property", 49}, {"data_type", 1}}},
                                  {"action", {{"patch", {{{"offset", 0}, {"u32", 40}}}}}}});
    ASSERT_TRUE(d.nvme_query(NVMeDataTypeIdentify, 1, 0, 4096, buf).ok);
    // The patch replaces the Version of 48 checked earlier with 40, while the call itself still
    // succeeds.
    EXPECT_EQ(get<uint32_t>(buf, 0), 40u);
    // The earlier identify queries ran before the rule was added, so just the one above counts.
    EXPECT_EQ(faults::fired(rule), 1);
}

TEST_F(VdDiskQueries, DiskCodesUseTheVdGeometryAndState) {
    Device d(drive(disk_number_), GENERIC_READ | GENERIC_WRITE);
    ASSERT_TRUE(d.ok());
    const uint64_t size = kVdBlocks * 4096;
    GET_LENGTH_INFORMATION length{};
    ASSERT_TRUE(ioctl(d.get(), IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length).ok);
    EXPECT_EQ(uint64_t(length.Length.QuadPart), size);
    STORAGE_READ_CAPACITY cap{};
    cap.Version = sizeof cap;
    ASSERT_TRUE(ioctl(d.get(), IOCTL_STORAGE_READ_CAPACITY, nullptr, 0, &cap, sizeof cap).ok);
    EXPECT_EQ(cap.BlockLength, 4096u);
    EXPECT_EQ(uint64_t(cap.NumberOfBlocks.QuadPart), kVdBlocks);
    EXPECT_EQ(uint64_t(cap.DiskLength.QuadPart), size);
    STORAGE_DEVICE_NUMBER number{};
    ASSERT_TRUE(ioctl(d.get(), IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number).ok);
    EXPECT_EQ(number.DeviceType, FILE_DEVICE_DISK);
    EXPECT_EQ(int(number.DeviceNumber), disk_number_);
    EXPECT_EQ(number.PartitionNumber, 0u) << "the whole disk";
    // A value the call has to overwrite, so that the 0 below is known to come from it.
    USHORT node = 99;
    EXPECT_TRUE(GetNumaNodeNumberFromHandle(d.get(), &node));
    EXPECT_EQ(node, 0);
    DISK_CACHE_INFORMATION cache{};
    ASSERT_TRUE(ioctl(d.get(), IOCTL_DISK_GET_CACHE_INFORMATION, nullptr, 0, &cache, sizeof cache).ok);
    cache.WriteCacheEnabled = FALSE;
    ASSERT_TRUE(ioctl(d.get(), IOCTL_DISK_SET_CACHE_INFORMATION, &cache, sizeof cache, nullptr, 0).ok);
    DISK_CACHE_INFORMATION back{};
    ASSERT_TRUE(ioctl(d.get(), IOCTL_DISK_GET_CACHE_INFORMATION, nullptr, 0, &back, sizeof back).ok);
    EXPECT_FALSE(back.WriteCacheEnabled);

    // Raw I/O keeps the sector rules of any disk: whole 4096-byte sectors, and the end.
    std::vector<uint8_t> ones(8 * 4096, 0xFF), buf(8 * 4096);
    DWORD done = 0, error = 0;
    EXPECT_FALSE(d.write(0, ones.data(), 512, &done, &error));
    EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
    // Starts exactly at the end of the disk, so no sector of the request exists. The read below
    // starts one sector earlier and is shortened instead of refused.
    EXPECT_FALSE(d.write(size, ones.data(), 4096, &done, &error));
    EXPECT_EQ(error, ERROR_SECTOR_NOT_FOUND);
    EXPECT_TRUE(d.read(size - 4096, buf.data(), 8192, &done, &error)) << error;
    EXPECT_EQ(done, 4096u) << "cut at the end";

    // Layout deletion goes through the VD's I/O path: the first six and last five sectors.
    ASSERT_TRUE(d.write(0, ones.data(), DWORD(ones.size()), &done, &error)) << error;
    // Fills the last eight sectors, as the first eight were filled above, so that cleared sectors
    // stand out against ones on both sides of each boundary.
    ASSERT_TRUE(d.write(size - ones.size(), ones.data(), DWORD(ones.size()), &done, &error)) << error;
    ASSERT_TRUE(ioctl(d.get(), IOCTL_DISK_DELETE_DRIVE_LAYOUT, nullptr, 0, nullptr, 0).ok);
    ASSERT_TRUE(d.read(0, buf.data(), DWORD(buf.size()), &done, &error));
    // Sectors 0 to 5 are cleared, while 6 and 7 keep their ones.
    EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + 6 * 4096, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(buf.begin() + 6 * 4096, buf.end(), [](uint8_t b) { return b == 0xFF; }));
    ASSERT_TRUE(d.read(size - buf.size(), buf.data(), DWORD(buf.size()), &done, &error));
    // The buffer now holds sectors 2040 to 2047: the first three keep their ones, and the last
    // five, 2043 to 2047, are cleared.
    EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + 3 * 4096, [](uint8_t b) { return b == 0xFF; }));
    EXPECT_TRUE(std::all_of(buf.begin() + 3 * 4096, buf.end(), [](uint8_t b) { return b == 0; }));

    // Attributes: read-only refuses writes, offline all I/O; a read-only handle may not set them.
    SET_DISK_ATTRIBUTES attrs{};
    attrs.Version = sizeof attrs;
    attrs.Attributes = DISK_ATTRIBUTE_READ_ONLY;
    // The mask names the bits the call may change; Attributes gives their new values.
    attrs.AttributesMask = DISK_ATTRIBUTE_READ_ONLY;
    // Opened before the disk turns read-only, so its refusals come from the handle's access and
    // not from the disk's state.
    Device reader(drive(disk_number_), GENERIC_READ);
    EXPECT_EQ(ioctl(reader.get(), IOCTL_DISK_SET_DISK_ATTRIBUTES, &attrs, sizeof attrs, nullptr, 0).error,
              ERROR_ACCESS_DENIED);
    EXPECT_FALSE(reader.write(0, ones.data(), 4096, &done, &error));
    EXPECT_EQ(error, ERROR_ACCESS_DENIED);
    ASSERT_TRUE(ioctl(d.get(), IOCTL_DISK_SET_DISK_ATTRIBUTES, &attrs, sizeof attrs, nullptr, 0).ok);
    EXPECT_FALSE(d.write(0, ones.data(), 4096, &done, &error));
    EXPECT_EQ(error, ERROR_WRITE_PROTECT);
    EXPECT_TRUE(d.read(0, buf.data(), 4096, &done, &error));
    // With just the offline bit in the mask, the read-only attribute set before stays in place.
    // The new VD below must therefore be free of both.
    attrs.Attributes = attrs.AttributesMask = DISK_ATTRIBUTE_OFFLINE;
    ASSERT_TRUE(ioctl(d.get(), IOCTL_DISK_SET_DISK_ATTRIBUTES, &attrs, sizeof attrs, nullptr, 0).ok);
    EXPECT_FALSE(d.read(0, buf.data(), 4096, &done, &error));
    EXPECT_EQ(error, ERROR_NOT_READY);

    // A VD created again under the same name is a new disk, without the old attributes.
    ASSERT_EQ(call(fn(0x90F), Bytes(4, 0)).error, 0u);
    // The old handle outlives its VD and reports that the device is gone; it does not attach to
    // the new one.
    EXPECT_EQ(ioctl(d.get(), IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length).error,
              ERROR_DEVICE_NOT_CONNECTED);
    create_vd();
    ASSERT_EQ(call(fn(0x911), Bytes(8, 0)).error, 0u);
    // Needs a new handle, opened by the number create_vd() has just stored.
    Device again(drive(disk_number_), GENERIC_READ | GENERIC_WRITE);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again.write(0, ones.data(), 4096, &done, &error)) << error;
}

TEST_F(VdDiskQueries, TrimDeallocatesTheWholeVdThroughItsGroup) {
    Device d(drive(disk_number_), GENERIC_READ | GENERIC_WRITE);
    DEVICE_MANAGE_DATA_SET_ATTRIBUTES dsm{};
    // With no ranges attached, the structure is the whole request; the flag for the entire data
    // set stands in for them.
    dsm.Size = sizeof dsm;
    dsm.Action = DeviceDsmAction_Trim;
    dsm.Flags = DEVICE_DSM_FLAG_ENTIRE_DATA_SET_RANGE | DEVICE_DSM_FLAG_TRIM_NOT_FS_ALLOCATED;
    ASSERT_TRUE(ioctl(d.get(), IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES, &dsm, sizeof dsm, &dsm, sizeof dsm).ok);
    // Dataset Management commands reached the group's queues, one per transfer-limit piece
    // (128 KiB, 32 blocks) of the whole VD.
    size_t commands = 0;
    // The low byte of an NVMe command's first dword is its opcode, and 0x09 is Dataset Management.
    // Filtering on it leaves out other commands the responder has seen.
    for (const auto& sqe : gpu_->seen()) commands += (sqe.dw[0] & 0xFF) == 0x09;
    // 2048 / 32 = 64 commands.
    EXPECT_EQ(commands, kVdBlocks / 32);
    // The VD's NVMe identity has Dataset Management; a request for ranges is not modelled.
    dsm.Flags = DEVICE_DSM_FLAG_TRIM_NOT_FS_ALLOCATED;
    EXPECT_EQ(ioctl(d.get(), IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES, &dsm, sizeof dsm, &dsm, sizeof dsm).error,
              ERROR_INVALID_PARAMETER);
}

// The WWID forms of the machine description, each matched by its rule of the service.
struct WwidForm {
    // An empty string selects the default machine.
    const char* profile;
    std::string wwid;
    int rule;
};

class VdWwidForms : public VdDiskQueries, public ::testing::WithParamInterface<WwidForm> {
protected:
    // Replaces the base SetUp rather than extending it, since the profile has to be known before
    // the machine is created.
    void SetUp() override { start(GetParam().profile); }
};

TEST_P(VdWwidForms, DeviceIdsCarryTheEui64AndTheWwidOfTheForm) {
    Device d(interface_path_, GENERIC_READ | GENERIC_WRITE);
    ASSERT_TRUE(d.ok());
    std::vector<uint8_t> buf(1036);
    auto r = d.query_property(StorageDeviceIdProperty, buf);
    ASSERT_TRUE(r.ok) << r.error;
    const auto* ids = reinterpret_cast<const STORAGE_DEVICE_ID_DESCRIPTOR*>(buf.data());
    // The structure's own size: 12 bytes of header fields and a one-byte array, padded to 16.
    EXPECT_EQ(ids->Version, 16u);
    EXPECT_EQ(ids->Size, r.bytes);
    ASSERT_EQ(ids->NumberOfIdentifiers, 2u);
    const auto* eui = reinterpret_cast<const STORAGE_IDENTIFIER*>(ids->Identifiers);
    EXPECT_EQ(eui->CodeSet, StorageIdCodeSetBinary);
    EXPECT_EQ(eui->Type, StorageIdTypeEUI64);
    EXPECT_EQ(eui->Association, StorageIdAssocDevice);
    // Asserted, not just expected, because the comparison below reads eight bytes.
    ASSERT_EQ(eui->IdentifierSize, 8);
    EXPECT_TRUE(std::equal(kEui64, kEui64 + 8, eui->Identifier));
    // The name string must come second: wwid_of() lets a later identifier replace an earlier one,
    // so this order is what makes the name the WWID.
    const auto* name = reinterpret_cast<const STORAGE_IDENTIFIER*>(ids->Identifiers + eui->NextOffset);
    EXPECT_EQ(name->Type, StorageIdTypeScsiNameString);
    EXPECT_EQ(name->Association, StorageIdAssocDevice);
    // Both identifiers, counted from the 12-byte header, have to lie within the reported size.
    EXPECT_LE(12u + eui->NextOffset + name->NextOffset, ids->Size);

    const std::string wwid = wwid_of(buf);
    EXPECT_EQ(wwid, GetParam().wwid);
    // Ties the two helpers together: the WWID read from the descriptor must lead to the VD's NQN
    // by the rule meant for this form.
    EXPECT_EQ(matching_rule(wwid, kVdNqn), GetParam().rule);
}

INSTANTIATE_TEST_SUITE_P(Forms, VdWwidForms,
                         ::testing::Values(WwidForm{"", kVdNqn, 1},
                                           WwidForm{"vd-wwid-i", "i" + kVdNqn.substr(1), 2},
                                           WwidForm{"vd-wwid-prefix12", "LUMRAVD00000" + kVdNqn, 3}),
                         [](const ::testing::TestParamInfo<WwidForm>& info) {
                             // GoogleTest needs unique names within a suite, which holds as long
                             // as each form has its own rule number.
                             return "MatchRule" + std::to_string(info.param.rule);
                         });

TEST_F(VdDiskQueries, BoundControllersStoragePortAnswersLiveInTheOwner) {
    // The port is found by its PCI location, which has to be that of nvme0, as the NQN check below
    // confirms.
    const std::string port = storage_port_at("PCI bus 49, device 0, function 0");
    ASSERT_FALSE(port.empty());
    std::vector<uint8_t> buf;
    {
        Device d(port, GENERIC_READ | GENERIC_WRITE);
        ASSERT_TRUE(d.ok());
        ASSERT_TRUE(d.nvme_query(NVMeDataTypeIdentify, 1, 0, 4096, buf).ok);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data() + 48 + 768)), kCtrlNqn);
        // A health byte set on the miniport's controller shows, and so does I/O it served.
        mp_->controller(kCtrlNqn)->set_smart_byte(3, 42);
        ASSERT_TRUE(d.nvme_query(NVMeDataTypeLogPage, 2, 0, 512, buf).ok);
        // Byte 3 of the health log is the available spare. The value 42 differs from the
        // persistent model's 100, so this byte tells which of the two answered.
        EXPECT_EQ(buf[48 + 3], 42);
        // The write cache goes off on the live controller only.
        std::vector<uint8_t> off(76, 0);
        put<uint32_t>(off, 0, StorageAdapterProtocolSpecificProperty);
        put<uint32_t>(off, 8, ProtocolTypeNvme);
        put<uint32_t>(off, 12, NVMeDataTypeFeature);
        // The value word at offset 20 stays 0, which turns the write cache off.
        put<uint32_t>(off, 16, 6);
        put<uint32_t>(off, 24, 40);
        put<uint32_t>(off, 28, 4);
        ASSERT_TRUE(ioctl(d.get(), IOCTL_STORAGE_SET_PROPERTY, off.data(), 76, off.data(), 76).ok);
        ASSERT_TRUE(d.nvme_query(NVMeDataTypeFeature, 6, 0, 4, buf).ok);
        EXPECT_EQ(buf[48] & 1, 0);
        // A removed controller no longer answers its owner.
        mp_->controller(kCtrlNqn)->remove();
        // The open handle stays valid, but its query fails as an I/O error instead of falling back
        // to the persistent model.
        EXPECT_EQ(d.nvme_query(NVMeDataTypeIdentify, 1, 0, 4096, buf).error, ERROR_IO_DEVICE);
        mp_->controller(kCtrlNqn)->insert();
    }
    // Without an owner the persistent model answers again.
    gpu_->stop();
    // The responder has stopped before this reference goes, and the adapter closes last, which
    // ends the ownership.
    mp_.reset();
    adapter_->close();
    adapter_.reset();
    Device d(port, GENERIC_READ | GENERIC_WRITE);
    ASSERT_TRUE(d.nvme_query(NVMeDataTypeLogPage, 2, 0, 512, buf).ok);
    // The 42 was set on the live controller and did not reach the persistent state.
    EXPECT_EQ(buf[48 + 3], 100);
    ASSERT_TRUE(d.nvme_query(NVMeDataTypeFeature, 6, 0, 4, buf).ok);
    EXPECT_EQ(buf[48] & 1, 1) << "the description's write cache";
    ASSERT_TRUE(d.nvme_query(NVMeDataTypeIdentify, 1, 0, 4096, buf).ok);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data() + 48 + 768)), kCtrlNqn);
}

// A process that owns nothing lists and identifies the VD disk of the owner process.
class VdDiskFromAnotherProcess : public ::testing::Test {
protected:
    void SetUp() override { enter_fresh_machine("lumra-vd-queries-remote-", root_); }
    // The helper is stopped and waited for before the machine directory it works in is left. The
    // later stop in the owner's destructor then finds nothing to do.
    void TearDown() override {
        owner_.stop(0);
        leave_fresh_machine(root_);
    }
    std::string root_;
    VdOwnerProcess owner_;
};

TEST_F(VdDiskFromAnotherProcess, ListsAndIdentifiesItThroughTheOwner) {
    // Blocks until the helper prints its disk number, which it does after its responder has
    // started, so the VD can serve I/O from here on. A helper that exits early prints nothing,
    // which gives -1.
    const int number = owner_.start();
    ASSERT_GE(number, 0);
    // Found as the service finds its own disks: by the friendly name of a disk interface.
    HDEVINFO set = interface_set(GUID_DEVINTERFACE_DISK);
    std::string path;
    for (auto& p : enumerate_interfaces(set, GUID_DEVINTERFACE_DISK))
        if (string_property(set, p.devinfo, DEVPKEY_Device_FriendlyName).rfind("LUMRA", 0) == 0) path = p.path;
    // Freed before the assertion, which would otherwise return from the test with the list still
    // open.
    SetupDiDestroyDeviceInfoList(set);
    ASSERT_FALSE(path.empty());

    // Read access alone, which the attribute check near the end relies on.
    Device d(path, GENERIC_READ);
    ASSERT_TRUE(d.ok()) << d.error();
    std::vector<uint8_t> buf(1036);
    ASSERT_TRUE(d.query_property(StorageDeviceProperty, buf).ok);
    EXPECT_EQ(descriptor_string(buf, offsetof(STORAGE_DEVICE_DESCRIPTOR, ProductIdOffset)), "VIRTUAL DRIVE");
    ASSERT_TRUE(d.query_property(StorageDeviceIdProperty, buf).ok);
    // With no special profile the WWID is the plain NQN, the form of rule 1.
    EXPECT_EQ(wwid_of(buf), kVdNqn);
    ASSERT_TRUE(d.nvme_query(NVMeDataTypeIdentify, 1, 0, 4096, buf).ok);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data() + 48 + 768)), kVdNqn);
    EXPECT_EQ(d.nvme_query(NVMeDataTypeIdentify, 0, 2, 4096, buf).error, ERROR_INVALID_PARAMETER);
    STORAGE_DEVICE_NUMBER dn{};
    ASSERT_TRUE(ioctl(d.get(), IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &dn, sizeof dn).ok);
    EXPECT_EQ(int(dn.DeviceNumber), number);
    GET_LENGTH_INFORMATION length{};
    ASSERT_TRUE(ioctl(d.get(), IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length).ok);
    // The helper creates its VD with 4096 blocks, twice the fixture's count, so the length is 16
    // MiB.
    EXPECT_EQ(uint64_t(length.Length.QuadPart), 4096u * 4096);
    // The owner checks the access this process opened with.
    SET_DISK_ATTRIBUTES attrs{};
    attrs.Version = sizeof attrs;
    attrs.Attributes = attrs.AttributesMask = DISK_ATTRIBUTE_READ_ONLY;
    EXPECT_EQ(ioctl(d.get(), IOCTL_DISK_SET_DISK_ATTRIBUTES, &attrs, sizeof attrs, nullptr, 0).error,
              ERROR_ACCESS_DENIED);
    USHORT node = 99;
    EXPECT_TRUE(GetNumaNodeNumberFromHandle(d.get(), &node));
    EXPECT_EQ(node, 0);
}

}  // namespace
}  // namespace lumra::sim::testing
