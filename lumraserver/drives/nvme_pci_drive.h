// A local NVMe controller on PCI Express, the kind the GPU data path serves directly: the
// controller is moved onto the product's kernel driver, which reports its geometry and
// instance; the GPU rings its doorbells through a mapping of the controller's doorbell
// registers or, with doorbell forwarding, through the drive slot's doorbell page in the DMA
// space. The drive's GUID is the controller's NQN. A S.M.A.R.T. worker reads the health log
// in the background; the service's worker thread publishes it and treats a hung read as a
// removed drive.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "physical_drive.h"

class NVMePCIDrive : public LumraPhysicalDrive {
  public:
    // The controller's doorbell registers mapped for the GPU: one page.
    static constexpr uint64_t kDoorbellPageBytes = 4096;

    NVMePCIDrive(const KernelPtr& kernel, const DmaSpacePtr& dma_space, const GpuPtr& gpu,
                 const LedPtr& led_manager, lumra::IPCPage* ipc_page,
                 const luapi::PhysicalDriveConfig& config);
    ~NVMePCIDrive() override;

    DMAMapping doorbell_page() const override;
    uint32_t doorbell_stride() const override;
    bool needs_zero_fill() const override { return false; }
    // As the controller's Identify says (ONCS); not known counts as not supported.
    bool writes_zeroes() const override;
    void map_doorbell() override;
    void unmap_doorbell() override;
    void update_led() override { update_bay_led(); }
    int reset_device() override;
    int dealloc() override;
    int disable_device() override;
    bool check_smart() override;
    int get_vwc(bool& enabled) override;
    int set_vwc(bool enabled) override;
    int32_t gpu_param() const override { return query_gpu_param; }
    int internal_io(InternalIoRequest& request) override;
    int hot_plugged() override;
    int hot_removed() override;

    // Queries the driver for the controller and brings the drive up; state_hint as for
    // update_state. 0, or a negative errno with the controller given back and the drive MISSING
    // without instance, capabilities or held handle.
    int init_drive(int state_hint);
    void pause_smart();
    void resume_smart();
    // Passes of the S.M.A.R.T. worker's loop so far (one per wake-up of its 1 s wait).
    uint64_t smart_passes();
    // The steady-clock second at which the read under way started, 0 while none is.
    uint32_t smart_read_started();

    // A read of the health log that has run longer than this counts as a hung drive.
    static constexpr int64_t kSmartHangSeconds = 15;

    int32_t query_gpu_param = -1;  // the driver's gpu_param, -1 until init_drive ran
    NVMeQueryRecord query{};
    uint64_t caps = 0;  // 0x4 deallocated blocks read as zeros, 0x20 volatile write cache
    // The instance whose doorbell forwarding this drive set up, -1 for none: only that one is
    // ever cleared.
    int32_t forwarding_instance = -1;
    std::shared_ptr<LumraHandle> held_handle;  // the drive's own device, kept open by setting
    // The controller's doorbell registers as mapped for the GPU; all zero when not mapped.
    DMAMapping doorbell_map;

  private:
    void smart_worker();
    void stop_smart_worker();
    int fail_init(int rc);
    void clear_forwarding();
    int setup_forwarding();
    bool doorbell_mapped() const { return doorbell_map.mapped(); }

    std::mutex smart_lock;
    std::thread smart_thread;
    std::condition_variable smart_wake;
    uint32_t smart_stamp = 0;    // guarded by smart_lock; seconds a read started, 0 for none
    bool smart_paused = true;    // guarded by smart_lock
    bool smart_running = false;  // guarded by smart_lock
    SmartSnapshot smart_new;     // guarded by smart_lock
    std::string smart_path;      // guarded by smart_lock; the device path the worker reads
    uint64_t smart_pass = 0;     // guarded by smart_lock
    uint64_t smart_wakes = 0;    // guarded by smart_lock; raised with every signal of smart_wake
};
