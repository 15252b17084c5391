// A namespace of an NVMe-over-fabric subsystem, found by its WWID (or its subsystem's NQN)
// and carried by a driver block device.
#pragma once

#include "block_backed_drive.h"

class NVMeFabricDrive : public BlockBackedDrive {
  public:
    NVMeFabricDrive(const KernelPtr& kernel, const DmaSpacePtr& dma_space, const GpuPtr& gpu,
                    const LedPtr& led_manager, lumra::IPCPage* ipc_page,
                    const luapi::PhysicalDriveConfig& config);
    ~NVMeFabricDrive() override;

    bool needs_zero_fill() const override { return false; }
    int dealloc() override;
    int get_vwc(bool& enabled) override;
    int set_vwc(bool enabled) override;
    // Reads and writes go to the disk; a flush flushes the disk's write cache.
    int internal_io(InternalIoRequest& request) override;
    int hot_plugged() override;
    // A failure, the namespace's identify among them, leaves the drive MISSING without block
    // device or capabilities.
    int init(int state_hint) override;

    uint64_t caps = 0;  // 0x4 deallocated blocks read as zeros, 0x20 volatile write cache
    int32_t nsid = 0;
};
