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
        sim::cuda::reset_for_tests();
        gpu_ = GPUDevice::create(host_.kernel, 0);
        ASSERT_TRUE(gpu_) << host_.log.text();
        dma_ = DMASpace::create(host_.kernel, gpu_);
        ASSERT_TRUE(dma_) << host_.log.text();
        ipc_ = dma_->ipc();
        ipc_page_reset(ipc_);
        nvme_qp_table_reset();
        ASSERT_EQ(gpu_init_resources(*dma_), 0) << host_.log.text();
        for (uint32_t i = 0; i < n; ++i) {
            auto d = LumraPhysicalDrive::create(
                host_.kernel, dma_, gpu_, nullptr, ipc_,
                test::DriveHost::record(int32_t(i), test::nvme_nqn(int(i)), kPdtNvmePci));
            ASSERT_TRUE(d && d->instance >= 0) << host_.log.text();
            d->assign_to_dg(0, false);
            drives_.push_back(d);
        }
        layout_ = Layout{mode, n, data_count(mode, n), total};
        group_ = LumraDriveGroup::create(0, mode, total, drives_, ipc_, host_.kernel,
                                         luapi::DGF_SKIP_HEAD_STRIPE, 42, ~0ull,
                                         luapi::DGIT_FORCE_CLEAN, luapi::RBS_HIGH);
        ASSERT_TRUE(group_) << host_.log.text();
        ASSERT_EQ(group_->start(dma_), 0) << host_.log.text();

        QueuePairChanges changes;
        for (auto& d : drives_) {
            d->disable();
            d->map_doorbell();
            d->reset();
            d->reset_qps(changes);
            nrq_ = std::min(nrq_, int(d->nrq));
        }
        ASSERT_EQ(group_->reset(), 0);
        group_->setup_qps(*dma_, changes);
        group_->prepare_launch();
        std::memcpy(ipc_->active, ipc_->staged, sizeof ipc_->active);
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
    void make_vd(uint64_t blocks) {
        luapi::VirtualDriveConfig r;
        r.set_vd_id(0);
        r.set_block_offset(group_->used_blocks);
        r.set_block_num(blocks);
        r.set_nqn("nqn.2026-01.org.example.lumra:SER0001A1B2C3D4E5F60718");
        r.set_model("SER0001");
        r.set_serial("A1B2C3D4E5F60718");
        r.set_fw_rev("0.01");
        vd_offset_ = group_->used_blocks;
        vd_ = group_->create_vd(r);
        ASSERT_NE(vd_, nullptr) << host_.log.text();
        ASSERT_EQ(vd_->start(), 0) << host_.log.text();
        ASSERT_EQ(vd_->resume(), 0) << host_.log.text();
        vd_->refresh_device_path();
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
