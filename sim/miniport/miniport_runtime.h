// The run-time state of the simulated miniport (one per owner process).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "completion_workers.h"
#include "controller_host.h"
#include "group_queues.h"
#include "lumrasim/faults.h"
#include "lumrasim/miniport.h"
#include "lumrasim/sim_phys.h"
#include "miniport_records.h"
#include "pci_config.h"
#include "slot_server.h"

namespace lumra::sim {

class OpalModel;

struct Command {
    uint8_t* in = nullptr;  // the payload
    uint32_t in_len = 0;
    uint8_t* out = nullptr;
    uint32_t out_len = 0;
    uint32_t returned = 0;
};

class MiniportRuntime : public std::enable_shared_from_this<MiniportRuntime> {
public:
    explicit MiniportRuntime(MiniportSettings settings);
    ~MiniportRuntime();

    uint32_t ioctl(uint32_t code, const void* in, uint32_t in_len, void* out, uint32_t out_len,
                   uint32_t* returned);
    uint32_t ioctl_overlapped(uint32_t code, const void* in, uint32_t in_len, void* out,
                              uint32_t out_len, uint32_t* returned, MiniportCompletion complete);
    uint32_t dispatch(uint32_t inner, const void* spec, Command& c);
    // Ends the run-time (idempotent): see Miniport::shutdown.
    void shutdown();

    // One envelope on its way: the checked command, its payload copy and its fault action.
    struct Request {
        uint32_t inner = 0;
        const void* spec = nullptr;
        std::vector<uint8_t> payload;
        faults::Action fault;
    };
    bool completes_pending(uint32_t inner) const;
    uint32_t accept(const uint8_t* in, uint32_t in_len, void* out, uint32_t out_len, Request& r);
    uint32_t execute(Request& r, void* out, uint32_t out_len, uint32_t* returned);

    // --- memory (miniport_memory.cpp)
    void build_memory();
    uint32_t get_dma_pool(Command& c);
    uint32_t map_addr(Command& c);
    uint32_t unmap_addr(Command& c);
    uint32_t get_prealloc_mem(Command& c);

    // --- drive slots (miniport_slots.cpp)
    int attach_controller(const NvmeModelDesc& desc, uint32_t bar_index, std::shared_ptr<OpalModel> opal);
    void detach_controller(const std::string& nqn);
    uint32_t recover_controller(const std::string& nqn);
    uint32_t reattach_controller(const std::string& nqn);
    uint32_t pci_nvme_query(Command& c);
    uint32_t pci_nvme_dealloc(Command& c);
    uint32_t pci_nvme_reset(Command& c);
    uint32_t pci_nvme_disable(Command& c);
    uint32_t alloc_id(Command& c);
    uint32_t free_id(Command& c);
    uint32_t blk_create(Command& c);
    uint32_t blk_destroy(Command& c);
    uint32_t blk_reset(Command& c);
    uint32_t dblfw_setup(Command& c);
    uint32_t dblfw_clear(Command& c);
    uint32_t internal_io(Command& c);
    uint32_t security_send(Command& c);
    uint32_t security_receive(Command& c);

    // --- groups and virtual drives (miniport_groups.cpp)
    uint32_t dg_create(Command& c);
    uint32_t dg_destroy(Command& c);
    uint32_t dg_reset(Command& c);
    uint32_t dg_resume(Command& c);
    uint32_t vd_create(Command& c);
    uint32_t vd_destroy(Command& c);
    uint32_t vd_resume(Command& c);
    void set_vd_timeout_ms(uint32_t ms);

    // --- events
    void raise_event(int32_t code, const std::string& text);

    struct ControllerEntry {
        NvmeModelDesc desc;
        uint32_t bar_index = 0;
        std::shared_ptr<OpalModel> opal;
        std::shared_ptr<NvmeController> ctrl;
        std::shared_ptr<ControllerHost> host;
        int instance = -1;
    };
    enum class SlotKind { kFree, kNvme, kBlock, kFake };
    struct Slot {
        SlotKind kind = SlotKind::kFree;
        std::string nqn;  // NVMe slots
        uint32_t dg_id = 0;
        bool disabled = false;
        std::shared_ptr<SlotServer> server;  // block and fake slots
        std::u16string pdo_name;             // block slots
        std::shared_ptr<OpalModel> opal;     // block slots: the lower disk's TPer
        std::unique_ptr<DoorbellForwarder> forwarder;
    };
    struct Group {
        bool live = false;
        std::array<uint8_t, mp::kDgCreateBytes> record{};
        uint64_t total_blocks = 0;
        std::shared_ptr<GroupQueues> queues;
        std::map<uint32_t, std::shared_ptr<VdDisk>> vds;
        std::map<uint32_t, std::pair<uint64_t, uint64_t>> vd_ranges;  // vd -> [offset, end)
        std::map<uint32_t, bool> vd_consistent;
        bool read_only = false;
    };

    ControllerEntry* entry_by_instance_locked(int instance);
    bool block_slot_locked(int instance) const {
        return instance >= 0 && instance < mp::kInstances && slots_[instance].kind == SlotKind::kBlock;
    }

    MiniportSettings settings_;
    std::unique_ptr<SimPhys> phys_;
    std::vector<uint64_t> prealloc_;  // kPreallocCount entries
    struct Pool {
        int node = 0;
        uint64_t kernel = 0, gpu = 0;
    };
    std::vector<Pool> pools_;
    uint32_t kernel_table_pages_ = 0, gpu_table_pages_ = 0;
    std::unique_ptr<StagingPages> staging_;
    uint64_t private_floor_ = 0;
    PciConfigSpaces pci_;

    mutable std::mutex mu_;  // everything below
    struct Mapping {
        uint64_t phys, host, len;
    };
    std::vector<Mapping> mappings_;
    uint32_t unmap_mismatches_ = 0;
    std::map<std::string, ControllerEntry> controllers_;  // by NQN
    // The private memory of every controller that was ever attached, by NQN: a controller
    // that comes back to the product's driver takes its own again.
    std::map<std::string, ControllerHost::Memory> private_memory_;
    std::map<std::string, int> instance_by_nqn_;           // persistent choice
    std::array<Slot, mp::kInstances> slots_;
    std::array<Group, mp::kGroups> groups_;
    std::map<std::string, int32_t> pd_dg_ids_;
    std::vector<std::string> forcekmem_;
    uint32_t vd_timeout_ms_ = 0;  // of posted VD disk requests; 0 = none
    int32_t total_cpu_ = 0;
    int32_t inflight_cpu_ = 0;
    BlockMediaResolver block_resolver_;
    VdDiskHooks vd_hooks_;

    // Custom events go out in order on their own thread, never under mu_.
    std::mutex event_mu_;
    std::condition_variable event_cv_;
    std::deque<std::pair<int32_t, std::string>> events_;  // guarded by event_mu_
    MiniportEventSink event_sink_;                        // guarded by event_mu_
    bool event_stop_ = false;                             // guarded by event_mu_
    std::atomic<bool> stopped_{false};
    std::thread event_thread_;

    // Last member: destroyed first, while everything the commands use still exists.
    CompletionWorkers workers_;

private:
    void load_instances();
    void save_instances_locked();
    friend class Miniport;
};

}  // namespace lumra::sim
