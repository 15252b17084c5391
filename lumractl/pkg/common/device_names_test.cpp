/*
 * Runs the device name lookups against a simulated host. Each test creates its ClientEnv first,
 * then lays down the links, files or program output that the lookup reads. The tests never create
 * the link targets, and the expected names are the last components of the link text.
 */
#include "pkg/common/device_names.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <lumrasim/process.h>

#include "testing/client_env.h"

namespace lumractl::common {
namespace {
namespace fs = std::filesystem;

// A link of the simulated host's file namespace, made as a fixture under its C:\.
void make_link(const testing::ClientEnv& env, const std::string& path, const std::string& target) {
    // Only the parent directory goes through host_path; the link's own name is appended as given,
    // and the target is stored unresolved.
    fs::path p(path);
    fs::path host = fs::path(env.host_path(p.parent_path().generic_string())) / p.filename();
    fs::create_directories(host.parent_path());
    fs::create_symlink(target, host);
}

TEST(DeviceNames, FstabEntriesResolveToTheLinkedDevice) {
    testing::ClientEnv env;
    make_link(env, "/dev/disk/by-uuid/1234-abcd", "../../nvme0n1");
    std::string name;
    ASSERT_FALSE(GetFSTABDevName("UUID=1234-abcd", &name));
    EXPECT_EQ(name, "nvme0n1");

    fs::create_directories(env.host_path("/dev"));
    std::ofstream(env.host_path("/dev/sdb")).close();
    Error err = GetFSTABDevName("/dev/sdb", &name);
    ASSERT_FALSE(err) << err.message() << " " << env.host_path("/dev/sdb");
    EXPECT_EQ(name, "sdb");

    // name still holds "sdb" from the step before, so only the returned error counts here.
    EXPECT_TRUE(GetFSTABDevName("UUID=missing", &name));
}

TEST(DeviceNames, StripeCacheBackEndFromTheDeviceTable) {
    testing::ClientEnv env;
    // dmsetup is not a program of this machine: the name stands.
    EXPECT_EQ(GetStripecacheBackendDev("dm-3"), "dm-3");

    make_link(env, "/sys/dev/block/259:1", "../../devices/pci0000:00/nvme/nvme1n1");
    lumra::sim::process::add_script(
        {R"re(.*dmsetup"? table /dev/dm-3)re", "0 1024 stripecache 7 259:1 8\n", "", 0, 0});
    EXPECT_EQ(GetStripecacheBackendDev("dm-3"), "nvme1n1");
    // The link for 259:1 still exists, but this table line says linear, so the name has to stay
    // dm-4.
    lumra::sim::process::add_script(
        {R"re(.*dmsetup"? table /dev/dm-4)re", "0 1024 linear 259:1 8\n", "", 0, 0});
    EXPECT_EQ(GetStripecacheBackendDev("dm-4"), "dm-4");
    lumra::sim::process::clear_scripts();
}

}  // namespace
}  // namespace lumractl::common
