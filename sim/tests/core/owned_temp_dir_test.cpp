// Temporary directories of test processes: one whose owner was killed goes at the next sweep,
// one whose owner lives (in another process or this one) stays, and the sweep touches nothing
// but non-empty directories of its own prefix.
#include "lumrasim/owned_temp_dir.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "lumrasim/testing.h"

namespace lumra::sim {
namespace {

namespace fs = std::filesystem;

// A prefix of this test process alone: test processes of other runs sweep at the same time.
std::string own_prefix(const std::string& what) {
    return "lumra-owned-test-" + what + "-" + std::to_string(::getpid()) + "-";
}

std::string make_dir(const std::string& prefix) {
    std::string name = fs::temp_directory_path().string() + "/" + prefix + "XXXXXX";
    EXPECT_NE(::mkdtemp(name.data()), nullptr) << name;
    return name;
}

void put_file(const std::string& dir) { std::ofstream(dir + "/state") << "x"; }

TEST(OwnedTempDir, ADirectoryGoesOnceTheProcessThatHeldItIsKilled) {
    const std::string prefix = own_prefix("killed");
    const std::string dir = make_dir(prefix);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The child holds the directory as its owner would, with system calls alone (this process
    // has threads), then waits to be killed.
    const pid_t owner = ::fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(ok, 'y');
    put_file(dir);

    EXPECT_EQ(remove_abandoned_temp_dirs(prefix), 0);
    EXPECT_TRUE(fs::exists(dir + "/state")) << "its owner lives";

    ASSERT_EQ(::kill(owner, SIGKILL), 0);
    ASSERT_EQ(::waitpid(owner, nullptr, 0), owner);
    EXPECT_EQ(remove_abandoned_temp_dirs(prefix), 1);
    EXPECT_FALSE(fs::exists(dir)) << "its owner was killed";
}

TEST(OwnedTempDir, ADirectoryOfThisProcessStaysUntilItIsDestroyed) {
    const std::string prefix = own_prefix("held");
    std::string path;
    {
        OwnedTempDir dir(prefix);
        path = dir.path();
        ASSERT_FALSE(path.empty());
        EXPECT_EQ(fs::path(path).parent_path(), fs::temp_directory_path());
        EXPECT_EQ(fs::path(path).filename().string().rfind(prefix, 0), 0u) << path;
        put_file(path);
        EXPECT_EQ(remove_abandoned_temp_dirs(prefix), 0);
        EXPECT_TRUE(fs::exists(path + "/state"));
    }
    EXPECT_FALSE(fs::exists(path));
}

TEST(OwnedTempDir, TheSweepLeavesEmptyDirectoriesOtherNamesAndLinks) {
    const std::string prefix = own_prefix("names");
    // Free and empty: may be one whose maker has not taken it yet.
    const std::string empty = make_dir(prefix);
    // Free and not empty, but not a name the prefix makes (a seventh character).
    const std::string longer = make_dir(prefix + "x");
    put_file(longer);
    const std::string other = fs::path(longer).parent_path().string() + "/" + prefix +
                              fs::path(longer).filename().string().substr(prefix.size() + 1);
    fs::rename(longer, other + "7");
    // A link with a name of the prefix to a directory that is free and not empty.
    const std::string target = make_dir(own_prefix("target"));
    put_file(target);
    const std::string link = fs::temp_directory_path().string() + "/" + prefix + "Link00";
    fs::create_directory_symlink(target, link);

    EXPECT_EQ(remove_abandoned_temp_dirs(prefix), 0);
    EXPECT_TRUE(fs::exists(empty));
    EXPECT_TRUE(fs::exists(other + "7/state"));
    EXPECT_TRUE(fs::exists(target + "/state"));
    EXPECT_TRUE(fs::is_symlink(link));

    fs::remove(link);
    fs::remove_all(target);
    fs::remove_all(other + "7");
    fs::remove(empty);
}

TEST(OwnedTempDir, ATestHostsStateDirectoryIsHeldWhileItLives) {
    std::string root;
    {
        TempHost host;
        root = host.root();
        EXPECT_EQ(fs::path(root).filename().string().rfind("lumra-sim-host-", 0), 0u) << root;
        ASSERT_FALSE(fs::is_empty(root)) << "the host's runtime is in it";
        remove_abandoned_temp_dirs("lumra-sim-host-");
        EXPECT_TRUE(fs::exists(root)) << "a live host's directory is never swept";
    }
    EXPECT_FALSE(fs::exists(root));
}

}  // namespace
}  // namespace lumra::sim
