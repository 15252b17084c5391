// gpu_run_kernels and its watchdog. IPC page fields are shared with the running kernels and
// the driver, so every access is one atomic access of the field's width.
#include "lumraserver/gpu/gpu_run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>

#include <cuda_runtime_api.h>

#include "lumraserver/gpu/device/gpu_queue.h"
#include "lumraserver/gpu/dma_space.h"
#include "lumraserver/gpu/gpu_device.h"
#include "lumraserver/gpu/gpu_launch.h"
#include "lumraserver/gpu/ipc_access.h"
#include "lumraserver/gpu/nvme_qp_table.h"
#include "lumraserver/gpu/print_ring.h"
#include "lumraserver/platform/clock.h"
#include "lumraserver/platform/logger.h"

namespace {

using lumra::IPCPage;

constexpr int kMaxCpuNr = 128;
constexpr auto kPollInterval = std::chrono::milliseconds(500);
constexpr auto kParkInterval = std::chrono::seconds(60);

using lumra::ipc_load;
using lumra::ipc_store;

uint32_t now_seconds() {
    const auto since_epoch = lumra::clock::system_now().time_since_epoch();
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

bool no_active_groups(const IPCPage* ipc) {
    for (const auto& slot : ipc->active)
        if (ipc_load(slot.member_nr) != 0) return false;
    return true;
}

void prepare_ipc(IPCPage* ipc, int primary_blocks, uint32_t snapshot[lumra::kDriveSlots]) {
    const uint32_t t = now_seconds();
    for (int b = 0; b < primary_blocks; ++b) {
        for (int w = 0; w < lumra::kPrimaryWarpsPerBlock; ++w)
            ipc_store(ipc->primary_stamps[b * lumra::kPrimaryWarpsPerBlock + w], t);
        ipc_store(ipc->primary_block_flags[b], uint8_t(0));
    }
    for (auto& stamp : ipc->secondary_stamps) ipc_store(stamp, t);
    for (auto& flag : ipc->secondary_warp_flags) ipc_store(flag, uint8_t(0));
    ipc_store(ipc->primary_block_nr, uint32_t(primary_blocks));
    for (int i = 0; i < lumra::kDriveSlots; ++i) {
        snapshot[i] = 0;
        ipc_store(ipc->dma_err_cnt[i], 0u);
    }
    // Controllers disabled for held pages were prepared again before this run, if at all.
    ipc_store(ipc->held_insts, 0u);
    ipc_store(ipc->released_insts, 0u);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

bool polling_goes_on(const IPCPage* ipc) {
    return ipc_load(ipc->running_version) == ipc_load(ipc->requested_version) &&
           ipc_load(ipc->diag_report_done) == 0 && ipc_load(ipc->gpu_asserted) == 0;
}

bool kept_for_diagnostics(const IPCPage* ipc) {
    return ipc_load(ipc->diag_report_done) != 0 || ipc_load(ipc->gpu_asserted) != 0;
}

// Sets the dynamic shared memory of a persistent grid; false after logging.
bool set_grid_attributes(const void* kernel, int shared_bytes, const char* name) {
    auto log = lumra::log();
    cudaError_t e =
        cudaFuncSetAttribute(kernel, cudaFuncAttributePreferredSharedMemoryCarveout, 100);
    if (e != cudaSuccess) {
        log->error("Set {} shared memory carve-out preference failed", name);
    } else if ((e = cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize,
                                         shared_bytes)) != cudaSuccess) {
        log->error("Set {} shared memory size:{} failed", name, shared_bytes);
    } else {
        cudaFuncAttributes attributes{};
        if ((e = cudaFuncGetAttributes(&attributes, kernel)) != cudaSuccess) {
            log->error("Get {} shared memory attributes failed", name);
        } else {
            log->debug("{} shared memory attributes (Carveout:{}, Static:{}, Dynamic:{})", name,
                       attributes.preferredShmemCarveout, attributes.sharedSizeBytes,
                       attributes.maxDynamicSharedSizeBytes);
            return true;
        }
    }
    cudaGetLastError();
    log->error("Set grid attribute Error: {}", cudaGetErrorString(e));
    return false;
}

// The run's streams and print ring, and the way out of a run whose grids may be running.
class RunResources {
  public:
    RunResources(IPCPage* ipc, const HeldPagesRelease& release) : ipc_(ipc), release_(release) {}

    bool create_streams() {
        if (cudaStreamCreate(&s1_) != cudaSuccess) {
            cudaGetLastError();
            s1_ = nullptr;
            lumra::log()->error("Failed to create stream 1");
            return false;
        }
        if (cudaStreamCreate(&s2_) != cudaSuccess) {
            cudaGetLastError();
            s2_ = nullptr;
            cudaStreamDestroy(s1_);
            s1_ = nullptr;
            lumra::log()->error("Failed to create stream 2");
            return false;
        }
        return true;
    }
    cudaStream_t s1() const { return s1_; }
    cudaStream_t s2() const { return s2_; }

    // Makes launched kernels exit (the versions differ for them until they have), waits for
    // both streams and releases them with the print ring.
    cudaError_t stop_and_release() {
        if (s1_ == nullptr) return cudaSuccess;
        const uint64_t requested = ipc_load(ipc_->requested_version);
        if (ipc_load(ipc_->running_version) != requested) return sync_and_release();
        ipc_store(ipc_->running_version, ~requested);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        const cudaError_t e = sync_and_release();
        ipc_store(ipc_->running_version, requested);
        return e;
    }
    // The grids have been told to stop (a version change): wait for them and release. The
    // result of the device's synchronisation: an error there stays with the context.
    cudaError_t sync_and_release() {
        // Stopping warps finish their member commands; one past its time-out keeps its pages
        // until its drive's controller is disabled, which only the host can do: this thread
        // does that while another waits for the streams.
        std::future<void> ended = std::async(std::launch::async, [s1 = s1_, s2 = s2_] {
            cudaStreamSynchronize(s1);
            cudaStreamSynchronize(s2);
        });
        while (ended.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
            release_held_pages(ipc_, release_);
        ended.get();
        cudaStreamDestroy(s1_);
        cudaStreamDestroy(s2_);
        s1_ = s2_ = nullptr;
        const cudaError_t e = cudaDeviceSynchronize();
        cudaGetLastError();
        print_ring_free();
        return e;
    }

  private:
    IPCPage* ipc_;
    const HeldPagesRelease& release_;
    cudaStream_t s1_ = nullptr;
    cudaStream_t s2_ = nullptr;
};

// Every exit before the grids run releases the kicker.
GpuRunEnd not_launched(const GpuRunArgs& args) {
    args.ack->broadcast();
    return GpuRunEnd::NotLaunched;
}

// Stops and releases the run; true (logged) when an error stays with the device context: a
// fault, a launch failure or a launch time-out, after which CUDA runs nothing more in this
// process.
bool context_lost_at_release(RunResources& run) {
    const cudaError_t context = run.stop_and_release();
    if (context == cudaSuccess) return false;
    lumra::log()->error(
        "GPU context failed: {}; the GPU engine cannot run again until the service restarts",
        cudaGetErrorString(context));
    return true;
}

// A launch step failed after kernels ran. An assertion they raised keeps its streams and print
// ring for the diagnostic report (the caller parks, which releases the kicker). An error that
// stays with the device context means nothing can run again: the device has failed, as after a
// grid failure, instead of being launched again at every cycle.
GpuRunEnd launch_failed(const GpuRunArgs& args, IPCPage* ipc, RunResources& run) {
    if (kept_for_diagnostics(ipc)) {
        ipc_store(ipc->rebuilding_dg_id, int16_t(-1));
        return GpuRunEnd::Asserted;
    }
    if (context_lost_at_release(run)) {
        args.ack->broadcast();
        return GpuRunEnd::DeviceFailed;
    }
    return not_launched(args);
}

}  // namespace

int primary_block_count(int multiprocessors) {
    return std::clamp(multiprocessors - 3, 0, lumra::kMaxPrimaryBlocks);
}

bool watchdog_reports(uint32_t age) {
    if (age == 3) return true;
    if (age >= 10 && age <= 60) return age % 10 == 0;
    if (age > 0 && age < 3600) return age % 600 == 0;
    return age > 0 && age % 3600 == 0;
}

void watchdog_check(IPCPage* ipc, uint32_t now, int primary_blocks) {
    auto check = [&](int kernel, int block, int warp, uint32_t& stamp_field) {
        const uint32_t stamp = ipc_load(stamp_field);
        if (stamp == 0) {
            ipc_store(stamp_field, now);
            return;
        }
        const uint32_t age = now - stamp;
        if (watchdog_reports(age))
            lumra::log()->error("GPU Kernel {} Block {} Warp {} no response over {} seconds",
                                kernel, block, warp, age);
    };
    for (int b = 0; b < primary_blocks; ++b)
        for (int w = 0; w < lumra::kPrimaryWarpsPerBlock; ++w)
            check(1, b, w, ipc->primary_stamps[b * lumra::kPrimaryWarpsPerBlock + w]);
    for (int b = 0; b < lumra::kSecondaryBlocks; ++b)
        for (int w = 0; w < lumra::kSecondaryWarpsPerBlock; ++w)
            check(2, b, w, ipc->secondary_stamps[b * lumra::kSecondaryWarpsPerBlock + w]);
}

void dma_error_check(IPCPage* ipc, uint32_t snapshot[lumra::kDriveSlots]) {
    for (int i = 0; i < lumra::kDriveSlots; ++i) {
        const uint32_t count = ipc_load(ipc->dma_err_cnt[i]);
        if (count == snapshot[i]) continue;
        lumra::log()->error("PDInst[{}] have {} DMA errors", i, count);
        snapshot[i] = count;
    }
}

void release_held_pages(IPCPage* ipc, const HeldPagesRelease& release) {
    const uint32_t pending = ipc_load(ipc->held_insts) & ~ipc_load(ipc->released_insts);
    if (pending == 0 || !release) return;
    for (int i = 0; i < lumra::kDriveSlots; ++i)
        if ((pending >> i & 1u) != 0)
            lumra::log()->error(
                "PDInst[{}] did not answer a command within its time-out: its controller is "
                "disabled before the command's pages are used again",
                i);
    release(pending);
    ipc_store(ipc->released_insts, ipc_load(ipc->released_insts) | pending);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

GpuRunEnd gpu_run_kernels(const GpuRunArgs& args) {
    auto log = lumra::log();
    IPCPage* ipc = args.ipc.host<IPCPage>();
    auto* ipc_gpu = args.ipc.gpu<IPCPage>();
    cudaGetLastError();  // a failure handled elsewhere must not be taken for one of this run

    if (args.cpu_nr > kMaxCpuNr) {
        log->error("cpunr({}) > NVMeMaxDGQNR({})", args.cpu_nr, kMaxCpuNr);
        return not_launched(args);
    }
    if (args.changed_qps != nullptr && upload_nvme_qps(*args.changed_qps) != 0) {
        log->error("Failed to update nvme qps");
        return not_launched(args);
    }
    if (no_active_groups(ipc)) {
        log->info("No active DGs");
        return not_launched(args);
    }
    if (args.all_idle && ipc_load(ipc->work_pending) == 0 && !args.kernel_wanted) {
        log->info("gpu idle");
        return not_launched(args);
    }

    const int primary_blocks = primary_block_count(gpu_multiprocessor_count());
    uint32_t snapshot[lumra::kDriveSlots];
    prepare_ipc(ipc, primary_blocks, snapshot);

    RunResources run(ipc, args.release_held);
    if (!run.create_streams()) return not_launched(args);
    if (print_ring_create() != 0) {
        log->error("Failed to init cuPrintf");
        run.stop_and_release();
        return not_launched(args);
    }

    // Without a primary block the primary grid cannot be launched. prologue_grid would assert
    // on the count; the run fails as the launch does, before any kernel runs.
    if (primary_blocks < 1) {
        log->error("Launch primary grid Error: {}",
                   cudaGetErrorString(cudaErrorInvalidConfiguration));
        run.stop_and_release();
        return not_launched(args);
    }

    cudaError_t e = lumra_launch(prologue_ipc, dim3(lumra::kPrologueBlocks),
                                 dim3(lumra::kPrologueThreads), 0, run.s1(), ipc_gpu, args.cpu_nr);
    if (e == cudaSuccess)
        e = lumra_launch(prologue_grid, dim3(1), dim3(1), 0, run.s1(), args.nrq, primary_blocks);
    if (e == cudaSuccess)
        e = lumra_launch(prologue_common, dim3(lumra::kPrologueBlocks),
                         dim3(lumra::kPrologueThreads), 0, run.s1());
    if (e == cudaSuccess) e = cudaStreamSynchronize(run.s1());
    if (e != cudaSuccess) {
        cudaGetLastError();
        log->error("Launch prologue Error: {}", cudaGetErrorString(e));
        return launch_failed(args, ipc, run);
    }

    if (args.dma && args.dma->bar1_windows() != nullptr)
        bar1_clock_update(args.dma->bar1_windows(), true);

    if (!set_grid_attributes(reinterpret_cast<const void*>(&gpu_nvme_main),
                             lumra::kPrimarySharedBytes, "primary grid") ||
        !set_grid_attributes(reinterpret_cast<const void*>(&gpu_k2), lumra::kSecondarySharedBytes,
                             "secondary grid")) {
        return launch_failed(args, ipc, run);
    }

    e = lumra_launch(gpu_nvme_main, dim3(primary_blocks), dim3(lumra::kPrimaryThreads),
                     lumra::kPrimarySharedBytes, run.s1(), args.nrq);
    if (cudaError_t last = cudaGetLastError(); e == cudaSuccess) e = last;
    if (e != cudaSuccess) {
        log->error("Launch primary grid Error: {}", cudaGetErrorString(e));
        return launch_failed(args, ipc, run);
    }
    e = lumra_launch(gpu_k2, dim3(lumra::kSecondaryBlocks), dim3(lumra::kSecondaryThreads),
                     lumra::kSecondarySharedBytes, run.s2(), args.cpu_nr);
    if (cudaError_t last = cudaGetLastError(); e == cudaSuccess) e = last;
    if (e != cudaSuccess) {
        // The primary grid runs already: it is made to exit before the streams go.
        log->error("Launch secondary grid Error: {}", cudaGetErrorString(e));
        return launch_failed(args, ipc, run);
    }

    args.ack->broadcast();
    GpuRunEnd end = GpuRunEnd::Stopped;
    // A grid that ended or failed while it should run leaves all I/O stuck: the run ends.
    auto grids_failed = [&] {
        const cudaError_t q1 = cudaStreamQuery(run.s1());
        const cudaError_t q2 = cudaStreamQuery(run.s2());
        if ((q1 == cudaErrorNotReady && q2 == cudaErrorNotReady) || !polling_goes_on(ipc))
            return false;
        cudaGetLastError();
        log->error("GPU grid ended unexpectedly: primary {}, secondary {}", cudaGetErrorString(q1),
                   cudaGetErrorString(q2));
        end = GpuRunEnd::GridFailed;
        return true;
    };
    const bool failed_at_once = grids_failed();

    auto deadline = lumra::clock::steady_now() + kPollInterval;
    while (!failed_at_once && polling_goes_on(ipc)) {
        // A wake-up before the deadline only re-checks the condition; the deadline stays, so
        // that early returns of the wait cannot put the checks off.
        if (lumra::clock::wait_until(*args.wake, *args.gpu_lock, deadline) !=
            std::cv_status::timeout)
            continue;
        deadline = lumra::clock::steady_now() + kPollInterval;
        watchdog_check(ipc, now_seconds(), primary_blocks);
        dma_error_check(ipc, snapshot);
        release_held_pages(ipc, args.release_held);
        if (grids_failed()) break;
    }

    if (kept_for_diagnostics(ipc)) {
        ipc_store(ipc->rebuilding_dg_id, int16_t(-1));
        return GpuRunEnd::Asserted;
    }
    if (end != GpuRunEnd::GridFailed) {
        // Cleared once the grids have exited: a pass that the stopping grids still published
        // (its warp had not begun when the stop came) would otherwise stay in the page into the
        // next run, where the worker would take it, until that run's pass publishes its own,
        // for the group and members the host has staged since.
        run.sync_and_release();
        ipc_store(ipc->rebuilding_dg_id, int16_t(-1));
        return end;
    }
    // After a grid failure the pass's group and position stay for the worker, which takes the
    // position the stopped grids reached, so that the relaunch neither skips nor repeats rows;
    // the GPU thread clears them before it launches again.
    // A grid that only ended can be launched again.
    if (context_lost_at_release(run)) return GpuRunEnd::DeviceFailed;
    return end;
}

uint64_t ipc_requested_version(const IPCPage* ipc) { return ipc_load(ipc->requested_version); }

uint64_t ipc_running_version(const IPCPage* ipc) { return ipc_load(ipc->running_version); }

uint64_t ipc_raise_requested_version(IPCPage* ipc) {
    // Only kickers write the field, one at a time under the GPU lock.
    const uint64_t next = ipc_load(ipc->requested_version) + 1;
    ipc_store(ipc->requested_version, next);
    return next;
}

void ipc_take_requested_version(IPCPage* ipc) {
    ipc_store(ipc->running_version, ipc_load(ipc->requested_version));
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void gpu_park_after_assertion(std::unique_lock<std::mutex>& gpu_lock, std::condition_variable& wake,
                              GpuAck& ack, IPCPage* ipc, const std::function<bool()>& keep_parked) {
    uint64_t seen = ipc_load(ipc->requested_version);
    // A kick made while the run ended is answered as well.
    ack.broadcast();
    while (keep_parked()) {
        lumra::clock::wait_until(wake, gpu_lock, lumra::clock::steady_now() + kParkInterval);
        const uint64_t requested = ipc_load(ipc->requested_version);
        if (requested != seen) {
            seen = requested;
            ack.broadcast();
        }
    }
}
