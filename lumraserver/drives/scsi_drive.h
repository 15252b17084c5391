// A SCSI disk of the machine, found by its WWID and carried by a driver block device.
#pragma once

#include "block_backed_drive.h"

class SCSIDrive : public BlockBackedDrive {
  public:
    SCSIDrive(const KernelPtr& kernel, const DmaSpacePtr& dma_space, const GpuPtr& gpu,
              const LedPtr& led_manager, lumra::IPCPage* ipc_page,
              const luapi::PhysicalDriveConfig& config);
    ~SCSIDrive() override;

    bool needs_zero_fill() const override { return zero_fill; }
    void update_led() override { update_bay_led(); }
    int dealloc() override;
    int get_vwc(bool& enabled) override;
    int set_vwc(bool enabled) override;
    int hot_plugged() override;
    int init(int state_hint) override;

    bool zero_fill = false;
};
