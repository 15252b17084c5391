// One physical drive as the storage service manages it: an NVMe controller on PCI Express, an
// NVMe-over-fabric namespace, a SCSI disk, a generic block device or a fake drive without
// hardware. The base class holds what every kind shares (identity, geometry, flags and the
// state derived from them, the rebuild position, the SED key, the links to the kernel driver,
// the DMA space, the GPU, the LED manager, the IPC page and the notifier) and the state
// machine; the kinds differ in how the drive is opened, reached, reset and removed.
//
// Drives are used under the service mutex. The one other thread is an NVMe PCI drive's
// S.M.A.R.T. worker, which keeps to its own fields and lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "drive_neighbours.h"
#include "lumraserver/gpu/dma_mapping.h"
#include "lumraserver/platform/driver_handle.h"
#include "lumraserver/platform/driver_records.h"

namespace luapi {
class PhysicalDriveConfig;
}
namespace lumra {
struct IPCPage;
}
class DMASpace;
class GPUDevice;
class QueuePairChanges;
struct NVMeSubsystemList;

// Numbers of the schema's enumerations that the drive layer computes with.
enum PhysicalDriveStateValue : uint32_t {
    kPdsUnknown = 0,
    kPdsOnline = 1,
    kPdsFailed = 3,
    kPdsOffline = 4,
    kPdsRebuild = 5,
    kPdsMissing = 6,
    kPdsUnconfiguredGood = 7,
    kPdsUnconfiguredBad = 8,
};
enum PhysicalDriveTypeValue : uint32_t {
    kPdtNvmePci = 1,
    kPdtNvmeFabric = 2,
    kPdtScsi = 3,
    kPdtFake = 4,
    kPdtGenericBlk = 5,
    kPdtNvmeFabricNs = 6,
};
enum PhysicalDriveFlagBits : uint32_t {
    kPdfUsed = 1,
    kPdfError = 2,
    kPdfDisabled = 4,
    kPdfDegraded = 8,
    kPdfVwcOff = 16,
    kPdfHotspare = 32,
    kPdfLocating = 64,
    kPdfDirty = 128,
    kPdfDblfwd = 256,
    // The metadata area holds another configuration's copy (found by check_metadata). Kept
    // in the drive's record, so that it holds across restarts: such a drive is never written
    // or wiped by this system and is not taken online again. Only a new record (the drive
    // deleted and created again) is without it.
    kPdfForeignMetadata = 1u << 29,
    kPdfNoMetadata = 1u << 30,
};
enum PhysicalDriveMarkerValue : int32_t {
    kPdmOffline = 1,
    kPdmOnline = 2,
    kPdmBad = 3,
    kPdmGood = 4,
};

inline constexpr uint64_t kRebuildDone = ~uint64_t{0};
inline constexpr uint64_t kUnknownLocation = ~uint64_t{0};
inline constexpr uint64_t kUnknownSlotLocation = 0x00000000FFFFFFFFull;
// The part of a real disk kept back behind the usable space for the metadata area.
inline constexpr uint64_t kMetadataAreaBytes = 64ull << 20;
// The most usable sectors a drive can have: with more, the metadata area behind them would end
// past 2^64 bytes and its offsets would wrap into the data.
inline constexpr uint64_t kMaxUsableSectors = (~uint64_t{0} - kMetadataAreaBytes) / 512;

// The last published NVMe SMART / health information log page.
struct SmartSnapshot {
    std::array<uint8_t, 512> log{};
    bool valid = false;
    int16_t temperature = 0;  // composite temperature in degrees Celsius
};

class LumraPhysicalDrive {
  public:
    using KernelPtr = std::shared_ptr<LumraHandle>;
    using DmaSpacePtr = std::shared_ptr<DMASpace>;
    using GpuPtr = std::shared_ptr<GPUDevice>;
    using LedPtr = std::shared_ptr<DriveLedService>;

    // The drive of the record's kind (1 NVMe PCI, 2 NVMe fabric, 3 SCSI, 4 fake, 5 block
    // device), null for any other pd_type. A drive whose initialisation failed is returned in
    // state MISSING. A null LED manager stands for the process-wide one.
    static std::shared_ptr<LumraPhysicalDrive> create(const KernelPtr& kernel,
                                                      const DmaSpacePtr& dma_space,
                                                      const GpuPtr& gpu, const LedPtr& led_manager,
                                                      lumra::IPCPage* ipc_page,
                                                      const luapi::PhysicalDriveConfig& config);

    virtual ~LumraPhysicalDrive();
    LumraPhysicalDrive(const LumraPhysicalDrive&) = delete;
    LumraPhysicalDrive& operator=(const LumraPhysicalDrive&) = delete;

    // Per-kind operations.
    // The page of the drive's queue doorbells (host, GPU and physical address) and the
    // distance between two doorbells in it: the drive slot's page in the DMA space with 4-byte
    // doorbells, which the kernel driver serves, unless the kind rings the controller itself.
    virtual DMAMapping doorbell_page() const { return dma_doorbell_page(); }
    virtual uint32_t doorbell_stride() const { return 4; }
    virtual bool needs_zero_fill() const = 0;
    // Whether the drive takes NVMe Write Zeroes; a drive that does not gets zeros written from
    // a zero page by the GPU code.
    virtual bool writes_zeroes() const { return true; }
    // Makes the doorbells reachable for the GPU before a launch, and gives them back after
    // the engine stopped.
    virtual void map_doorbell() {}
    virtual void unmap_doorbell() {}
    virtual void update_led() {}
    virtual int reset_device() { return 0; }
    // Fills the drive's entries of the host queue-pair table (its drive slot only) and adds
    // their numbers to changed. Nothing for a MISSING drive.
    virtual void reset_qps(QueuePairChanges& changed);
    virtual int dealloc() = 0;
    virtual int disable_device() { return 0; }
    // True when the check found the drive hung and removed it.
    virtual bool check_smart() { return false; }
    virtual int get_vwc(bool& enabled) = 0;
    virtual int set_vwc(bool enabled) = 0;
    virtual int32_t gpu_param() const { return 1; }
    // Type, data, offset and length filled by the caller.
    virtual int internal_io(InternalIoRequest& request) = 0;
    virtual int hot_plugged() = 0;
    virtual int hot_removed() = 0;

    // State machine. Hint -1 forces MISSING, 1 leaves it, 0 keeps it. Returns 0 when the
    // state did not change, 2 when the drive became active (ONLINE or REBUILD), 3 when it
    // stopped being active, 1 for any other change.
    int update_state(int hint);
    int assign_to_dg(int32_t new_dg_id, bool rebuild);
    int unassign();
    // update_state's result, -1 when the marker is in force already, -2 for an unknown one.
    int apply_marker(int32_t marker);
    // The flags and rebuild position apply_marker would leave, the drive untouched: 0, or what
    // apply_marker returns for a marker it refuses.
    int marker_outcome(int32_t marker, uint32_t& new_flags, uint64_t& new_rebuild_pos) const;
    // True when ONLINE or REBUILD; otherwise the drive is marked for a rebuild from 0.
    bool degrade_if_inactive();
    void rebuild_done();
    void update_rebuild_progress(uint64_t pos);
    // A failed disable or reset turns into a hot removal; -16 is retried, 3 calls at most.
    int disable();
    int reset();
    // Flushes the drive's volatile write cache.
    int flush();
    // True when writes may still sit in a volatile write cache: the drive's cache is on, or
    // its state could not be read (a kind without such a cache says so).
    bool writes_may_be_cached();
    // The node read at the last bring-up, while the drive is in a state that has one.
    int32_t numa_node() const;
    PdLedInfo led_info() const;
    // The state's text form.
    std::string pd_state_text() const;

    // The metadata area behind the usable space (regions of lumra::kMetadataRegions).
    int read_metadata_region(size_t region, void* buffer, uint64_t length);
    int write_metadata_region(size_t region, const void* buffer, uint64_t length);
    int internal_write(const void* buffer, uint64_t offset, uint64_t length);
    int wipe_metadata();
    // The byte offset of the metadata area, 0 or -EOVERFLOW (logged) when the usable sectors
    // put it past what 64 bits can address.
    int metadata_area_offset(uint64_t& offset) const;
    // 0 when the drive's copy is this configuration at this epoch, else -22; the drive is
    // marked offline only when its data cannot belong to this system.
    int check_metadata(uint64_t expected_epoch, uint64_t uuid_high, uint64_t uuid_low);
    // Unlocks a locked self-encrypting drive with its key; 0 when there is nothing to do.
    int sed_unlock();

    // Fields, in the order of the drive model.
    KernelPtr kernel;
    DmaSpacePtr dma_space;
    GpuPtr gpu;
    LedPtr led_manager;
    lumra::IPCPage* ipc_page = nullptr;  // not owned: part of the DMA space
    std::shared_ptr<DriveChangeNotifier> notifier;
    uint32_t pd_type = 0;
    std::string guid;
    std::string devpath;
    int32_t slot_id = -1;
    int32_t dg_id = -1;
    int32_t pd_id = -1;
    int32_t instance = -1;  // the kernel driver's number of the opened drive; -1 for none
    uint64_t slot_location = kUnknownSlotLocation;
    std::string model;
    std::string serial = "N/A";
    uint64_t nr_sects = 0;  // usable 512-byte sectors, a multiple of 8
    uint32_t nrq = 0;
    uint32_t qlen = 0;  // log2 of the entries per queue
    uint32_t lba_shift = 0;
    uint32_t flags = 0;
    uint32_t state = kPdsUnknown;
    uint64_t rebuild_pos = 0;
    std::string sed_key;
    uint32_t timeout_ms = 0;
    uint64_t uuid = 0;
    bool dblfwd = false;
    bool kmem = false;
    uint64_t restricted_nr_sects = 0;
    bool io_failed = false;
    // The worker took the drive offline for a failed internal I/O (not an administrator's
    // marker). A removal seen later explains the failure: the drive then comes back as if it
    // had only been pulled.
    bool offline_for_io = false;
    uint64_t controller_location = kUnknownLocation;
    SmartSnapshot smart;
    bool foreign_metadata() const { return (flags & kPdfForeignMetadata) != 0; }

  protected:
    LumraPhysicalDrive(const KernelPtr& kernel, const DmaSpacePtr& dma_space, const GpuPtr& gpu,
                       const LedPtr& led_manager, lumra::IPCPage* ipc_page,
                       const luapi::PhysicalDriveConfig& config);

    // The drive slot's doorbell page in the DMA space.
    DMAMapping dma_doorbell_page() const;
    // The LED update of the kinds that have a bay LED (NVMe PCI, SCSI).
    void update_bay_led();
    // The device's NUMA node, read once per bring-up: it cannot change while the controller
    // is up, and asking opens the device, which list calls must not pay for every drive.
    void read_numa_node();
    int32_t device_numa_node = -1;
    // Sets PDF_DISABLED and rebuild position 0 (unless disabled already) and recomputes.
    void mark_offline();
    // The drive's LED manager, or the process-wide one.
    std::shared_ptr<DriveLedService> leds() const;
    // Set while the drive is declared missing though its controller may still be there (it
    // stopped answering an admin command): the GPU engine's word for the drive is then left as
    // it stands. MISSING there ends the engine's commands to the drive at once and hands their
    // pages on, which only a drive that is gone allows; a drive that may still move their data
    // is timed out by the engine instead, which holds the pages of its unanswered commands.
    bool keep_engine_state = false;

  private:
    int retry_busy(int (LumraPhysicalDrive::*op)());
    void publish_to_ipc();
};

// Resolves a drive GUID to its device path and kind by its prefix ("lumra.nvmeof:",
// "lumra.fake:", "lumra.blk:", "t10.", "naa.", else an NQN or a namespace WWID of the NVMe
// subsystems). subsystems: the listing to use, null for a fresh one. 0 or a negative errno.
int resolve_pd_device(const std::string& guid, std::string& devpath, uint32_t& pd_type,
                      const NVMeSubsystemList* subsystems = nullptr);
