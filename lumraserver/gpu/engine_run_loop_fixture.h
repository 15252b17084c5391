// The run loop with the engine's own kernels, for the tests that run it: drives and a drive
// group prepared as the GPU thread prepares them, the device tables uploaded by
// gpu_init_resources, and gpu_run_kernels on a thread of its own serving a VD's disk; and
// writers of their own ranges of that disk on threads of their own.
#pragma once

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "lumraserver/gpu/device/vd_engine_host.h"
#include "lumraserver/gpu/gpu_resources.h"
#include "lumraserver/gpu/gpu_run.h"
#include "lumraserver/gpu/ipc_access.h"

namespace lumra::vd_engine {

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
        reset_every_member();
        if (HasFatalFailure()) return;
        cpu_nr_ = std::min(lumra_os_get_cpu_nr(host_.kernel), 128);
        ASSERT_GE(cpu_nr_, 1);
    }

    // Every member reset with new queues, and the queue pairs that changed taken, as the GPU
    // thread's cycle does.
    void reset_every_member() {
        QueuePairChanges changes;
        uint32_t nrq = 65;
        reset_members(0, changes, nrq);
        if (HasFatalFailure()) return;
        nrq_ = int(nrq);
        ipc_take_requested_version(ipc_);
        changed_ = changes.take();
    }

    // What the GPU thread's cycle after a grid failure does before it launches again: the
    // group reset (the driver takes back what the failed grids held and posts it again once
    // the group resumes) with new group queues, and every member reset with new queues.
    void recover_after_grid_failure() {
        finish_failed_run();
        if (HasFatalFailure()) return;
        relaunch_after_failure();
    }
    void finish_failed_run() {
        ASSERT_TRUE(thread_.joinable());
        thread_.join();
        ASSERT_EQ(end_, GpuRunEnd::GridFailed) << host_.log.text();
    }
    void relaunch_after_failure() {
        ipc_store(ipc_->rebuilding_dg_id, int16_t(-1));
        reset_every_member();
        if (HasFatalFailure()) return;
        run();
        resume_io();
    }
    // The next query of the running grids' streams reports a failed grid.
    static void fail_the_grids() { lumra::sim::cuda::fail_call("cudaStreamQuery", 719, 1); }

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
            a.release_held = [this](uint32_t instances) {
                released_ |= instances;
                for (uint32_t i = 0; i < uint32_t(lumra::kDriveSlots); ++i) {
                    if ((instances >> i & 1u) != 0) {
                        EXPECT_EQ(lumra_os_pci_nvme_ctrler_disable(host_.kernel, i), 0);
                    }
                }
            };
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
    std::atomic<uint32_t> released_{0};  // instances whose controllers the run disabled
};

// Writes of their own ranges on threads of their own; each returns the disk's result once.
// Writer i runs on processor i of the machine's `processors` (round the processors when there
// are more writers): the driver posts a request on the group queue of its submitter's
// processor, and the engine's I/O warps serve each queue with as many commands at once as it
// has warps for it, so that which writers go side by side is the test's choice, never the
// host scheduler's.
class Writers {
  public:
    Writers(const std::string& disk, Bytes& shadow, uint64_t blocks_each, int count,
            int processors) {
        for (int i = 0; i < count; ++i) {
            const uint64_t at = uint64_t(i) * blocks_each * 4096;
            for (uint64_t b = 0; b < blocks_each * 4096; ++b)
                shadow[at + b] = uint8_t(b * 7 + b / 4096 + 31 * i + 1);
            results_.push_back(std::make_unique<std::atomic<int>>(-1000));
            std::atomic<int>* result = results_.back().get();
            const DWORD_PTR processor = DWORD_PTR(1) << (i % std::clamp(processors, 1, 64));
            threads_.emplace_back([disk, &shadow, at, blocks_each, result, processor] {
                if (SetThreadAffinityMask(GetCurrentThread(), processor) == 0) {
                    result->store(-int(GetLastError()));
                    return;
                }
                Bytes data(shadow.begin() + long(at),
                           shadow.begin() + long(at + blocks_each * 4096));
                result->store(lumra_os_disk_rw(disk, data.data(), at, data.size(), false));
            });
        }
    }
    ~Writers() { join(); }
    void join() {
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    int result(size_t i) const { return results_[i]->load(); }
    size_t size() const { return results_.size(); }

  private:
    std::vector<std::unique_ptr<std::atomic<int>>> results_;
    std::vector<std::thread> threads_;
};

}  // namespace lumra::vd_engine
