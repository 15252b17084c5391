// The drive kinds whose I/O the kernel driver carries through a block device it creates on
// top of a Windows disk (SCSI disks, generic block devices, NVMe-over-fabric namespaces). To
// the GPU they all look alike: 65 queue pairs of 512 entries, 512-byte sectors, rung through
// the drive slot's doorbell page in the DMA space. The last 64 MiB of the disk are kept back
// for the metadata area.
#pragma once

#include "physical_drive.h"

class BlockBackedDrive : public LumraPhysicalDrive {
  public:
    // The common part of the kinds' operations.
    int reset_device() override;
    int internal_io(InternalIoRequest& request) override;
    int hot_removed() override;

    // Runs the kind's initialisation; state_hint as for update_state. 0 or a negative errno,
    // the drive MISSING on failure.
    virtual int init(int state_hint) = 0;

    // Aligned: the platform layer writes the record's UTF-16 field in place.
    alignas(8) BlockCreateRecord record{};

  protected:
    using LumraPhysicalDrive::LumraPhysicalDrive;

    // A disk must hold more than this many bytes.
    static constexpr uint64_t kMinDiskBytes = 0x7FFFFFF;

    // MISSING and rc.
    int fail_init(int rc);
    // Logs and refuses a disk of kMinDiskBytes or less.
    bool disk_big_enough(uint64_t disk_bytes);
    // Creates the driver's block device on devpath; 0, or the command's (or -22's) failure.
    int create_block_device();
    // Geometry every block-backed kind reports once its block device exists.
    void apply_block_geometry(uint64_t disk_bytes);
    // Destroys the driver's block device when the drive is not MISSING; for destructors.
    void destroy_block_device();
};
