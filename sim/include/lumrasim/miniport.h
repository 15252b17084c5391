// The simulated product miniport: what stands behind the virtual adapter's storage-port
// handle. It accepts the service envelope (IOCTL_MINIPORT_PROCESS_SERVICE_IRP) with every
// command of the driver interface, owns simulated physical memory (DMA pools and the
// preallocated queue buffers), runs the drive slots of the NVMe controllers bound to the
// product driver, block and fake slots, drive groups with their group queues, virtual drives
// and their disks, internal I/O, doorbell forwarding, custom events and PCI configuration
// spaces.
//
// Its run-time lives in one process, the owner (the first process that opens the adapter).
// Tests may also build a Miniport directly, without the device tree.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lumrasim/nvme_model.h"

namespace lumra::sim {

class SimPhys;
class NvmeController;
class OpalModel;
class VdDisk;
class MiniportRuntime;

struct MiniportSettings {
    std::vector<int> pool_nodes{0};
    uint32_t kernel_pgnr = 16384;
    uint32_t gpu_pgnr = 16384;
    std::string driver_version = "1.0.0.0-sim";
    int32_t cpu_nr = 4;
    bool strict = true;
    // Completion mode: every command pending, or only the listed inner codes; a fault rule
    // with the action "pending" also makes one command pending.
    bool pending_completion = false;
    std::vector<uint32_t> pending_inner_codes;
    // Sim-time limit of a posted VD disk request; 0 waits as long as the GPU side takes.
    uint32_t vd_request_timeout_ms = 0;
    std::string vd_wwid_style = "exact";  // "exact", "i" or "prefix12"
    // Where the persistent instance per NQN is kept; empty keeps it in memory only.
    std::string instance_file;
};

// Media of the disk under a block slot, found by its PDO name.
struct BlockMedia {
    std::string backing_file;  // host path
    uint64_t bytes = 0;
    uint32_t sector_bytes = 512;
    bool is_vd_disk = false;
    std::shared_ptr<OpalModel> opal;  // the disk's TPer, reached through the slot's security relay
};
// Returns 0 and fills `media`, or a Win32 error (2: no such present disk).
using BlockMediaResolver =
    std::function<uint32_t(const std::u16string& pdo_name, BlockMedia& media)>;

// A custom device event of the driver: code 0 drive added, 1 removed, 2 reset, 3 error,
// 4 idle check, with its text (an NQN or empty).
using MiniportEventSink = std::function<void(int32_t code, const std::string& text)>;

// Identity of a VD disk as the devnode presents it.
struct VdDiskIdentity {
    uint32_t dg_id = 0;
    uint32_t vd_id = 0;
    uint64_t block_num = 0;  // 4 KiB blocks
    std::string nqn, model, serial, fw_rev;
    std::array<uint8_t, 16> nguid{};
    std::array<uint8_t, 8> eui64{};
    uint8_t mdts = 0;
    std::string wwid;  // the SCSI name string the disk reports
};
// Called when a VD's disk comes and goes (the device-tree hook-up adds its devnode).
struct VdDiskHooks {
    std::function<void(const std::shared_ptr<VdDisk>& disk)> created;
    std::function<void(const std::shared_ptr<VdDisk>& disk)> destroyed;
};

// A PCI function whose configuration space the miniport's configuration commands reach.
struct MiniportPciFunction {
    uint32_t domain = 0, bus = 0, device = 0, function = 0;
    uint16_t vendor = 0xFFFE;
    uint16_t device_id = 0x0001;
    bool slot_port = false;
    bool attention_indicator = false;
    bool power_indicator = false;
    bool npem = false;
};

struct MiniportCounters {
    int32_t total_gpu = 0, inflight_gpu = 0, total_cpu = 0, inflight_cpu = 0;
    int32_t held_gpu = 0;  // VD disk requests held at a gate, not posted
    int32_t lost_gpu = 0;  // VD disk requests failed at their time-out, not answered yet
    uint32_t unmap_mismatches = 0;
    uint32_t live_mappings = 0;
    uint32_t staging_free_pages = 0;  // kernel-pool pages not lent to a group command
    // Group CQEs of the GPU side that broke the queue protocol, and requests refused for
    // staging pages (each traced as "miniport.gpu_protocol" with its rule).
    int32_t gpu_protocol_errors = 0;
    // Group pollers in their long sleep: no answer was due for a while.
    int32_t resting_pollers = 0;
    // Group CQEs consumed on the GPU side's thread that announced them, and those the pollers
    // found (announced late or not at all); submitter sleeps for answers that ended at their
    // time-out, and of those the ones whose answer had come meanwhile (a lost wake-up).
    int64_t gpu_answers_inline = 0, gpu_answers_by_poller = 0;
    int64_t answer_waits_timed_out = 0, answer_wake_ups_missed = 0;
};

// Completes a pending command: the Win32 result and the count of output bytes written.
using MiniportCompletion = std::function<void(uint32_t error, uint32_t bytes_returned)>;

class Miniport {
  public:
    explicit Miniport(MiniportSettings settings = {});
    ~Miniport();
    Miniport(const Miniport&) = delete;
    Miniport& operator=(const Miniport&) = delete;

    // Ends the run-time now, as the end of ownership does: pending commands finish, VDs and
    // their disks go, every thread stops and the controllers get CC.SHN. Later commands fail
    // with ERROR_DEVICE_NOT_CONNECTED (1167). The destructor does the same.
    void shutdown();

    // DeviceIoControl on the adapter handle: a Win32 error (0 success); `returned` is the
    // count of output bytes written.
    uint32_t ioctl(uint32_t code, const void* in, uint32_t in_len, void* out, uint32_t out_len,
                   uint32_t* returned);
    // The same on an overlapped handle. A command in pending mode returns ERROR_IO_PENDING
    // (997), finishes on a worker thread and then calls `complete` once; the output buffer
    // must stay valid until then. Otherwise the result comes back at once, as from ioctl().
    uint32_t ioctl_overlapped(uint32_t code, const void* in, uint32_t in_len, void* out,
                              uint32_t out_len, uint32_t* returned, MiniportCompletion complete);

    SimPhys& phys();
    uint64_t prealloc_phys(uint32_t index) const;
    const MiniportSettings& settings() const;

    // Attaches a controller bound to the product driver: builds its model with BAR0 at
    // 0xF0_0000_0000 + bar_index * 0x10_0000, brings it up and raises event 0. Returns the
    // kernel instance, or -1 when none is free or the bring-up failed.
    int attach_controller(const NvmeModelDesc& desc, uint32_t bar_index,
                          std::shared_ptr<OpalModel> opal = nullptr);
    // The controller left the product driver: its slot and queues go away.
    void detach_controller(const std::string& nqn);
    std::shared_ptr<NvmeController> controller(const std::string& nqn) const;
    std::shared_ptr<NvmeController> controller_of_instance(int instance) const;

    // Hot-plug hooks of a bound controller.
    void remove_controller(const std::string& nqn);  // stops answering, event 1
    // Back after a removal, or through a power cycle: the controller comes up reset, the
    // miniport brings it up again with its own queues (not the slot's I/O queues, which wait
    // for IOCTL_PCI_NVME_RESET) and raises event 0.
    void insert_controller(const std::string& nqn);
    void power_cycle_controller(const std::string& nqn);
    // The driver's recovery from a fatal status (CSTS.CFS, event 3): a controller reset,
    // then event 0. Nothing happens without the status; 2 for an NQN not attached, or the
    // bring-up's error.
    uint32_t recover_controller(const std::string& nqn);
    void raise_event(int32_t code, const std::string& text);
    // Sim-time limit of posted VD disk requests (0: none), for live and future groups.
    void set_vd_request_timeout_ms(uint32_t ms);
    void add_pci_function(const MiniportPciFunction& f);
    // Sets one configuration register and its write mask (profiles, the die register).
    void poke_pci(uint64_t location, uint32_t offset, uint32_t width, uint32_t value,
                  uint32_t mask);

    void set_event_sink(MiniportEventSink sink);
    void set_block_media_resolver(BlockMediaResolver resolver);
    void set_vd_disk_hooks(VdDiskHooks hooks);

    std::shared_ptr<VdDisk> vd_disk(uint32_t kernel_index) const;
    std::vector<std::shared_ptr<VdDisk>> vd_disks() const;
    MiniportCounters counters() const;

    // The identifier -> group map of IOCTL_SET_PD_DG_ID and the NQNs of IOCTL_FORCEKMEM_SET.
    int32_t pd_dg_id(const std::string& identifier) const;
    std::vector<std::string> forcekmem_nqns() const;

  private:
    std::shared_ptr<MiniportRuntime> rt_;
};

}  // namespace lumra::sim
