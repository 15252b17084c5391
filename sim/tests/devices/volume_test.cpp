/*
 * Checks the simulator's Win32 volume calls: listing volume names, matching them to drive letters,
 * asking which disks a volume lies on, and locking, dismounting and unlocking it. A helper
 * collects the names; with the trailing backslash removed they become paths for Device, and ioctl
 * sends the control codes through that handle. One test swaps in an edited machine description
 * through an environment variable, which has to be set before its first volume call. The last test
 * asks for the NUMA node of physical drives instead.
 */
#include <fstream>

#include "lumrasim/devices.h"
#include "lumrasim/trace.h"
#include "../support/sim_root.h"
#include "win_helpers.h"

namespace lumra::sim {
namespace {

using namespace testing;

using Volumes = FreshSimRoot;

std::vector<std::string> all_volumes() {
    std::vector<std::string> out;
    WCHAR name[512];
    HANDLE h = FindFirstVolumeW(name, 512);
    if (h == INVALID_HANDLE_VALUE) return out;
    // The find call has already filled in the first name, so it is stored before the search moves
    // on.
    do out.push_back(n(name));
    while (FindNextVolumeW(h, name, 512));
    // Read before FindVolumeClose, which could overwrite it; this code tells a finished list from
    // a search that broke off.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindVolumeClose(h));
    return out;
}

TEST_F(Volumes, EnumerationAndMountPointsNameTheBootVolume) {
    auto names = all_volumes();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "\\\\?\\Volume{3f2504e0-4f89-11d3-9a0c-0305e82c3301}\\");
    // Bit 0 stands for A:, so 0x4 is bit 2 and C: is the sole drive letter.
    EXPECT_EQ(GetLogicalDrives(), 0x4u);

    WCHAR buf[64];
    ASSERT_TRUE(GetVolumePathNameW(u"C:\\Windows", buf, 64));
    EXPECT_EQ(n(buf), "C:\\");
    // A volume name has 49 characters: 4 of prefix, 6 for "Volume", 38 for the braced GUID and 1
    // backslash. With the terminator it just fits into 50.
    ASSERT_TRUE(GetVolumeNameForVolumeMountPointW(u"C:\\", buf, 50));
    EXPECT_EQ(n(buf), names[0]);
    EXPECT_FALSE(GetVolumeNameForVolumeMountPointW(u"C:\\", buf, 10));
    EXPECT_FALSE(GetVolumeNameForVolumeMountPointW(u"Q:\\", buf, 50));

    WCHAR small[8];
    EXPECT_EQ(FindFirstVolumeW(small, 8), INVALID_HANDLE_VALUE);
}

TEST_F(Volumes, BootVolumeLeadsToTheBootDisk) {
    std::string name = all_volumes().at(0);
    name.pop_back();  // the trailing backslash would open the root folder
    Device volume(name, GENERIC_READ);
    ASSERT_TRUE(volume.ok()) << volume.error();
    std::vector<uint8_t> buf(1024);
    auto r = ioctl(volume.get(), IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, buf.data(), 1024);
    ASSERT_TRUE(r.ok) << r.error;
    const auto* extents = reinterpret_cast<const VOLUME_DISK_EXTENTS*>(buf.data());
    ASSERT_EQ(extents->NumberOfDiskExtents, 1u);
    EXPECT_EQ(extents->Extents[0].DiskNumber, 0u);
    EXPECT_EQ(extents->Extents[0].StartingOffset.QuadPart, 1048576);
    const int64_t length = extents->Extents[0].ExtentLength.QuadPart;
    // The extent starts 1 MiB into the disk and ends at 64 GiB: 68719476736 - 1048576 =
    // 68718428160 bytes.
    EXPECT_EQ(length, (int64_t{64} << 30) - 1048576);

    // The boot disk's WWID is read through the volume handle.
    ASSERT_TRUE(volume.query_property(StorageDeviceIdProperty, buf).ok);
    // Three 32-bit header fields, 12 bytes, come before the first identifier.
    const auto* id = reinterpret_cast<const STORAGE_IDENTIFIER*>(buf.data() + 12);
    EXPECT_EQ(id->Type, StorageIdTypeFCPHName);
    EXPECT_EQ(id->Identifier[7], 0xB0);
    GET_LENGTH_INFORMATION len{};
    ASSERT_TRUE(ioctl(volume.get(), IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &len, sizeof len).ok);
    EXPECT_EQ(len.Length.QuadPart, length);

    Device by_letter("\\\\.\\C:", GENERIC_READ);
    ASSERT_TRUE(by_letter.ok());
    const size_t locks_traced = trace::count("volume.locks");
    EXPECT_TRUE(ioctl(by_letter.get(), FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0).ok);
    EXPECT_TRUE(ioctl(by_letter.get(), FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0).ok);
    EXPECT_TRUE(ioctl(by_letter.get(), FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0).ok);
    EXPECT_EQ(trace::count("volume.locks"), locks_traced + 1);
    // Unlike the trace, which is compared with a count taken beforehand, these counts are
    // absolute, so the volume must start the test without locks or dismounts.
    const auto counts = storage_device_state()["volumes"]["3f2504e0-4f89-11d3-9a0c-0305e82c3301"];
    EXPECT_EQ(counts.value("locks", 0), 1);
    EXPECT_EQ(counts.value("unlocks", 0), 1);
    EXPECT_EQ(counts.value("dismounts", 0), 1);
    // The count with its padding takes 8 bytes and an extent 24, so 16 bytes cannot hold even one.
    EXPECT_EQ(ioctl(by_letter.get(), IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, buf.data(), 16).error,
              ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(Volumes, SpannedAndBusyVolumesOfADescription) {
    nlohmann::json d = default_machine_json();
    d["windows"]["volumes"][1]["extents"].push_back({{"disk", "sas0"}, {"offset", 1048576}, {"length", 4096 * 256}});
    d["windows"]["volumes"][1]["busy"] = true;
    const std::string file = root_ + ".machine.json";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the enumeration.
    std::ofstream(file) << d.dump();
    ::setenv("LUMRA_SIM_MACHINE", file.c_str(), 1);
    auto names = all_volumes();
    ::unsetenv("LUMRA_SIM_MACHINE");
    std::filesystem::remove(file);
    ASSERT_EQ(names.size(), 2u);
    std::string name = names[1];
    name.pop_back();
    Device volume(name, GENERIC_READ);
    ASSERT_TRUE(volume.ok());
    std::vector<uint8_t> buf(1024);
    ASSERT_TRUE(ioctl(volume.get(), IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, buf.data(), 1024).ok);
    const auto* extents = reinterpret_cast<const VOLUME_DISK_EXTENTS*>(buf.data());
    ASSERT_EQ(extents->NumberOfDiskExtents, 2u);
    EXPECT_EQ(extents->Extents[0].DiskNumber, 8u);
    EXPECT_EQ(extents->Extents[1].DiskNumber, 7u);
    // Room for one extent only: the count and the first, with "more data".
    auto r = ioctl(volume.get(), IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, buf.data(), 32);
    EXPECT_EQ(r.error, ERROR_MORE_DATA);
    // The refusal has to hold on repeated tries, and the dismount below must succeed without a
    // lock.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ioctl(volume.get(), FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0).error, ERROR_ACCESS_DENIED);
    EXPECT_TRUE(ioctl(volume.get(), FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0).ok);
}

TEST_F(Volumes, NumaNodeComesFromTheControllerOfTheDisk) {
    struct Case {
        int disk;
        USHORT node;
    };
    for (const Case& c : {Case{1, 0}, Case{6, 1}, Case{7, 0}}) {
        Device d("\\\\.\\PHYSICALDRIVE" + std::to_string(c.disk), GENERIC_READ);
        // No case expects 99, so a call that succeeds without writing the node is caught.
        USHORT node = 99;
        ASSERT_TRUE(GetNumaNodeNumberFromHandle(d.get(), &node));
        EXPECT_EQ(node, c.node) << c.disk;
    }
    USHORT node = 0;
    EXPECT_FALSE(GetNumaNodeNumberFromHandle(reinterpret_cast<HANDLE>(0x4444), &node));
}

}  // namespace
}  // namespace lumra::sim
