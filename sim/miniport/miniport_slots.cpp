// Drive slots: NVMe controllers bound to the product driver, block and fake slots, doorbell
// forwarding, internal I/O and the security relay.
#include <fstream>
#include <cstring>

#include <nlohmann/json.hpp>

#include "lumrasim/nvme_controller.h"
#include "lumrasim/nvme_status.h"
#include "lumrasim/opal_model.h"
#include "lumrasim/trace.h"
#include "../opal/opal_slot_media.h"
#include "miniport_runtime.h"

namespace lumra::sim {
namespace {

// Each controller gets its own 1 MiB register window: bar_index 3 lands at 0xF0'0030'0000. Indexes
// must differ between controllers, or their windows coincide.
constexpr uint64_t kBarBase = 0xF0'0000'0000;
constexpr uint64_t kBarSpacing = 0x10'0000;
// Win32 error numbers, which the handlers below return as their result, with 0 for success.
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorInsufficientBuffer = 122;
constexpr uint32_t kErrorAlreadyExists = 183;
constexpr uint32_t kErrorNoMoreItems = 259;
constexpr uint32_t kErrorIoDevice = 1117;

// Rounds down: 1024 gives 10, 1000 gives 9. Both 0 and 1 give 0.
int log2_floor(uint32_t v) {
    int n = 0;
    while (v > 1) v >>= 1, ++n;
    return n;
}


}  // namespace

// Restores which instance each NQN had before. A missing, unreadable or malformed file is no
// error: the map just gains nothing and controllers take the lowest free slot.
void MiniportRuntime::load_instances() {
    if (settings_.instance_file.empty()) return;
    std::ifstream f(settings_.instance_file);
    if (!f) return;
    // The false turns exceptions off. Bad JSON comes back as a discarded value, which the
    // is_object test then rejects.
    const auto j = nlohmann::json::parse(f, nullptr, false);
    if (!j.is_object()) return;
    // Entries outside 0 to 31 are dropped here because attach_controller uses a remembered number
    // as an index into slots_ without checking it again.
    for (const auto& [nqn, v] : j.items())
        if (v.is_number_integer() && v.get<int>() >= 0 && v.get<int>() < mp::kInstances)
            instance_by_nqn_[nqn] = v.get<int>();
}

// The caller holds mu_, which guards instance_by_nqn_. The whole map is written each time, under a
// temporary name first, so a half-written file never carries the real name.
void MiniportRuntime::save_instances_locked() {
    if (settings_.instance_file.empty()) return;
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [nqn, i] : instance_by_nqn_) j[nqn] = i;
    const std::string tmp = settings_.instance_file + ".tmp";
    {
        // The inner scope closes the stream, so its buffer is flushed before the rename.
        std::ofstream f(tmp, std::ios::trunc);
        f << j.dump(2) << "\n";
    }
    std::rename(tmp.c_str(), settings_.instance_file.c_str());
}

// Returns the instance number, or -1 on failure. The slot is claimed under mu_, the controller is
// brought up without the lock, and the lock is taken again only to undo the claim if that fails.
int MiniportRuntime::attach_controller(const NvmeModelDesc& desc, uint32_t bar_index,
                                       std::shared_ptr<OpalModel> opal) {
    const std::string nqn = nvme_effective_nqn(desc);
    std::shared_ptr<ControllerHost> host;
    int instance = -1;
    {
        std::lock_guard lock(mu_);
        // Attaching an NQN that already has an instance returns that number, without another
        // bring-up or event.
        auto existing = controllers_.find(nqn);
        if (existing != controllers_.end() && existing->second.instance >= 0)
            return existing->second.instance;
        // The remembered slot wins if it is free, otherwise the lowest free one. If 5 is
        // remembered but taken, and 0 and 1 are in use, the controller gets 2, and 2 is remembered
        // from then on.
        auto remembered = instance_by_nqn_.find(nqn);
        if (remembered != instance_by_nqn_.end() && slots_[remembered->second].kind == SlotKind::kFree)
            instance = remembered->second;
        for (int i = 0; instance < 0 && i < mp::kInstances; ++i)
            if (slots_[i].kind == SlotKind::kFree) instance = i;

        ControllerEntry& e = controllers_[nqn];
        // An entry left by an attach that got no slot or failed to come up still has its
        // controller and host, and these are used again.
        if (!e.ctrl) {
            // Taken first: a full physical map leaves no half-made entry behind.
            auto memory = private_memory_.find(nqn);
            if (memory == private_memory_.end())
                memory = private_memory_
                             .emplace(nqn, ControllerHost::allocate_memory(*phys_, private_floor_,
                                                                           desc.name))
                             .first;
            e.desc = desc;
            e.bar_index = bar_index;
            e.opal = opal;
            e.ctrl = std::make_shared<NvmeController>(desc, *phys_, kBarBase + bar_index * kBarSpacing);
            e.ctrl->set_strict(settings_.strict);
            if (opal) e.ctrl->attach_opal(opal);
            // The sink holds only a weak pointer. The runtime owns the controller, so a shared one
            // would form a cycle that keeps both alive.
            std::weak_ptr<MiniportRuntime> weak = weak_from_this();
            e.ctrl->set_event_sink([weak, nqn](int code) {
                if (auto rt = weak.lock()) rt->raise_event(code, nqn);
            });
            e.host = std::make_shared<ControllerHost>(*phys_, e.ctrl, memory->second);
        }
        // With no free instance the controller stays unattached and its query fails.
        if (instance < 0) return -1;
        // Claimed under the same lock that found the slot free, so a concurrent attach cannot pick
        // it too.
        slots_[instance].kind = SlotKind::kNvme;
        slots_[instance].nqn = nqn;
        e.instance = instance;
        host = e.host;
        instance_by_nqn_[nqn] = instance;
        save_instances_locked();
    }
    // On failure the slot is freed and the entry goes back to -1. The remembered instance stays,
    // so a later attempt prefers the same slot.
    if (host->bring_up() != 0) {
        std::lock_guard lock(mu_);
        slots_[instance] = Slot{};
        controllers_[nqn].instance = -1;
        return -1;
    }
    raise_event(0, nqn);
    return instance;
}

// Resets a controller only if it reports a fatal status. A healthy one returns 0 with no reset and
// no event.
uint32_t MiniportRuntime::recover_controller(const std::string& nqn) {
    std::shared_ptr<ControllerHost> host;
    {
        std::lock_guard lock(mu_);
        auto it = controllers_.find(nqn);
        if (it == controllers_.end() || it->second.instance < 0) return kErrorFileNotFound;
        // The copied pointer keeps the host alive while bring_up runs without mu_.
        host = it->second.host;
    }
    if (!host->controller().fatal_status()) return 0;
    // The controller reset clears the fatal status; its I/O queues are gone, so the service
    // learns of the drive again and prepares it anew.
    if (uint32_t err = host->bring_up()) return err;
    raise_event(0, nqn);
    return 0;
}

// Unlike recover_controller, this brings the controller up whatever its status is. The event goes
// out only on success, a failure is traced and returned.
uint32_t MiniportRuntime::reattach_controller(const std::string& nqn) {
    std::shared_ptr<ControllerHost> host;
    {
        std::lock_guard lock(mu_);
        auto it = controllers_.find(nqn);
        if (it == controllers_.end() || it->second.instance < 0) return kErrorFileNotFound;
        host = it->second.host;
    }
    // The controller came back from power-on: the miniport's own queues are set up again;
    // the I/O queues of the slot wait for the service's IOCTL_PCI_NVME_RESET.
    if (uint32_t err = host->bring_up()) {
        trace::emit("miniport.reattach_failed", {{"nqn", nqn}, {"error", err}});
        return err;
    }
    raise_event(0, nqn);
    return 0;
}

// Frees the slot and the entry but leaves private_memory_ and instance_by_nqn_ alone, so the same
// NQN gets its memory back and, if still free, its old slot. An unknown NQN is ignored.
void MiniportRuntime::detach_controller(const std::string& nqn) {
    ControllerEntry gone;
    {
        std::lock_guard lock(mu_);
        auto it = controllers_.find(nqn);
        if (it == controllers_.end()) return;
        if (it->second.instance >= 0) slots_[it->second.instance] = Slot{};
        // Moved out so that the shutdown and stop below run without mu_.
        gone = std::move(it->second);
        controllers_.erase(it);
    }
    if (gone.host) gone.host->shutdown();
    // Stopped now, not when the last holder lets go: the controller may come back on this
    // driver, and a new model at the same BAR window must not lose its watch to this one.
    if (gone.ctrl) gone.ctrl->stop();
}

// Finds the controller by the NQN in the request and answers with the same record, its fields
// filled in. A controller without an instance counts as not found.
uint32_t MiniportRuntime::pci_nvme_query(Command& c) {
    const uint8_t* nqn_field = c.in + mp::query::kNqn;
    // Searches 224 bytes, enough for 223 characters and the terminator. Without a terminator
    // there, building the string below would run past the field.
    const void* nul = std::memchr(nqn_field, 0, mp::query::kNqnBytes + 1);
    if (!nul) return kErrorInvalidParameter;
    // Strict mode wants everything around the name to be zero. The second range starts at 300
    // because byte 299 belongs to the terminator search above.
    if (settings_.strict && (!mp::all_zero(c.in, mp::query::kNqn) ||
                             !mp::all_zero(c.in + 300, mp::kQueryBytes - 300)))
        return kErrorInvalidParameter;
    const std::string nqn(reinterpret_cast<const char*>(nqn_field));

    std::shared_ptr<ControllerHost> host;
    ControllerEntry entry;
    {
        std::lock_guard lock(mu_);
        auto it = controllers_.find(nqn);
        if (it == controllers_.end() || it->second.instance < 0) return kErrorFileNotFound;
        // A copy of the entry: its shared pointers keep the controller and host alive if a detach
        // runs after the lock is released.
        entry = it->second;
    }
    host = entry.host;
    const NvmeModelDesc& d = entry.desc;
    const NvmeIdentifyPage& id = host->identify_controller();
    const uint64_t cap = nvme_cap_register(d);

    // Copied first, so the NQN and every byte not stored below come back as they were sent.
    std::memcpy(c.out, c.in, mp::kQueryBytes);
    uint8_t* o = c.out;
    mp::store<uint64_t>(o + mp::query::kBar0, entry.ctrl->bar0_phys());
    // 131072 sectors of 512 bytes, or 64 MiB, are held back: a 1 GiB namespace of 2097152 sectors
    // reports 1966080.
    mp::store<uint64_t>(o + mp::query::kUsableSectors, host->namespace_bytes() / 512 - 131072);
    mp::store<int32_t>(o + mp::query::kInstance, entry.instance);
    // One less than the number of queues pci_nvme_reset creates. dblfw_setup adds the one back to
    // the count it is given.
    mp::store<int32_t>(o + mp::query::kIoQueues, host->io_queues() - 1);
    // Bits 32 to 35 of CAP hold the stride as a power of two over 4 bytes: 0 means 4 bytes, 4
    // means 64.
    mp::store<uint16_t>(o + mp::query::kDoorbellStride, uint16_t(4u << ((cap >> 32) & 0xF)));
    mp::store<uint16_t>(o + mp::query::kForcedForwarding, d.forced_forwarding ? 1 : 0);
    // The low 16 bits of CAP hold the largest queue size minus one. A value of 1023 means 1024
    // entries, log2 is 10, and the cap of 9 brings it to 512. pci_nvme_reset must use the same
    // formula, or its queues would differ from the length reported here.
    mp::store<uint16_t>(o + mp::query::kQueueLengthLog2,
                        uint16_t(std::min(log2_floor(uint32_t(cap & 0xFFFF) + 1), 9)));
    // Identify byte 77 gives the transfer limit as a power of two in pages, so 5 means 32 pages.
    // Zero means the drive sets no limit, and 256 is reported instead.
    mp::store<uint16_t>(o + mp::query::kMaxTransferPages, uint16_t(id[77] ? 1u << id[77] : 256u));
    mp::store<uint16_t>(o + mp::query::kLbaShift, uint16_t(log2_floor(host->lba_bytes())));
    mp::store<uint16_t>(o + mp::query::kMpsMin, uint16_t((cap >> 48) & 0xF));
    // Model and serial are fixed-width Identify fields, copied whole without a terminator.
    std::memcpy(o + mp::query::kModel, id.data() + 24, 40);
    std::memcpy(o + mp::query::kSerial, id.data() + 4, 20);
    // Bits 24 to 31 of CAP count in units of 500 ms: 20 becomes 10000 ms.
    mp::store<uint32_t>(o + mp::query::kTimeoutMs, uint32_t((cap >> 24) & 0xFF) * 500);
    mp::store<uint32_t>(o + mp::query::kGpuParam, d.gpu_param);
    c.returned = mp::kQueryBytes;
    return 0;
}

uint32_t MiniportRuntime::pci_nvme_dealloc(Command& c) {
    std::shared_ptr<ControllerHost> host;
    {
        std::lock_guard lock(mu_);
        auto* e = entry_by_instance_locked(int(mp::load<uint32_t>(c.in)));
        if (!e) return kErrorInvalidParameter;
        host = e->host;
    }
    // Runs without mu_. The slot stays assigned to the controller.
    return host->deallocate_all();
}

// Brings the controller up again, creates its I/O queues in the slot's preallocated buffers, and
// only then marks the slot usable. Any error returns early and leaves the disabled flag as it was.
uint32_t MiniportRuntime::pci_nvme_reset(Command& c) {
    const uint32_t dg_id = mp::load<uint32_t>(c.in);
    const int instance = int(mp::load<uint32_t>(c.in + 4));
    std::shared_ptr<ControllerHost> host;
    {
        std::lock_guard lock(mu_);
        auto* e = entry_by_instance_locked(instance);
        if (!e) return kErrorInvalidParameter;
        host = e->host;
        // Stored before the bring-up, so the new group id stays even if a later step fails.
        slots_[instance].dg_id = dg_id;
    }
    if (uint32_t err = host->bring_up()) return err;
    const uint64_t cap = nvme_cap_register(host->controller().desc());
    const int qlen = std::min(log2_floor(uint32_t(cap & 0xFFFF) + 1), 9);
    // Queue numbers start at 1: slot 2, queue 1 uses index 1025 + 130 = 1155. The lambdas capture
    // locals by reference and must not be kept after this call.
    auto sq = [&](int y) { return prealloc_[mp::kPreDriveSq + instance * mp::kSlotQueues + y - 1]; };
    auto cq = [&](int y) { return prealloc_[mp::kPreDriveCq + instance * mp::kSlotQueues + y - 1]; };
    if (uint32_t err = host->create_io_queues(host->io_queues(), qlen, sq, cq)) return err;
    std::lock_guard lock(mu_);
    // Cleared last, because internal_io refuses a disabled slot and must keep doing so until the
    // queues exist.
    slots_[instance].disabled = false;
    return 0;
}

uint32_t MiniportRuntime::pci_nvme_disable(Command& c) {
    const int instance = int(mp::load<uint32_t>(c.in));
    std::shared_ptr<ControllerHost> host;
    std::unique_ptr<DoorbellForwarder> forwarder;
    {
        std::lock_guard lock(mu_);
        auto* e = entry_by_instance_locked(instance);
        if (!e) return kErrorInvalidParameter;
        host = e->host;
        // Set before anything is torn down, so new internal_io requests already fail while the
        // shutdown is under way.
        slots_[instance].disabled = true;
        forwarder = std::move(slots_[instance].forwarder);
    }
    // The forwarder goes before the controller is disabled, so that no more doorbell writes are
    // passed to it, and outside mu_.
    forwarder.reset();
    host->disable();
    return 0;
}

// Turns the lowest free slot into a fake one backed by sparse media and returns its number in 4
// bytes.
uint32_t MiniportRuntime::alloc_id(Command& c) {
    std::lock_guard lock(mu_);
    for (int i = 0; i < mp::kInstances; ++i) {
        if (slots_[i].kind != SlotKind::kFree) continue;
        Slot& s = slots_[i];
        s.kind = SlotKind::kFake;
        SlotLayout layout{
            [this, i](int q) { return prealloc_[mp::kPreDriveSq + i * mp::kSlotQueues + q - 1]; },
            [this, i](int q) { return prealloc_[mp::kPreDriveCq + i * mp::kSlotQueues + q - 1]; },
            prealloc_[mp::kPreSlotDoorbell + i]};
        // The callback locks mu_, which is held here and is not recursive, so the SlotServer
        // constructor must not call it on this thread.
        s.server = std::make_shared<SlotServer>(*phys_, layout, make_sparse_media(), [this] {
            std::lock_guard l(mu_);
            ++total_cpu_;
        });
        mp::store<uint32_t>(c.out, uint32_t(i));
        c.returned = 4;
        return 0;
    }
    return kErrorNoMoreItems;
}

uint32_t MiniportRuntime::free_id(Command& c) {
    const uint32_t id = mp::load<uint32_t>(c.in);
    // Declared outside the locked block, so the server is destroyed after mu_ is released. Its
    // callback takes mu_, and a teardown waiting for that callback under the lock would deadlock.
    std::shared_ptr<SlotServer> server;
    {
        std::lock_guard lock(mu_);
        if (id >= uint32_t(mp::kInstances) || slots_[id].kind != SlotKind::kFake)
            return kErrorInvalidParameter;
        server = std::move(slots_[id].server);
        slots_[id] = Slot{};
    }
    return 0;
}

// Binds a free slot to the disk named in the request. The name is resolved and the media opened
// before a slot is taken, so a failure there leaves nothing to undo.
uint32_t MiniportRuntime::blk_create(Command& c) {
    // The word at offset 4 must equal 65, the number of queues per slot (mp::kSlotQueues) that the
    // buffer indexes are built on.
    if (mp::load<uint32_t>(c.in + 4) != 65 || c.in[8] != 0) return kErrorInvalidParameter;
    std::u16string pdo;
    // The name field holds 256 UTF-16 units from offset 264 to the end of the 776-byte record. At
    // most 255 may be used: a non-zero last unit means there is no terminator, and the request is
    // refused.
    for (int i = 0; i < 256; ++i) {
        const char16_t u = mp::load<char16_t>(c.in + 264 + 2 * i);
        if (u == 0) break;
        pdo.push_back(u);
        if (i == 255) return kErrorInvalidParameter;
    }
    if (pdo.empty()) return kErrorInvalidParameter;
    BlockMediaResolver resolver;
    {
        std::lock_guard lock(mu_);
        // Copied under the lock so that the resolver itself can run without it.
        resolver = block_resolver_;
        for (const auto& s : slots_)
            if (s.kind == SlotKind::kBlock && s.pdo_name == pdo) return kErrorAlreadyExists;
    }
    BlockMedia media;
    // A disk that is itself a VD disk is refused, just like a name the resolver does not know.
    if (!resolver || resolver(pdo, media) != 0 || media.is_vd_disk) return kErrorInvalidParameter;
    auto file = opal_guarded_media(open_file_media(media.backing_file, media.bytes, media.sector_bytes), media.opal);
    if (!file) return kErrorInvalidParameter;

    std::lock_guard lock(mu_);
    for (int i = 0; i < mp::kInstances; ++i) {
        if (slots_[i].kind != SlotKind::kFree) continue;
        Slot& s = slots_[i];
        s.kind = SlotKind::kBlock;
        s.pdo_name = pdo;
        s.opal = media.opal;
        SlotLayout layout{
            [this, i](int q) { return prealloc_[mp::kPreDriveSq + i * mp::kSlotQueues + q - 1]; },
            [this, i](int q) { return prealloc_[mp::kPreDriveCq + i * mp::kSlotQueues + q - 1]; },
            prealloc_[mp::kPreSlotDoorbell + i]};
        // Moving the file inside the loop is fine because this pass always returns.
        s.server = std::make_shared<SlotServer>(*phys_, layout, std::move(file), [this] {
            std::lock_guard l(mu_);
            ++total_cpu_;
        });
        // The reply is the request with the slot number written over its first word.
        std::memcpy(c.out, c.in, mp::kBlkCreateBytes);
        mp::store<uint32_t>(c.out, uint32_t(i));
        c.returned = mp::kBlkCreateBytes;
        return 0;
    }
    return kErrorNoMoreItems;
}

uint32_t MiniportRuntime::blk_destroy(Command& c) {
    const uint32_t id = mp::load<uint32_t>(c.in);
    // Destroyed on return, after mu_ is released, as in free_id. An internal_io still running
    // holds its own reference and finishes on the old media.
    std::shared_ptr<SlotServer> server;
    {
        std::lock_guard lock(mu_);
        if (id >= uint32_t(mp::kInstances) || slots_[id].kind != SlotKind::kBlock)
            return kErrorInvalidParameter;
        server = std::move(slots_[id].server);
        slots_[id] = Slot{};
    }
    return 0;
}

uint32_t MiniportRuntime::blk_reset(Command& c) {
    const uint32_t dg_id = mp::load<uint32_t>(c.in);
    const uint32_t id = mp::load<uint32_t>(c.in + 4);
    std::lock_guard lock(mu_);
    if (id >= uint32_t(mp::kInstances) ||
        (slots_[id].kind != SlotKind::kBlock && slots_[id].kind != SlotKind::kFake))
        return kErrorInvalidParameter;
    slots_[id].dg_id = dg_id;
    // The pointer is set for both kinds, since alloc_id and blk_create fill in kind and server
    // under one lock.
    slots_[id].server->reset();
    return 0;
}

// Starts forwarding the slot's preallocated doorbell page to the controller's own doorbells,
// replacing any earlier forwarder.
uint32_t MiniportRuntime::dblfw_setup(Command& c) {
    const int instance = int(mp::load<uint32_t>(c.in));
    const uint32_t nrq = mp::load<uint32_t>(c.in + 4);
    const uint32_t dg_id = mp::load<uint32_t>(c.in + 8);
    // At most 64, because one is added below and a slot has 65 queues.
    if (dg_id >= uint32_t(mp::kGroups) || nrq > 64) return kErrorInvalidParameter;
    std::unique_ptr<DoorbellForwarder> old;
    std::lock_guard lock(mu_);
    auto* e = entry_by_instance_locked(instance);
    if (!e) return kErrorInvalidParameter;
    Slot& s = slots_[instance];
    s.dg_id = dg_id;
    // The old forwarder goes first: it watches the same doorbell page, and its unwatch would
    // take the new one's watch with it.
    old = std::move(s.forwarder);
    old.reset();
    std::shared_ptr<NvmeController> ctrl = e->ctrl;
    // The callback holds its own reference to the controller, so notify() has a live object for as
    // long as the forwarder exists.
    s.forwarder = std::make_unique<DoorbellForwarder>(
        *phys_, prealloc_[mp::kPreSlotDoorbell + instance], ctrl->bar0() + kNvmeDoorbellBase,
        ctrl->desc().doorbell_stride_bytes(), int(nrq) + 1, [ctrl] { ctrl->notify(); });
    return 0;
}

uint32_t MiniportRuntime::dblfw_clear(Command& c) {
    const uint32_t instance = mp::load<uint32_t>(c.in);
    if (instance >= uint32_t(mp::kInstances)) return kErrorInvalidParameter;
    // Taken out under the lock but destroyed on return, after it is released. A slot without a
    // forwarder also returns 0.
    std::unique_ptr<DoorbellForwarder> old;
    {
        std::lock_guard lock(mu_);
        old = std::move(slots_[instance].forwarder);
    }
    return 0;
}

// Reads (type 0), writes (1) or flushes (2) at any byte offset of a drive in an NVMe or block
// slot. Both kinds share the range check and the rounding to whole LBAs, and differ only in who
// does the transfer.
uint32_t MiniportRuntime::internal_io(Command& c) {
    if (c.in_len < mp::kInternalIoHeaderBytes) return kErrorInvalidParameter;
    const int instance = int(mp::load<uint32_t>(c.in + 4));
    const uint32_t type = mp::load<uint32_t>(c.in + 8);
    const uint64_t offset = mp::load<uint64_t>(c.in + 24);
    const uint32_t length = uint32_t(mp::load<uint64_t>(c.in + 32));
    if (mp::load<uint32_t>(c.in + 12) != 0 || type > 2) return kErrorInvalidParameter;
    // A write must carry exactly its data after the header. The sum is 64-bit, so a length near
    // 2^32 cannot wrap into a match. Reads and flushes carry the header alone.
    if (type == 1 && c.in_len != mp::kInternalIoHeaderBytes + uint64_t(length)) return kErrorInvalidParameter;
    if (type != 1 && c.in_len != mp::kInternalIoHeaderBytes) return kErrorInvalidParameter;
    if (type == 0 && (c.out_len < length || !c.out)) return kErrorInsufficientBuffer;

    std::shared_ptr<ControllerHost> host;
    std::shared_ptr<SlotServer> server;  // held, so a concurrent BLK_DESTROY cannot free the media
    SlotMedia* block = nullptr;
    {
        std::lock_guard lock(mu_);
        if (instance < 0 || instance >= mp::kInstances) return kErrorInvalidParameter;
        Slot& s = slots_[instance];
        // A disabled controller has no queues until its next reset: the request fails at once
        // instead of ringing a doorbell the controller would take for a stray one.
        if (s.kind == SlotKind::kNvme && s.disabled) return kErrorIoDevice;
        // The entry exists whenever the kind is kNvme, since attach and detach change both under
        // one lock.
        if (s.kind == SlotKind::kNvme) host = entry_by_instance_locked(instance)->host;
        else if (s.kind == SlotKind::kBlock) server = s.server, block = &server->media();
        else return kErrorInvalidParameter;  // fake and free slots have no media to reach
        ++total_cpu_;
        ++inflight_cpu_;
    }
    // Lowers inflight_cpu_ on every return path below. It is created after the block above has
    // released mu_, because its destructor locks it again.
    struct InFlight {
        MiniportRuntime* rt;
        ~InFlight() {
            std::lock_guard lock(rt->mu_);
            --rt->inflight_cpu_;
        }
    } in_flight{this};

    if (type == 2) return host ? host->flush() : (block->flush() ? 0 : kErrorIoDevice);

    // Block slots are addressed in 512-byte units.
    const uint32_t lba = host ? host->lba_bytes() : 512;
    const uint64_t media_bytes = host ? host->namespace_bytes() : block->sectors() * 512;
    // Written so that an offset near 2^64 cannot wrap past the check.
    if (length > media_bytes || offset > media_bytes - length) return kErrorInvalidParameter;
    if (length == 0) return 0;
    // Partial LBAs at either end are read, merged and written back whole.
    const uint64_t first = offset / lba, last = (offset + length + lba - 1) / lba;
    const uint32_t count = uint32_t(last - first);
    std::vector<uint8_t> buf(size_t(count) * lba);
    auto read = [&](uint64_t at, uint32_t n, uint8_t* out) -> uint32_t {
        if (host) return host->read_lbas(at, n, out);
        return block->read(at, n, out) ? 0 : kErrorIoDevice;
    };
    // Checked before any transfer, so a refused write does not even read the LBAs it would merge
    // into.
    if (block && block->refusal(type == 1)) return kErrorAccessDenied;  // a locked SED range
    const bool partial = offset % lba || (offset + length) % lba;
    // A write that covers whole LBAs skips this read, as every byte of the buffer is about to be
    // replaced.
    if (type == 0 || partial) {
        if (uint32_t err = read(first, count, buf.data())) return err;
    }
    if (type == 0) {
        std::memcpy(c.out, buf.data() + (offset - first * lba), length);
        c.returned = length;
        return 0;
    }
    // Lays the new bytes over what was read, so the rest of the first and last LBA keeps its
    // contents.
    std::memcpy(buf.data() + (offset - first * lba), c.in + mp::kInternalIoHeaderBytes, length);
    if (host) return host->write_lbas(first, count, buf.data());
    return block->write(first, count, buf.data()) ? 0 : kErrorIoDevice;
}

// Passes a security payload to the slot's drive. The record is a 12-byte header, n bytes of
// payload and a zero word.
uint32_t MiniportRuntime::security_send(Command& c) {
    if (c.in_len < 16) return kErrorInvalidParameter;
    const int instance = int(mp::load<uint32_t>(c.in));
    const uint8_t protocol = c.in[4];
    const uint16_t comid = mp::load<uint16_t>(c.in + 6);
    const uint32_t n = mp::load<uint32_t>(c.in + 8);
    // The length test stands before the load of the trailing word, so that word is read only once
    // n is known to fit the input.
    if (c.in[5] != 0 || uint64_t(n) + 16 != c.in_len || mp::load<uint32_t>(c.in + 12 + n) != 0)
        return kErrorInvalidParameter;
    std::shared_ptr<ControllerHost> host;
    std::shared_ptr<OpalModel> disk_tper;  // a block slot's lower disk answers for itself
    {
        std::lock_guard lock(mu_);
        auto* e = entry_by_instance_locked(instance);
        if (!e && !block_slot_locked(instance)) return kErrorInvalidParameter;
        if (e) host = e->host;
        else disk_tper = slots_[instance].opal;
    }
    // With no TPer behind the block slot, the send succeeds without doing anything.
    if (!host) return disk_tper ? nvme_status_to_win32(disk_tper->if_send(protocol, comid, c.in + 12, n)) : 0;
    if (!(host->controller().desc().oacs & 1)) return 0;  // nothing to relay to
    NvmeCommand cmd;
    // Opcode 0x81 is Security Send. The protocol goes in the top byte of dword 10 and the ComID in
    // the 16 bits below: protocol 1 with ComID 0x07FE gives 0x0107FE00.
    cmd.set_opcode_cid(0x81, 0);
    cmd.dw[10] = uint32_t(protocol) << 24 | uint32_t(comid) << 8;
    cmd.dw[11] = n;
    const NvmeCompletion done = host->admin(cmd, c.in + 12, n, true);
    return done.status ? kErrorIoDevice : 0;
}

// The counterpart of security_send: the header has no payload, and the answer fills the caller's
// output buffer.
uint32_t MiniportRuntime::security_receive(Command& c) {
    const int instance = int(mp::load<uint32_t>(c.in));
    const uint8_t protocol = c.in[4];
    const uint16_t comid = mp::load<uint16_t>(c.in + 6);
    if (mp::load<uint32_t>(c.in + 8) != 0 || c.in[12] != 0) return kErrorInvalidParameter;
    std::shared_ptr<ControllerHost> host;
    std::shared_ptr<OpalModel> disk_tper;
    {
        std::lock_guard lock(mu_);
        auto* e = entry_by_instance_locked(instance);
        if (!e && !block_slot_locked(instance)) return kErrorInvalidParameter;
        if (e) host = e->host;
        else disk_tper = slots_[instance].opal;
    }
    // Cleared before anything is asked, so a block slot without a TPer also answers with zeros,
    // and the full buffer length is reported as returned.
    if (c.out_len) std::memset(c.out, 0, c.out_len);
    c.returned = c.out_len;
    if (!host)
        return disk_tper && c.out_len ? nvme_status_to_win32(disk_tper->if_recv(protocol, comid, c.out, c.out_len))
                                      : 0;
    // A drive without security support answers with zeros: no SED, not locked.
    if (!(host->controller().desc().oacs & 1) || c.out_len == 0) return 0;
    NvmeCommand cmd;
    // Opcode 0x82 is Security Receive. Dword 10 is built as in security_send, and dword 11 carries
    // the size of the output buffer.
    cmd.set_opcode_cid(0x82, 0);
    cmd.dw[10] = uint32_t(protocol) << 24 | uint32_t(comid) << 8;
    cmd.dw[11] = c.out_len;
    const NvmeCompletion done = host->admin(cmd, c.out, c.out_len, false);
    return done.status ? kErrorIoDevice : 0;
}

}  // namespace lumra::sim
