// One run of the GPU engine: refresh the queue-pair table on the GPU, decide whether the
// kernels must run, prepare the IPC page and the print ring, launch the preparatory kernels
// and the two persistent grids, release the kicker, watch the grids every 500 ms until the
// configuration version changes, then wait for the kernels to end and clean up.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "lumraserver/gpu/device/ipc_layout.h"
#include "lumraserver/gpu/dma_mapping.h"

class GPUDevice;
class DMASpace;

// The GPU thread's acknowledgement of a kick: a counter under the GPU lock, so that a
// kicker is released by exactly the acknowledgement that follows its kick and a spurious
// wake-up releases nobody.
class GpuAck {
  public:
    // Caller holds the GPU lock.
    void broadcast() {
        ++count_;
        cv_.notify_all();
    }
    // The GPU thread is gone: every present and later waiter returns at once. Caller holds
    // the GPU lock.
    void thread_ended() {
        ended_ = true;
        cv_.notify_all();
    }
    // Caller holds the GPU lock; the count to pass to wait() for an acknowledgement that
    // follows now.
    uint64_t count() const { return count_; }
    bool ended() const { return ended_; }
    // Waits (releasing the lock) until an acknowledgement after `seen` or the thread's end.
    void wait(std::unique_lock<std::mutex>& gpu_lock, uint64_t seen) {
        cv_.wait(gpu_lock, [&] { return count_ != seen || ended_; });
    }

  private:
    std::condition_variable cv_;
    uint64_t count_ = 0;  // guarded by the GPU lock
    bool ended_ = false;  // guarded by the GPU lock
};

// Disables the controllers of the drive instances in the mask (bit i = instance i): each holds
// pages of a command past its time-out that the drive may still write into. Called on the GPU
// thread with the GPU lock held, while the grids run or stop.
using HeldPagesRelease = std::function<void(uint32_t instances)>;

struct GpuRunArgs {
    std::shared_ptr<GPUDevice> gpu;
    std::shared_ptr<DMASpace> dma;
    std::unique_lock<std::mutex>* gpu_lock = nullptr;  // held by the caller
    std::condition_variable* wake = nullptr;           // signalled by a kicker
    GpuAck* ack = nullptr;
    DMAMapping ipc;  // the IPC page: host address for the host, GPU address for kernels
    int cpu_nr = 0;  // at most 128
    int nrq = 0;     // smallest I/O-queue count of the active members
    const std::set<int>* changed_qps = nullptr;
    bool all_idle = false;  // adaptive mode is on and every group is idle
    bool kernel_wanted = false;
    // Without it such pages stay held, and so do the warps that hold them.
    HeldPagesRelease release_held;
};

enum class GpuRunEnd {
    NotLaunched,   // refused or failed before the grids ran (acknowledged)
    Stopped,       // the grids ran and ended after a version change
    GridFailed,    // a grid ended on its own or failed while the versions were equal; the
                   // device can run the kernels again
    DeviceFailed,  // as GridFailed, with an error that stays with the device context
    Asserted,      // a GPU assertion or a finished diagnostic report: state kept for the dump
};

GpuRunEnd gpu_run_kernels(const GpuRunArgs& args);

// After an assertion: the GPU thread stays parked without relaunching and acknowledges every
// kick (a raised requested version), so that no kicker waits for ever. Returns when
// keep_parked() is false, checked after every wake-up and at least every 60 s.
void gpu_park_after_assertion(std::unique_lock<std::mutex>& gpu_lock, std::condition_variable& wake,
                              GpuAck& ack, lumra::IPCPage* ipc,
                              const std::function<bool()>& keep_parked);

// The configuration versions of the IPC page, read and written with one atomic access each.
// A kick raises the requested version (and returns the new value); the GPU thread takes it
// as the running version before a run.
uint64_t ipc_requested_version(const lumra::IPCPage* ipc);
uint64_t ipc_running_version(const lumra::IPCPage* ipc);
uint64_t ipc_raise_requested_version(lumra::IPCPage* ipc);
void ipc_take_requested_version(lumra::IPCPage* ipc);

// The primary block count for a multiprocessor count: min(mp - 3, 4), at least 0.
int primary_block_count(int multiprocessors);

// True when a warp that has not answered for `age` seconds is reported: at 3, 10, 20 ... 60,
// every 600 below 3600, and every 3600.
bool watchdog_reports(uint32_t age);
// Re-arms answered stamps with `now` and logs the warps that stay silent; kernel 1 has
// `primary_blocks` blocks of 12 warps, kernel 2 three blocks of 32.
void watchdog_check(lumra::IPCPage* ipc, uint32_t now, int primary_blocks);
// The instances whose pages the kernels hold and the host has not released yet are passed to
// `release` (logged), then marked released for the kernels.
void release_held_pages(lumra::IPCPage* ipc, const HeldPagesRelease& release);
// Logs every DMA error counter that differs from its snapshot and takes it in.
void dma_error_check(lumra::IPCPage* ipc, uint32_t snapshot[lumra::kDriveSlots]);
