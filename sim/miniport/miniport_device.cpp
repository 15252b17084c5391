// The miniport's place on the simulated host.
#include "lumrasim/miniport_device.h"

#include <unistd.h>

#include <cstring>
#include <mutex>

#include "lumrasim/control.h"
#include "lumrasim/device_object.h"
#include "lumrasim/devtree.h"
#include "lumrasim/machine.h"
#include "lumrasim/nvme_controller.h"
#include "lumrasim/opal_model.h"
#include "lumrasim/sim_phys.h"
#include "lumrasim/state.h"
#include "lumrasim/trace.h"
#include "lumrasim/vd_disk.h"
#include "miniport_host_model.h"
#include "vd_remote.h"

namespace lumra::sim {
namespace {

constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidFunction = 1;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorInsufficientBuffer = 122;
constexpr const char* kOwnerFile = "run/miniport_owner.json";

std::string narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out.push_back(char(c));
    return out;
}

// The owner run-time of this process and the count of its open handles.
struct Ownership {
    // Serialises the start and the end of ownership; taken before mu. The end runs under it
    // without mu, so what the run-time's teardown and a binding delivery need stays free.
    std::mutex lifecycle;
    std::mutex mu;
    std::shared_ptr<Miniport> miniport;  // guarded by mu
    int handles = 0;                     // guarded by mu
    uint64_t generation = 0;             // guarded by mu; counts ownerships, so stale handles are inert
    int binding_listener = -1;           // guarded by mu
    std::map<int, std::shared_ptr<VdDisk>> disks_by_number;  // guarded by mu
};

Ownership& ownership() {
    static Ownership* o = new Ownership;
    return *o;
}

// Claims the machine-wide owner record; returns the living owner's pid when another holds it.
pid_t claim_owner() {
    pid_t other = 0;
    update_json(kOwnerFile, [&](nlohmann::json& j) {
        const pid_t pid = j.value("pid", 0);
        if (pid != 0 && pid != ::getpid() && process_alive(pid)) {
            other = pid;
            return false;
        }
        j["pid"] = ::getpid();
        return true;
    });
    return other;
}

void release_owner() {
    update_json(kOwnerFile, [](nlohmann::json& j) {
        if (j.value("pid", 0) != ::getpid()) return false;
        j["pid"] = 0;
        return true;
    });
}

void add_vd_devnode(const std::shared_ptr<VdDisk>& disk) {
    const VdDiskIdentity& id = disk->identity();
    char tail[16];
    std::snprintf(tail, sizeof tail, "00%u%02x", id.dg_id, id.vd_id);
    Devnode node;
    node.instance_id = std::string("SCSI\\DISK&VEN_LUMRA&PROD_VIRTUAL_DRIVE\\1&2AFD7D61&0&") + tail;
    node.kind = DevnodeKind::vd_disk;
    const Machine& m = current_machine();
    node.parent = m.adapter.instance_id;
    node.properties[kPropFriendlyName] = "LUMRA VIRTUAL DRIVE SCSI Disk Device";
    node.properties[kPropDeviceDesc] = "Disk drive";
    node.interfaces.push_back({kGuidDevinterfaceDisk, "", true, ""});
    node.model = vd_devnode_model(*disk);
    // A new VD under an old name is a new disk: no attributes or counters carry over.
    disk_state_reset(node.model);
    node.data = vd_identity_json(*disk, m.miniport.value("vd_vid", 0xFFFE));
    Devnode stored = add_runtime_devnode(node);
    disk->disk_number = stored.disk_number;
    disk->instance_id = stored.instance_id;
    Ownership& o = ownership();
    std::lock_guard lock(o.mu);
    o.disks_by_number[stored.disk_number] = disk;
}

void remove_vd_devnode(const std::shared_ptr<VdDisk>& disk) {
    if (!disk->instance_id.empty()) remove_runtime_devnode(disk->instance_id);
    Ownership& o = ownership();
    std::lock_guard lock(o.mu);
    o.disks_by_number.erase(disk->disk_number);
}

void attach_bound(Miniport& mp, const std::string& model) {
    const Machine& m = current_machine();
    for (size_t i = 0; i < m.nvme.size(); ++i) {
        if (m.nvme[i].name != model) continue;
        mp.attach_controller(host_nvme_model(m.nvme[i]), uint32_t(i), host_opal_model(m, m.nvme[i]));
    }
}

void add_pci_functions(Miniport& mp, const Machine& m) {
    for (const PciSlotDesc& s : m.pci_slots) {
        MiniportPciFunction f{s.pci.domain, s.pci.bus, s.pci.device, s.pci.function};
        f.vendor = 0x8086;
        f.device_id = 0x347A;
        f.slot_port = true;
        f.attention_indicator = s.attention_indicator;
        f.power_indicator = s.power_indicator;
        f.npem = s.npem;
        mp.add_pci_function(f);
    }
    for (const NvmeControllerDesc& c : m.nvme) {
        MiniportPciFunction f{c.pci.domain, c.pci.bus, c.pci.device, c.pci.function};
        f.vendor = c.vid;
        mp.add_pci_function(f);
    }
    // The die register: absent unless the description gives its value.
    if (m.miniport.is_object() && m.miniport.contains("die_register"))
        mp.poke_pci(uint64_t(0xFF) << 16 | uint64_t(0x1E) << 8 | 3, 0x94, 1,
                    m.miniport["die_register"].get<uint32_t>(), 0);
}

// The description's per-command completion modes ({"0x42410": "pending"}, inner codes in
// hex) and the VD request time-out.
void apply_completion_settings(const nlohmann::json& j, MiniportSettings& s) {
    if (!j.is_object()) return;
    s.vd_request_timeout_ms = j.value("vd_request_timeout_ms", s.vd_request_timeout_ms);
    const auto it = j.find("completion_by_code");
    if (it == j.end() || !it->is_object()) return;
    for (const auto& [code, mode] : it->items()) {
        char* end = nullptr;
        const unsigned long inner = std::strtoul(code.c_str(), &end, 16);
        if (code.empty() || *end != 0 || inner > 0xFFFFFFFFul) {
            trace::emit("miniport.bad_description", {{"completion_by_code", code}});
            continue;
        }
        if (mode == "pending") s.pending_inner_codes.push_back(uint32_t(inner));
    }
}

std::shared_ptr<Miniport> start_runtime() {
    const Machine& m = current_machine();
    MiniportSettings s = host_miniport_settings(m);
    s.instance_file = state_path("miniport.json");
    apply_completion_settings(m.miniport, s);
    auto mp = std::make_shared<Miniport>(s);
    mp->set_event_sink([](int32_t code, const std::string& text) {
        DeviceEvent e;
        e.kind = DeviceEventKind::custom;
        e.code = code;
        e.text = text;
        broadcast_device_event(e);
    });
    mp->set_block_media_resolver(
        [](const std::u16string& pdo, BlockMedia& media) { return host_block_media(pdo, media); });
    mp->set_vd_disk_hooks({add_vd_devnode, remove_vd_devnode});
    add_pci_functions(*mp, m);
    for (const Devnode& n : devtree_snapshot())
        if (n.kind == DevnodeKind::nvme_controller && n.present && is_product_driver(n.driver))
            attach_bound(*mp, n.model);
    return mp;
}

// Ends this process's ownership; the caller holds the lifecycle lock. The binding listener
// goes first (its removal waits for a delivery in progress), then the run-time stops all its
// threads and shuts the controllers down, then the machine-wide record is given back.
void end_ownership(const char* reason) {
    Ownership& o = ownership();
    std::shared_ptr<Miniport> last;
    int listener = -1;
    {
        std::lock_guard lock(o.mu);
        last = std::move(o.miniport);
        listener = o.binding_listener;
        o.binding_listener = -1;
        o.handles = 0;
        ++o.generation;
    }
    if (!last) return;
    if (listener >= 0) remove_binding_listener(listener);
    last->shutdown();  // now, even while other references to it remain
    last.reset();
    release_owner();
    trace::emit("miniport.ownership_end", {{"reason", reason}});
}

// At process exit an owner that never closed its handles still ends its ownership in order,
// before static destruction takes what the run-time's threads use. Created at the first start
// of ownership, after the objects the teardown needs, so it is destroyed before them.
struct ExitRelease {
    pid_t pid = ::getpid();
    ~ExitRelease() {
        if (pid != ::getpid()) return;  // a forked child owns nothing
        Ownership& o = ownership();
        std::lock_guard life(o.lifecycle);
        end_ownership("exit");
    }
};

class MiniportHandle : public DeviceObject {
public:
    MiniportHandle(std::shared_ptr<Miniport> mp, uint64_t generation)
        : mp_(std::move(mp)), generation_(generation) {}
    uint32_t ioctl(uint32_t code, const void* in, uint32_t in_len, void* out, uint32_t out_len,
                   uint32_t* bytes_returned) override {
        return mp_->ioctl(code, in, in_len, out, out_len, bytes_returned);
    }
    uint32_t ioctl_overlapped(uint32_t code, const void* in, uint32_t in_len, void* out,
                              uint32_t out_len, uint32_t* bytes_returned, IoCompletion complete) override {
        return mp_->ioctl_overlapped(code, in, in_len, out, out_len, bytes_returned, std::move(complete));
    }
    void close() override {
        Ownership& o = ownership();
        std::lock_guard life(o.lifecycle);
        mp_.reset();
        {
            std::lock_guard lock(o.mu);
            if (generation_ != o.generation) return;  // that ownership has ended already
            if (--o.handles > 0) return;
        }
        end_ownership("close");
    }

private:
    std::shared_ptr<Miniport> mp_;
    const uint64_t generation_;
};

uint32_t open_adapter(const DeviceOpenRequest& r, std::shared_ptr<DeviceObject>& out) {
    const std::string path = narrow(r.path);
    std::optional<Devnode> node = find_devnode_by_interface(path);
    if (!node || node->kind != DevnodeKind::adapter) return kErrorFileNotFound;
    if (!node->present) return kErrorFileNotFound;
    Ownership& o = ownership();
    std::lock_guard life(o.lifecycle);
    {
        std::lock_guard lock(o.mu);
        if (o.miniport) {
            ++o.handles;
            out = std::make_shared<MiniportHandle>(o.miniport, o.generation);
            return 0;
        }
    }
    if (pid_t other = claim_owner()) {
        trace::emit("miniport.refused", {{"text", "miniport owned by pid " + std::to_string(other)}});
        return kErrorAccessDenied;
    }
    std::shared_ptr<Miniport> mp = start_runtime();
    std::weak_ptr<Miniport> weak = mp;
    const int listener = add_binding_listener([weak](const BindingChange& change) {
        auto mp = weak.lock();
        if (!mp) return;
        if (change.attached) {
            attach_bound(*mp, change.model);
            return;
        }
        const Machine& m = current_machine();
        if (const NvmeControllerDesc* c = m.find_nvme(change.model))
            mp->detach_controller(nvme_effective_nqn(host_nvme_model(*c)));
    });
    static ExitRelease exit_release;
    std::lock_guard lock(o.mu);
    o.miniport = mp;
    o.binding_listener = listener;
    o.handles = 1;
    out = std::make_shared<MiniportHandle>(mp, o.generation);
    return 0;
}

uint32_t open_vd_path(const DeviceOpenRequest& r, std::shared_ptr<DeviceObject>& out) {
    const std::string path = narrow(r.path);
    int number = -1;
    static const char kDrive[] = "\\\\.\\PHYSICALDRIVE";
    if (strncasecmp(path.c_str(), kDrive, sizeof kDrive - 1) == 0) {
        number = std::atoi(path.c_str() + sizeof kDrive - 1);
    } else if (auto node = find_devnode_by_interface(path); node && node->kind == DevnodeKind::vd_disk) {
        number = node->disk_number;
    }
    if (number < 0) return kErrorFileNotFound;
    if (std::shared_ptr<VdDisk> disk = vd_disk(number)) {
        out = open_vd_disk_object(disk, r.desired_access);
        return 0;
    }
    // A VD disk of another process goes through its owner's control socket.
    std::optional<Devnode> node = find_disk_by_number(number);
    if (!node || node->kind != DevnodeKind::vd_disk || !node->present) return kErrorFileNotFound;
    if (node->owner_pid == 0 || node->owner_pid == ::getpid()) return kErrorFileNotFound;
    return open_remote_vd(*node, r, out);
}

nlohmann::json run_hook(const nlohmann::json& body) {
    nlohmann::json out;
    std::shared_ptr<Miniport> mp = owned_miniport();
    if (!mp) {
        out = {{"error", "no miniport owner in this process"}};
        return out;
    }
    const std::string action = body.value("hook", std::string());
    std::string nqn = body.value("nqn", std::string());
    if (nqn.empty() && body.contains("ctrl")) {
        if (const NvmeControllerDesc* c = current_machine().find_nvme(body["ctrl"].get<std::string>()))
            nqn = nvme_effective_nqn(host_nvme_model(*c));
    }
    std::shared_ptr<NvmeController> ctrl = nqn.empty() ? nullptr : mp->controller(nqn);
    uint64_t* work_pending = reinterpret_cast<uint64_t*>(mp->phys().host(mp->prealloc_phys(0)));
    if (action == "ctrl.remove" && ctrl) {
        mp->remove_controller(nqn);
    } else if (action == "ctrl.insert" && ctrl) {
        // A drive put back in its bay was without power: it comes up as after power-on.
        mp->insert_controller(nqn);
    } else if (action == "ctrl.insert" && !nqn.empty() && body.contains("ctrl")) {
        // A drive on the product's driver that was out of its bay when this owner started: it
        // is taken now, as at the start (event 0 once it is ready).
        const std::string model = body["ctrl"].get<std::string>();
        const std::optional<Devnode> node = find_devnode_by_model(model);
        if (!node || !node->present || !is_product_driver(node->driver)) {
            out = {{"error", "controller not present on the product driver"}};
            return out;
        }
        attach_bound(*mp, model);
    } else if (action == "ctrl.power_cycle" && ctrl) {
        mp->power_cycle_controller(nqn);
    } else if (action == "ctrl.fatal" && ctrl) {
        ctrl->fatal();
    } else if (action == "ctrl.recover" && ctrl) {
        if (const uint32_t e = mp->recover_controller(nqn)) {
            out = {{"error", "recovery failed with " + std::to_string(e)}};
            return out;
        }
    } else if (action == "smart" && ctrl) {
        ctrl->set_smart_byte(body.value("offset", uint16_t(0)), body.value("value", uint8_t(0)));
    } else if (action == "vd.timeout") {
        mp->set_vd_request_timeout_ms(body.value("ms", uint32_t(0)));
    } else if (action == "event") {
        mp->raise_event(body.value("code", 0), body.value("text", nqn));
    } else if (action == "ipc.peek") {
        out["value"] = __atomic_load_n(work_pending, __ATOMIC_ACQUIRE);
    } else if (action == "ipc.poke") {
        __atomic_store_n(work_pending, body.value("value", uint64_t(0)), __ATOMIC_RELEASE);
    } else {
        out = {{"error", "unknown hook or controller"}};
        return out;
    }
    out["ok"] = true;
    return out;
}

// The owner's control socket serves the hooks to other processes (simctl, test helpers).
control::Message on_hook(const control::Message& m) {
    control::Message r;
    r.body = miniport_hook(m.body);
    return r;
}

}  // namespace

nlohmann::json miniport_hook(const nlohmann::json& body) {
    // Arguments come from other processes and the command line; one of the wrong JSON type
    // must be refused, not end the owner (the service) on a control-socket thread.
    try {
        return run_hook(body);
    } catch (const nlohmann::json::exception& e) {
        return {{"error", std::string("bad hook arguments: ") + e.what()}};
    }
}

void register_miniport_device() {
    static std::once_flag once;
    std::call_once(once, [] {
        add_device_opener(open_adapter);
        add_device_opener(open_vd_path);
        register_vd_handlers();
        set_bound_controller_lookup(owner_admin_executor);
        control::register_handler("hook", on_hook);
    });
}

std::shared_ptr<Miniport> owned_miniport() {
    Ownership& o = ownership();
    std::lock_guard lock(o.mu);
    return o.miniport;
}

std::shared_ptr<VdDisk> vd_disk(int disk_number) {
    Ownership& o = ownership();
    std::lock_guard lock(o.mu);
    auto it = o.disks_by_number.find(disk_number);
    return it == o.disks_by_number.end() ? nullptr : it->second;
}

}  // namespace lumra::sim
