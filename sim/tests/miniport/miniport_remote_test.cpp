// Raw I/O on a VD disk from a process that does not own the miniport.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "lumrasim/device_object.h"
#include "lumrasim/devtree.h"
#include "lumrasim/machine.h"
#include "lumrasim/state.h"
#include "lumrasim/miniport_device.h"
#include "lumrasim/runtime.h"
#include "fresh_machine.h"
#include "miniport_fixture.h"

extern char** environ;

namespace lumra::sim::testing {
namespace {

class RemoteVdTest : public ::testing::Test {
protected:
    void SetUp() override {
        enter_fresh_machine("/tmp/lumra-mpremote-XXXXXX", root_);
        if (HasFatalFailure()) return;
    }
    void TearDown() override {
        stop_owner(SIGKILL);
        leave_fresh_machine(root_);
    }

    // Starts the owner process; returns the VD's disk number it reports.
    int start_owner() {
        int in[2], out[2];
        if (pipe(in) || pipe(out)) return -1;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        char* argv[] = {const_cast<char*>(VD_OWNER_HELPER), nullptr};
        const int rc = posix_spawn(&owner_, VD_OWNER_HELPER, &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        owner_stdin_ = in[1];
        if (rc != 0) return -1;
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        return line.empty() ? -1 : std::atoi(line.c_str());
    }
    void stop_owner(int sig) {
        if (owner_ <= 0) return;
        if (owner_stdin_ >= 0) ::close(owner_stdin_);
        owner_stdin_ = -1;
        if (sig) ::kill(owner_, sig);
        int status;
        ::waitpid(owner_, &status, 0);
        owner_ = 0;
    }

    std::string root_;
    pid_t owner_ = 0;
    int owner_stdin_ = -1;
};

TEST_F(RemoteVdTest, WritesAndReadsGoThroughTheOwnerUntilItDies) {
    const int disk = start_owner();
    ASSERT_GE(disk, 0);

    // While another process owns the miniport, its adapter cannot be opened here.
    DeviceOpenRequest adapter;
    adapter.path = u"\\\\?\\root#scsiadapter#0000#{2accfe60-c130-11d2-b082-00a0c91efb8b}";
    std::shared_ptr<DeviceObject> refused;
    EXPECT_EQ(open_device(adapter, refused), 5u);

    DeviceOpenRequest r;
    const std::string path = "\\\\.\\PHYSICALDRIVE" + std::to_string(disk);
    r.path.assign(path.begin(), path.end());
    r.desired_access = 0xC0000000;  // GENERIC_READ | GENERIC_WRITE: the owner checks it
    std::shared_ptr<DeviceObject> handle;
    ASSERT_EQ(open_device(r, handle), 0u);
    EXPECT_EQ(handle->size_bytes(), 4096u * 4096);

    // More than one message's worth, so the transfer is chunked.
    Bytes pattern((1 << 20) + 8192);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = uint8_t(i * 31 + i / 4096);
    uint32_t done = 0;
    ASSERT_EQ(handle->write(8192, pattern.data(), uint32_t(pattern.size()), &done), 0u);
    EXPECT_EQ(done, pattern.size());
    Bytes back(pattern.size());
    ASSERT_EQ(handle->read(8192, back.data(), uint32_t(back.size()), &done), 0u);
    EXPECT_EQ(back, pattern);
    // Errors come back as the owner saw them.
    EXPECT_EQ(handle->write(100, pattern.data(), 4096, &done), 87u);
    uint8_t num[12];
    uint32_t n = 0;
    ASSERT_EQ(handle->ioctl(0x2D1080, nullptr, 0, num, 12, &n), 0u);
    EXPECT_EQ(n, 12u);

    stop_owner(SIGKILL);
    EXPECT_EQ(handle->read(0, back.data(), 4096, &done), 1167u);
    EXPECT_EQ(handle->flush(), 1167u);
    // The VD devnode went with its owner.
    EXPECT_FALSE(find_disk_by_number(disk) && find_disk_by_number(disk)->kind == DevnodeKind::vd_disk);
}

}  // namespace
}  // namespace lumra::sim::testing
