// Raw I/O on a VD disk from a process that does not own the miniport.
#include <signal.h>
#include <stdlib.h>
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
#include "vd_owner_process.h"

namespace lumra::sim::testing {
namespace {

class RemoteVdTest : public ::testing::Test {
protected:
    void SetUp() override {
        enter_fresh_machine("lumra-mp-remote-", root_);
        if (HasFatalFailure()) return;
    }
    void TearDown() override {
        owner_.stop(SIGKILL);
        leave_fresh_machine(root_);
    }

    std::string root_;
    VdOwnerProcess owner_;
};

TEST_F(RemoteVdTest, WritesAndReadsGoThroughTheOwnerUntilItDies) {
    const int disk = owner_.start();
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

    owner_.stop(SIGKILL);
    EXPECT_EQ(handle->read(0, back.data(), 4096, &done), 1167u);
    EXPECT_EQ(handle->flush(), 1167u);
    // The VD devnode went with its owner.
    EXPECT_FALSE(find_disk_by_number(disk) && find_disk_by_number(disk)->kind == DevnodeKind::vd_disk);
}

}  // namespace
}  // namespace lumra::sim::testing
