/*
 * Builds a simulated machine in an empty state directory and checks what is then on disk, who
 * built it and which settings went into it. The cases turn on the result of
 * ensure_machine_state(), which is true for the caller that built the machine and false for one
 * that found it built. Two cases start further processes, which run the ChildProcess test at the
 * end and report back through their exit status. The machine is cached within a process, so a case
 * that wants the state directory read again has to reset that cache first.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "../devices/child_process.h"
#include "../support/sim_root.h"

namespace lumra::sim {
namespace {

namespace fs = std::filesystem;
using testing::FreshSimRoot;
using testing::run_child;
using testing::spawn_child;

using FirstStart = FreshSimRoot;

// The space the file system has really given the file, which for a sparse image is far below its
// length. st_blocks counts units of 512 bytes whatever the block size of the file system. A failed
// stat gives the largest value instead of 0, which would look like a perfectly sparse file.
uint64_t allocated_bytes(const std::string& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return ~uint64_t{0};
    return uint64_t(st.st_blocks) * 512;
}

TEST_F(FirstStart, BuildsTheDefaultMachineOnce) {
    EXPECT_TRUE(ensure_machine_state());
    EXPECT_FALSE(ensure_machine_state());

    EXPECT_TRUE(fs::exists(path("machine.json")));
    EXPECT_TRUE(fs::exists(path("devtree.json")));
    uint64_t allocated = 0;
    for (int n = 0; n < 6; ++n) {
        const std::string img = path("disks/nvme" + std::to_string(n) + "n1.img");
        ASSERT_TRUE(fs::exists(img)) << img;
        // 320 MiB, or 655360 blocks of 512 bytes. This is the length of the file; what it occupies
        // is summed separately.
        EXPECT_EQ(fs::file_size(img), 335544320u);
        allocated += allocated_bytes(img);
    }
    for (const char* name : {"boot", "sas0", "sas1"}) {
        const std::string img = path(std::string("disks/") + name + ".img");
        ASSERT_TRUE(fs::exists(img)) << img;
        allocated += allocated_bytes(img);
    }
    EXPECT_EQ(fs::file_size(path("disks/boot.img")), uint64_t{64} << 30);
    // The six NVMe images alone are 1920 MiB long and the boot disk is 64 GiB, yet the nine images
    // together may occupy less than 1 MiB.
    EXPECT_LT(allocated, uint64_t{1} << 20) << "disk images must be sparse";

    for (const char* p : {"fs/C/Windows/INF/stornvme.inf", "fs/C/Windows/INF/oem12.inf", "fs/C/Windows/INF/oem13.inf",
                          "fs/C/Windows/System32/newdev.dll", "fs/C/Program Files/Vantorix/bin/lumra_server.exe",
                          "fs/C/Program Files/Vantorix/bin/lumractl.exe"})
        EXPECT_TRUE(fs::is_regular_file(path(p))) << p;
    for (const char* p : {"fs/C/Program Files/Vantorix/conf", "fs/C/Program Files/Vantorix/logs",
                          "fs/C/Program Files/Vantorix/led_conf"})
        EXPECT_TRUE(fs::is_directory(path(p))) << p;
    EXPECT_TRUE(fs::is_empty(path("fs/C/Program Files/Vantorix/conf")));
    // The event catalogue ships with the programs, as the installer lays it down.
    EXPECT_TRUE(fs::is_regular_file(path("fs/C/Program Files/Vantorix/l10n/en-us.json")));
}

TEST_F(FirstStart, SecondProcessSeesTheSameMachineWithoutRebuilding) {
    ASSERT_TRUE(ensure_machine_state());
    // The return value in the child shows that it did not build; the unchanged time shows that it
    // did not rewrite the file either.
    const auto stamp = fs::last_write_time(path("machine.json"));
    EXPECT_TRUE(run_child("expect-built"));
    EXPECT_EQ(fs::last_write_time(path("machine.json")), stamp);
}

TEST_F(FirstStart, ConcurrentFirstStartsBuildOneMachine) {
    std::vector<pid_t> children;
    // The four are started before the first wait, so that their first starts can overlap.
    for (int i = 0; i < 4; ++i) children.push_back(spawn_child("first-start"));
    int builders = 0;
    for (pid_t c : children) {
        // A failed spawn must stop the case here: waitpid() with -1 would wait for whichever child
        // ends first.
        ASSERT_GT(c, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(c, &status, 0), c);
        ASSERT_TRUE(WIFEXITED(status));
        // A child exits with 10 if it built the machine and with 20 if it found one, so the sum is
        // the number of builders.
        builders += WEXITSTATUS(status) == 10 ? 1 : 0;
    }
    EXPECT_EQ(builders, 1);
    EXPECT_EQ(current_machine().nvme.size(), 6u);
}

// The other process of the cross-process cases (see child_process.h).
TEST(ChildProcess, ActsWhenAsked) {
    // In an ordinary run the variable is unset and the test is skipped. "expect-built" reports
    // through the test's own result, while "first-start" leaves by _exit() with a code of its own,
    // past the framework's exit status.
    const char* action = std::getenv("LUMRA_TEST_CHILD");
    if (!action) GTEST_SKIP() << "runs only as the child of a cross-process case";
    if (std::string(action) == "expect-built") {
        EXPECT_FALSE(ensure_machine_state());
        EXPECT_EQ(current_machine().nvme.size(), 6u);
        EXPECT_TRUE(find_devnode_by_model("nvme0n1").has_value());
    } else if (std::string(action) == "first-start") {
        ::_exit(ensure_machine_state() ? 10 : 20);
    } else {
        FAIL() << "unknown child action " << action;
    }
}

TEST_F(FirstStart, ProfilesAndDescriptionFileApplyOnlyAtCreation) {
    ::setenv("LUMRA_SIM_PROFILE", "no-miniport, hags-off", 1);
    ASSERT_TRUE(ensure_machine_state());
    // One check for each profile in the list: the adapter is gone through the first, the registry
    // value through the second, which follows a comma and a blank.
    EXPECT_FALSE(current_machine().adapter.present);
    EXPECT_TRUE(current_machine().windows.registry.empty());
    EXPECT_FALSE(find_devnode_by_model("adapter").has_value());

    // Later processes keep the machine of the state directory whatever their environment says.
    ::setenv("LUMRA_SIM_PROFILE", "", 1);
    // Without this the next line would be answered from memory and say nothing about the state
    // directory.
    reset_machine_cache();
    EXPECT_FALSE(current_machine().adapter.present);
}

TEST_F(FirstStart, DescriptionFromFileReplacesTheDefault) {
    nlohmann::json d = default_machine_json();
    d["nvme"] = nlohmann::json::array({d["nvme"][0]});  // only nvme0 remains
    d["disks"] = nlohmann::json::array({d["disks"][0]});
    // The volume list is cut along with the disks, because a description with a volume on an
    // unknown disk is refused.
    d["windows"]["volumes"].erase(1);
    // Beside the state directory, not in it, and named after it: for a root /tmp/abc this is
    // /tmp/abc-machine.json.
    const std::string file = root_ + "/../" + fs::path(root_).filename().string() + "-machine.json";
    // The unnamed stream is destroyed at the end of this statement, so the file is written out and
    // closed before it is read.
    std::ofstream(file) << d.dump();
    ::setenv("LUMRA_SIM_MACHINE", file.c_str(), 1);
    ASSERT_TRUE(ensure_machine_state());
    ::unsetenv("LUMRA_SIM_MACHINE");
    fs::remove(file);
    EXPECT_EQ(current_machine().nvme.size(), 1u);
    EXPECT_FALSE(fs::exists(path("disks/nvme1n1.img")));
    EXPECT_FALSE(find_devnode_by_model("sas0").has_value());
}

TEST_F(FirstStart, RefusedDescriptionLeavesNoMachine) {
    ::setenv("LUMRA_SIM_PROFILE", "no-such-profile", 1);
    EXPECT_THROW(ensure_machine_state(), MachineError);
    // A machine.json left behind by the failed start could pass for a finished machine at the next
    // one.
    EXPECT_FALSE(fs::exists(path("machine.json")));
}

}  // namespace
}  // namespace lumra::sim
