// update mount_dependency against the simulated host's file namespace: the file-system table,
// the devices it names and the systemd drop-in folders all live under the machine's C:\.
#include <filesystem>
#include <fstream>
#include <sstream>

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

// Repeats the command's text on purpose as a separate copy, so a change to the drop-in over there
// makes these tests fail.
constexpr const char* kDropIn = "[Unit]\nBindsTo=lumra.service\nAfter=lumra.service\n";

std::string host(const std::string& path) { return winsys::native_path(path); }

void write(const std::string& path, const std::string& text) {
    // An output stream creates the file but not its folders, so the parents have to exist first.
    fs::create_directories(fs::path(host(path)).parent_path());
    std::ofstream(host(path), std::ios::binary | std::ios::trunc) << text;
}

// A missing file reads as an empty string; use exists to tell it from an empty file.
std::string read(const std::string& path) {
    std::ifstream in(host(path), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string& path) { return fs::exists(host(path)); }

// A table that cannot be opened gives exit code 2, and a stray argument gives 3. The table is
// still missing in the second run, which shows that the arguments are checked before it is read.
TEST(UpdateMountDependency, WithoutAFileSystemTableNothingIsWritten) {
    testing::ClientAndService c;
    testing::RunResult r = c.run({"update", "mount_dependency"});
    EXPECT_EQ(r.code, 2);
    EXPECT_THAT(r.err, HasSubstr("Update mount dependency failed: open /etc/fstab: "));
    // The command creates unit folders only after the table was read, so not even the parent
    // folder may exist here.
    EXPECT_FALSE(exists("/etc/systemd"));
    r = c.run({"up", "mount_dependency", "x"});
    EXPECT_EQ(r.code, 3);
    EXPECT_THAT(r.err, HasSubstr("Update mount dependency failed: Requires no argument\n"));
}

TEST(UpdateMountDependency, MountsOnVirtualDrivesGetDropInsAndStaleOnesGo) {
    testing::ClientAndService c;
    // The entries cover a virtual drive named directly, one reached by UUID, an ordinary disk and
    // a device that does not exist. Only the first two may get a drop-in.
    write("/etc/fstab",
          "# comment\n/dev/luvd0 /data/vol1 ext4 defaults 0 0\n"
          "UUID=abc /data-x xfs defaults 0 0\n/dev/sda1 / ext4 defaults 0 1\n"
          "/dev/gone /mnt/gone ext4 defaults 0 0\n");
    write("/dev/luvd0", "");
    write("/dev/sda1", "");
    fs::create_directories(host("/dev/disk/by-uuid"));
    // The link leads to /dev/luvd1, for which no file is created: the name it points to is enough
    // for the command.
    fs::create_symlink("../../luvd1", host("/dev/disk/by-uuid") + "/abc");
    // This file has exactly our text and its mount is not in the table, so it must go. The next
    // one differs by a single extra newline, so it counts as someone else's and must stay.
    write("/etc/systemd/system/mnt-old.mount.d/override.conf", kDropIn);
    write("/etc/systemd/system/srv-keep.mount.d/override.conf", std::string(kDropIn) + "\n");
    // Lets the simulated host answer the reload with success; the last part of this test takes the
    // script away again.
    lumra::sim::process::add_script({".*systemctl\"? daemon-reload", "", "", 0, 0});

    testing::RunResult r = c.run({"update", "mount_dependency"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err,
              "Update mount dependency successfully.\n"
              "Update mount dependency Added mount point: /data/vol1 successfully.\n"
              "Update mount dependency Added mount point: /data-x successfully.\n"
              "Update mount dependency Removed mount point: /mnt/old successfully.\n");
    EXPECT_EQ(read("/etc/systemd/system/data-vol1.mount.d/override.conf"), kDropIn);
    EXPECT_EQ(read("/etc/systemd/system/data-x.mount.d/override.conf"), kDropIn);
    // The folder is checked and not just the file, since an emptied folder is to be removed too.
    EXPECT_FALSE(exists("/etc/systemd/system/mnt-old.mount.d"));
    EXPECT_EQ(read("/etc/systemd/system/srv-keep.mount.d/override.conf"),
              std::string(kDropIn) + "\n");

    // A mount point with "-" reads back as another one: removed and written again each run.
    r = c.run({"update", "mount_dependency", "--format", "json"});
    EXPECT_EQ(r.code, 0) << r.err;
    // With exceptions turned off, output that is not JSON gives a discarded value in place of a
    // throw.
    nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_EQ(j["Result"]["DependedMountPoints"], nlohmann::json({"/data/vol1", "/data-x"}));
    EXPECT_EQ(j["Result"]["RemovedDependencies"], nlohmann::json({"/data/x"}));
    EXPECT_EQ(read("/etc/systemd/system/data-x.mount.d/override.conf"), kDropIn);

    // systemctl's failure is the command's.
    lumra::sim::process::clear_scripts();
    // Without a script for systemctl the reload fails, and the command ends with 2 although its
    // table and devices are as before.
    r = c.run({"update", "mount_dependency"});
    EXPECT_EQ(r.code, 2);
    EXPECT_THAT(r.err, HasSubstr("Update mount dependency failed: "));
}

}  // namespace
}  // namespace lumractl
