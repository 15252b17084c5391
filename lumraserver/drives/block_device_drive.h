// A generic block device named by its device path ("lumra.blk:" and the path), carried by a
// driver block device.
#pragma once

#include "block_backed_drive.h"

inline constexpr char kBlockDevicePrefix[] = "lumra.blk:";

class BlockDeviceDrive : public BlockBackedDrive {
  public:
    BlockDeviceDrive(const KernelPtr& kernel, const DmaSpacePtr& dma_space, const GpuPtr& gpu,
                     const LedPtr& led_manager, lumra::IPCPage* ipc_page,
                     const luapi::PhysicalDriveConfig& config);
    ~BlockDeviceDrive() override;

    bool needs_zero_fill() const override { return zero_fill; }
    int dealloc() override;
    int get_vwc(bool& enabled) override;
    int set_vwc(bool enabled) override;
    int hot_plugged() override;
    int init(int state_hint) override;

    bool zero_fill = false;
};
