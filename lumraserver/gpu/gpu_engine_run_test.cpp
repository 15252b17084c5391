// The run loop with the engine's own kernels: drives and a drive group prepared as the GPU
// thread prepares them, the device tables uploaded by gpu_init_resources, and gpu_run_kernels
// on a thread of its own serving a VD's disk, stopped by a kick and launched again.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "lumraserver/gpu/device/vd_engine_host.h"
#include "lumraserver/gpu/gpu_resources.h"
#include "lumraserver/gpu/gpu_run.h"
#include "lumraserver/gpu/print_ring.h"

namespace lumra::vd_engine {
namespace {

class EngineRunLoop : public ::testing::Test, public VdEngineHost {
  protected:
    void TearDown() override {
        if (thread_.joinable()) {
            kick();
            thread_.join();
        }
        gpu_free_resources();
    }

    // Members, group and queues as one GPU-thread cycle prepares them for a new group.
    void prepare(uint16_t mode, uint32_t n, uint64_t total) {
        open_device();
        if (HasFatalFailure()) return;
        ASSERT_EQ(gpu_init_resources(*dma_), 0) << host_.log.text();
        make_group(mode, n, total, 0);
        if (HasFatalFailure()) return;
        QueuePairChanges changes;
        uint32_t nrq = 65;
        reset_members(0, changes, nrq);
        if (HasFatalFailure()) return;
        nrq_ = int(nrq);
        ipc_take_requested_version(ipc_);
        changed_ = changes.take();
        cpu_nr_ = std::min(lumra_os_get_cpu_nr(host_.kernel), 128);
        ASSERT_GE(cpu_nr_, 1);
    }

    // One run on the "GPU thread"; returns once the run acknowledged.
    void run() {
        uint64_t seen;
        {
            std::lock_guard lock(lock_);
            seen = ack_.count();
        }
        thread_ = std::thread([this] {
            std::unique_lock lock(lock_);
            GpuRunArgs a;
            a.gpu = gpu_;
            a.dma = dma_;
            a.gpu_lock = &lock;
            a.wake = &wake_;
            a.ack = &ack_;
            a.ipc = dma_->ipc_page();
            a.cpu_nr = cpu_nr_;
            a.nrq = nrq_;
            a.changed_qps = &changed_;
            end_ = gpu_run_kernels(a);
        });
        std::unique_lock lock(lock_);
        ack_.wait(lock, seen);
    }
    void kick() {
        std::lock_guard lock(lock_);
        ipc_raise_requested_version(ipc_);
        wake_.notify_all();
    }
    GpuRunEnd stop() {
        kick();
        thread_.join();
        return end_;
    }
    // The kicker's part after the acknowledgement: groups and VDs resumed.
    void resume_io() {
        ASSERT_EQ(group_->resume(), 0) << host_.log.text();
        if (vd_ != nullptr) {
            ASSERT_EQ(vd_->resume(), 0) << host_.log.text();
        }
    }
    std::mutex lock_;
    std::condition_variable wake_;
    GpuAck ack_;
    std::thread thread_;
    std::set<int> changed_;
    int nrq_ = 65;
    int cpu_nr_ = 0;
    GpuRunEnd end_ = GpuRunEnd::NotLaunched;
};

TEST_F(EngineRunLoop, ServesAVdAndKeepsItsDataAcrossARelaunch) {
    prepare(kR5, 3, 2 * 512);
    if (HasFatalFailure()) return;
    run();
    EXPECT_NE(print_ring_address(), 0u);
    resume_io();
    make_vd(256);
    if (HasFatalFailure()) return;
    exercise(0, 256, 7);
    if (HasFatalFailure()) return;

    Bytes written(64 * 4096);
    for (size_t i = 0; i < written.size(); ++i) written[i] = uint8_t(i * 13 + i / 4096);
    ASSERT_EQ(lumra_os_disk_rw(vd_->devpath, written.data(), 32 * 4096, written.size(), false), 0);

    // A kick stops the kernels; the next cycle launches them again with nothing re-uploaded.
    EXPECT_EQ(stop(), GpuRunEnd::Stopped) << host_.log.text();
    EXPECT_EQ(print_ring_address(), 0u);
    EXPECT_EQ(ipc_->rebuilding_dg_id, -1);
    ipc_take_requested_version(ipc_);
    changed_.clear();
    run();
    resume_io();
    Bytes read(written.size());
    ASSERT_EQ(lumra_os_disk_rw(vd_->devpath, read.data(), 32 * 4096, read.size(), true), 0);
    EXPECT_TRUE(read == written);
    exercise(0, 256, 11);
    EXPECT_EQ(stop(), GpuRunEnd::Stopped);
    EXPECT_EQ(host_.log.text().find("no response over"), std::string::npos) << host_.log.text();
}

}  // namespace
}  // namespace lumra::vd_engine
