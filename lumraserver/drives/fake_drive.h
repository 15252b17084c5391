// A drive that exists only inside the kernel driver, for tests of the data path without
// hardware: it has an instance and a size, but no media the service can reach.
#pragma once

#include "physical_drive.h"

inline constexpr char kFakeDrivePrefix[] = "lumra.fake:";

class FakeDrive : public LumraPhysicalDrive {
  public:
    FakeDrive(const KernelPtr& kernel, const DmaSpacePtr& dma_space, const GpuPtr& gpu,
              const LedPtr& led_manager, lumra::IPCPage* ipc_page,
              const luapi::PhysicalDriveConfig& config);
    ~FakeDrive() override;

    bool needs_zero_fill() const override { return false; }
    int dealloc() override;
    int get_vwc(bool& enabled) override;
    int set_vwc(bool enabled) override;
    int internal_io(InternalIoRequest& request) override;
    int hot_plugged() override;
    int hot_removed() override;
};
