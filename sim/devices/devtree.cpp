// The device tree as every process sees it: a cache of <state>/devtree.json that is reloaded
// when the generation moves, changes made under the state lock, and the events and binding
// notices that follow from a change, whichever process made it.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "../machine/state_files.h"
#include "device_events.h"
#include "devtree_store.h"

namespace lumra::sim {

namespace {

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
bool iequal(const std::string& a, const std::string& b) { return lower(a) == lower(b); }

bool is_disk(const Devnode& n) {
    return n.kind == DevnodeKind::nvme_disk || n.kind == DevnodeKind::scsi_disk || n.kind == DevnodeKind::vd_disk;
}

bool owner_alive(int pid) {
    if (pid == 0 || pid == ::getpid()) return true;
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

struct Cache {
    std::string root;
    DevtreeFile file;        // as stored
    std::vector<Devnode> visible;  // file.nodes without the devnodes of dead owners
    bool loaded = false;
};

// Taken before g_mutex by whoever may find consequences of a change, and held until they are
// dispatched, so that a reader that sees the new tree also finds its events raised. Recursive:
// binding listeners read and change the tree themselves.
std::recursive_mutex g_dispatch_mutex;
std::mutex g_mutex;
Cache g_cache;  // guarded by g_mutex

// A binding listener and the threads delivering to it right now: removal waits for them, so
// its owner may free what the listener uses once removal returns.
struct BindingListener {
    std::function<void(const BindingChange&)> fn;
    bool removed = false;                  // guarded by g_binding_mutex
    std::vector<std::thread::id> running;  // guarded by g_binding_mutex; nested calls repeat
};

std::mutex g_binding_mutex;
std::condition_variable g_binding_done;  // a delivery ended
std::map<int, std::shared_ptr<BindingListener>> g_binding_listeners;  // guarded by g_binding_mutex
int g_next_binding_id = 1;                                            // guarded by g_binding_mutex

std::atomic<bool> g_watcher_started{false};

std::vector<Devnode> visible_nodes(const DevtreeFile& f) {
    std::vector<Devnode> out;
    for (const auto& n : f.nodes)
        if (owner_alive(n.owner_pid)) out.push_back(n);
    return out;
}

// What a change between two views of the tree means to this process.
struct Consequences {
    std::vector<DeviceEvent> removals;
    std::vector<BindingChange> bindings;
    std::vector<DeviceEvent> arrivals;
    bool any = false;
};

std::map<std::string, const DeviceInterface*> live_interfaces(const std::vector<Devnode>& nodes) {
    std::map<std::string, const DeviceInterface*> out;
    for (const auto& n : nodes)
        if (n.present)
            for (const auto& i : n.interfaces)
                if (i.active) out[lower(i.path)] = &i;
    return out;
}

DeviceEvent interface_event(DeviceEventKind kind, const DeviceInterface& i) {
    DeviceEvent e;
    e.kind = kind;
    e.class_guid = i.class_guid;
    e.path = i.path;
    return e;
}

Consequences diff(const std::vector<Devnode>& before, const std::vector<Devnode>& after) {
    Consequences c;
    const auto old_ifs = live_interfaces(before);
    const auto new_ifs = live_interfaces(after);
    for (const auto& [key, i] : old_ifs)
        if (!new_ifs.count(key))
            c.removals.push_back(interface_event(DeviceEventKind::interface_removal, *i));
    for (const auto& [key, i] : new_ifs)
        if (!old_ifs.count(key))
            c.arrivals.push_back(interface_event(DeviceEventKind::interface_arrival, *i));
    std::map<std::string, const Devnode*> old_nodes;
    for (const auto& n : before) old_nodes[lower(n.instance_id)] = &n;
    for (const auto& n : after) {
        if (n.kind != DevnodeKind::nvme_controller) continue;
        auto it = old_nodes.find(lower(n.instance_id));
        if (it == old_nodes.end() || it->second->driver == n.driver) continue;
        c.bindings.push_back({n.instance_id, n.model, it->second->driver, n.driver, is_product_driver(n.driver)});
    }
    c.any = !c.removals.empty() || !c.arrivals.empty() || !c.bindings.empty();
    return c;
}

void run_binding_listeners(const BindingChange& change) {
    std::vector<std::shared_ptr<BindingListener>> snapshot;
    {
        std::lock_guard<std::mutex> lock(g_binding_mutex);
        for (const auto& [id, l] : g_binding_listeners) snapshot.push_back(l);
    }
    const std::thread::id self = std::this_thread::get_id();
    for (const auto& l : snapshot) {
        {
            std::lock_guard<std::mutex> lock(g_binding_mutex);
            if (l->removed) continue;  // removed since the snapshot: its owner may be gone
            l->running.push_back(self);
        }
        struct Done {
            BindingListener& l;
            std::thread::id self;
            ~Done() {
                {
                    std::lock_guard<std::mutex> lock(g_binding_mutex);
                    l.running.erase(std::find(l.running.begin(), l.running.end(), self));
                }
                g_binding_done.notify_all();
            }
        } done{*l, self};
        l->fn(change);
    }
}

// Removals first, so that a controller the product driver takes has lost its disks before
// the miniport attaches it; arrivals last, after the miniport let go of a controller.
void dispatch(const Consequences& c) {
    if (!c.any) return;
    for (const auto& e : c.removals) enqueue_device_event(e);
    for (const auto& b : c.bindings) run_binding_listeners(b);
    for (const auto& e : c.arrivals) enqueue_device_event(e);
    DeviceEvent changed;
    changed.kind = DeviceEventKind::devnodes_changed;
    enqueue_device_event(changed);
}

// Brings the cache up to date; returns what changed since this process last looked.
// `create`: build the machine when the state directory has none yet (every caller but the
// watcher, which must not create a machine before the program had its say on which one).
Consequences refresh_locked(bool create = true) {
    register_machine_reset_hook();
    const std::string root = machine_state_root();
    if (g_cache.loaded && g_cache.root == root) {
        if (read_devtree_generation(root) == g_cache.file.generation) {
            // Owners can die without a write; their devnodes vanish from the view.
            auto now = visible_nodes(g_cache.file);
            if (now.size() == g_cache.visible.size()) return {};
            Consequences c = diff(g_cache.visible, now);
            g_cache.visible = std::move(now);
            return c;
        }
    }
    const bool same_machine = g_cache.loaded && g_cache.root == root;
    if (!std::filesystem::exists(root + "/devtree.json")) {
        if (!create) return {};
        ensure_machine_state();
    }
    DevtreeFile f = read_devtree_file(root);
    auto now = visible_nodes(f);
    Consequences c;
    if (same_machine) c = diff(g_cache.visible, now);
    g_cache.root = root;
    g_cache.file = std::move(f);
    g_cache.visible = std::move(now);
    g_cache.loaded = true;
    return c;
}

std::vector<Devnode> current_nodes() {
    std::lock_guard<std::recursive_mutex> dispatching(g_dispatch_mutex);
    Consequences c;
    std::vector<Devnode> nodes;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        c = refresh_locked();
        nodes = g_cache.visible;
    }
    dispatch(c);
    return nodes;
}

int lowest_free_disk_number(const std::vector<Devnode>& nodes) {
    std::vector<int> used;
    for (const auto& n : nodes)
        if (is_disk(n) && n.present && n.disk_number >= 0 && owner_alive(n.owner_pid)) used.push_back(n.disk_number);
    std::sort(used.begin(), used.end());
    int candidate = 0;
    for (int u : used) {
        if (u == candidate) ++candidate;
        else if (u > candidate) break;
    }
    return candidate;
}

bool number_free(const std::vector<Devnode>& nodes, int number) {
    for (const auto& n : nodes)
        if (is_disk(n) && n.present && n.disk_number == number && owner_alive(n.owner_pid)) return false;
    return true;
}

// Runs `edit` on the stored tree under the state lock; writes it back when it returns true.
template <typename Edit>
bool change_tree(Edit edit) {
    std::lock_guard<std::recursive_mutex> dispatching(g_dispatch_mutex);
    Consequences earlier, c;
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        earlier = refresh_locked();
        const std::string root = machine_state_root();
        {
            StateLock state_lock;
            DevtreeFile f = read_devtree_file(root);
            // Devnodes of processes that ended go with them.
            f.nodes.erase(std::remove_if(f.nodes.begin(), f.nodes.end(),
                                         [](const Devnode& n) { return !owner_alive(n.owner_pid); }),
                          f.nodes.end());
            changed = edit(f);
            if (changed) {
                f.generation = std::max(f.generation, read_devtree_generation(root)) + 1;
                write_devtree_file(root, f);
            }
            auto before = g_cache.visible;
            // Changes by other processes that reached us only now are reported as well.
            auto now = visible_nodes(f);
            c = diff(before, now);
            g_cache.file = std::move(f);
            g_cache.visible = std::move(now);
        }
    }
    dispatch(earlier);
    dispatch(c);
    return changed;
}

// The watcher reads the state directory's path and this file's cache, which the exit of the
// process destroys; it is stopped before that (WatcherStop is created after both).
struct Watcher {
    std::mutex mutex;
    std::condition_variable cv;
    bool stopping = false;  // guarded by mutex
    bool running = false;   // guarded by mutex
    std::thread::id id;     // guarded by mutex
    pid_t pid = 0;          // guarded by mutex: a forked child has no watcher to stop
};

Watcher& watcher() {
    static Watcher* w = new Watcher;  // never destroyed: the thread may outlive a stuck stop
    return *w;
}

void watcher_loop() {
    Watcher& w = watcher();
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(w.mutex);
            if (w.cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return w.stopping; })) {
                w.running = false;
                w.cv.notify_all();
                return;
            }
        }
        try {
            std::lock_guard<std::recursive_mutex> dispatching(g_dispatch_mutex);
            Consequences c;
            {
                std::lock_guard<std::mutex> lock(g_mutex);
                c = refresh_locked(false);
            }
            dispatch(c);
        } catch (const std::exception&) {
            // A state directory in the middle of being rebuilt: look again next time.
        }
    }
}

struct WatcherStop {
    ~WatcherStop() {
        Watcher& w = watcher();
        std::unique_lock<std::mutex> lock(w.mutex);
        w.stopping = true;
        w.cv.notify_all();
        if (w.pid != ::getpid()) return;
        if (std::this_thread::get_id() == w.id) return;  // a binding listener ends the process
        // Bounded: a listener stuck at exit must not keep the process from ending.
        w.cv.wait_for(lock, std::chrono::seconds(30), [&] { return !w.running; });
    }
};

void start_watcher() {
    bool expected = false;
    if (!g_watcher_started.compare_exchange_strong(expected, true)) return;
    Watcher& w = watcher();
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        w.running = true;
        w.pid = ::getpid();
        std::thread t(watcher_loop);
        w.id = t.get_id();
        t.detach();
    }
    static WatcherStop stop;
}

}  // namespace

const DeviceInterface* Devnode::interface_of(const std::string& class_guid) const {
    for (const auto& i : interfaces)
        if (iequal(i.class_guid, class_guid)) return &i;
    return nullptr;
}

std::string Devnode::property(const std::string& name) const {
    auto it = properties.find(name);
    return it == properties.end() ? std::string() : it->second;
}

std::string make_interface_path(const std::string& instance_id, const std::string& class_guid) {
    std::string id = instance_id;
    std::replace(id.begin(), id.end(), '\\', '#');
    return "\\\\?\\" + lower(id) + "#" + lower(class_guid);
}

bool is_product_driver(const DriverDesc& d) { return d.description == kProductNvmeDriverDesc; }

uint64_t devtree_generation() {
    // The stored generation, without taking the tree's locks: device handles ask on every I/O.
    const std::string root = machine_state_root();
    if (!std::filesystem::exists(root + "/devtree.json")) ensure_machine_state();
    return read_devtree_generation(root);
}

std::vector<Devnode> devtree_snapshot() { return current_nodes(); }

std::optional<Devnode> find_devnode(const std::string& instance_id) {
    for (auto& n : current_nodes())
        if (iequal(n.instance_id, instance_id)) return n;
    return std::nullopt;
}

std::optional<Devnode> find_devnode_by_model(const std::string& model) {
    for (auto& n : current_nodes())
        if (n.model == model) return n;
    return std::nullopt;
}

std::optional<Devnode> find_devnode_by_interface(const std::string& path) {
    for (auto& n : current_nodes())
        for (const auto& i : n.interfaces)
            if (iequal(i.path, path)) return n;
    return std::nullopt;
}

std::optional<Devnode> find_disk_by_number(int disk_number) {
    for (auto& n : current_nodes())
        if (is_disk(n) && n.present && n.disk_number == disk_number) return n;
    return std::nullopt;
}

std::vector<Devnode> devnodes_with_interface(const std::string& class_guid) {
    std::vector<Devnode> out;
    for (auto& n : current_nodes())
        if (n.present && n.interface_of(class_guid)) out.push_back(n);
    return out;
}

Devnode add_runtime_devnode(Devnode node) {
    node.owner_pid = ::getpid();
    node.present = true;
    for (auto& i : node.interfaces)
        if (i.path.empty()) i.path = make_interface_path(node.instance_id, i.class_guid);
    Devnode stored;
    bool duplicate = false;
    change_tree([&](DevtreeFile& f) {
        for (const auto& n : f.nodes)
            if (iequal(n.instance_id, node.instance_id) && n.present) {
                duplicate = true;
                return false;
            }
        f.nodes.erase(std::remove_if(f.nodes.begin(), f.nodes.end(),
                                     [&](const Devnode& n) { return iequal(n.instance_id, node.instance_id); }),
                      f.nodes.end());
        node.pdo_name = devtree_pdo_name(f.next_pdo++);
        node.properties[kPropPdoName] = node.pdo_name;
        node.properties[kPropParent] = node.parent;
        if (is_disk(node)) node.disk_number = lowest_free_disk_number(f.nodes);
        f.nodes.push_back(node);
        stored = node;
        return true;
    });
    if (duplicate) throw std::invalid_argument("devnode " + node.instance_id + " exists");
    return stored;
}

bool remove_runtime_devnode(const std::string& instance_id) {
    bool found = false;
    change_tree([&](DevtreeFile& f) {
        auto it = std::find_if(f.nodes.begin(), f.nodes.end(), [&](const Devnode& n) {
            return n.owner_pid != 0 && iequal(n.instance_id, instance_id);
        });
        if (it == f.nodes.end()) return false;
        f.nodes.erase(it);
        found = true;
        return true;
    });
    return found;
}

bool set_devnode_data(const std::string& instance_id, const nlohmann::json& data) {
    bool found = false;
    change_tree([&](DevtreeFile& f) {
        for (auto& n : f.nodes)
            if (iequal(n.instance_id, instance_id)) {
                n.data = data;
                found = true;
                return true;
            }
        return false;
    });
    return found;
}

bool set_interface_active(const std::string& instance_id, const std::string& class_guid, bool active) {
    bool found = false;
    change_tree([&](DevtreeFile& f) {
        for (auto& n : f.nodes)
            if (iequal(n.instance_id, instance_id))
                for (auto& i : n.interfaces)
                    if (iequal(i.class_guid, class_guid)) {
                        found = true;
                        i.active = active;
                        return true;
                    }
        return false;
    });
    return found;
}

namespace {

// Namespace disks follow their controller: absent while it is on the product driver or
// unplugged, back with their old number when it is free.
void update_child_disks(DevtreeFile& f, const Devnode& controller, bool controller_present) {
    const bool disks_present = controller_present && !is_product_driver(controller.driver);
    for (auto& d : f.nodes) {
        if (d.kind != DevnodeKind::nvme_disk || !iequal(d.parent, controller.instance_id)) continue;
        if (d.present == disks_present) continue;
        if (!disks_present) {
            if (d.disk_number >= 0) d.data["last_disk_number"] = d.disk_number;
            d.disk_number = -1;
            d.present = false;
        } else {
            const int last = d.data.is_object() ? d.data.value("last_disk_number", -1) : -1;
            d.disk_number = (last >= 0 && number_free(f.nodes, last)) ? last : lowest_free_disk_number(f.nodes);
            d.present = true;
        }
    }
}

}  // namespace

uint32_t set_binding(const std::string& instance_id, const DriverDesc& driver) {
    bool found = false;
    change_tree([&](DevtreeFile& f) {
        for (auto& n : f.nodes) {
            if (!iequal(n.instance_id, instance_id) || n.owner_pid != 0) continue;
            found = true;
            if (n.driver == driver) return false;
            n.driver = driver;
            n.properties[kPropDriverDesc] = driver.description;
            n.properties[kPropDriverInfPath] = driver.inf_name;
            if (n.kind == DevnodeKind::nvme_controller) n.properties[kPropDeviceDesc] = driver.description;
            const Devnode controller = n;
            update_child_disks(f, controller, controller.present);
            return true;
        }
        return false;
    });
    return found ? 0 : 0xE000020Bu;
}

bool set_controller_present(const std::string& model, bool present) {
    bool found = false;
    change_tree([&](DevtreeFile& f) {
        for (auto& n : f.nodes) {
            if (n.kind != DevnodeKind::nvme_controller || n.model != model) continue;
            found = true;
            if (n.present == present) return false;
            n.present = present;
            const Devnode controller = n;
            update_child_disks(f, controller, present);
            return true;
        }
        return false;
    });
    return found;
}

int add_binding_listener(std::function<void(const BindingChange&)> listener) {
    start_watcher();
    std::lock_guard<std::mutex> lock(g_binding_mutex);
    const int id = g_next_binding_id++;
    auto l = std::make_shared<BindingListener>();
    l->fn = std::move(listener);
    g_binding_listeners[id] = std::move(l);
    return id;
}

void remove_binding_listener(int id) {
    std::unique_lock<std::mutex> lock(g_binding_mutex);
    auto it = g_binding_listeners.find(id);
    if (it == g_binding_listeners.end()) return;
    std::shared_ptr<BindingListener> l = std::move(it->second);
    g_binding_listeners.erase(it);
    l->removed = true;
    // A listener that removes itself cannot wait for its own delivery; other threads' it can.
    const std::thread::id self = std::this_thread::get_id();
    g_binding_done.wait(lock, [&] {
        return std::all_of(l->running.begin(), l->running.end(), [&](std::thread::id t) { return t == self; });
    });
}

void prune_dead_owners() {
    change_tree([](DevtreeFile&) { return false; });
}

void reset_devtree_cache() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_cache = Cache{};
}

void start_devtree_watcher() { start_watcher(); }

}  // namespace lumra::sim
