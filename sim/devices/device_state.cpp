#include "device_state.h"

#include <filesystem>
#include <memory>
#include <mutex>

#include "../machine/mapped_counter.h"
#include "../machine/state_files.h"
#include "lumrasim/machine.h"
#include "lumrasim/state.h"
#include "lumrasim/trace.h"

namespace lumra::sim::device_state {

using nlohmann::json;

namespace {

// The state as this process last read it, and the generation it was read at. Every disk I/O
// asks for it: while the mapped counter still shows that generation, nothing is read.
struct Cache {
    std::mutex mutex;
    std::string root;                      // guarded by mutex: the root the state was read for
    uint64_t generation = MappedCounter::kRetired;  // guarded by mutex
    std::shared_ptr<const json> state;     // guarded by mutex
    MappedCounter counter;                 // guarded by mutex
};

Cache& cache() {
    static Cache* c = [] {
        auto* made = new Cache;
        // Another state root (or a reboot) drops what was read for the old one.
        add_reset_hook([made] {
            std::lock_guard<std::mutex> lock(made->mutex);
            made->root.clear();
            made->generation = MappedCounter::kRetired;
            made->state.reset();
            made->counter.unmap();
        });
        return made;
    }();
    return *c;
}

std::string file_of(const std::string& root) { return root + "/run/devices.json"; }
std::string gen_of(const std::string& root) { return root + "/run/devices.gen"; }
std::string seq_of(const std::string& root) { return root + "/run/devices.seq"; }

json normalised(json j) {
    if (!j.is_object()) j = json::object();
    for (const char* section : {"disks", "volumes", "features"})
        if (!j.contains(section) || !j[section].is_object()) j[section] = json::object();
    return j;
}

// The generation of the shared file: the mapped counter's, or the counter file's when the
// counter cannot be mapped. Called with the cache's mutex held.
uint64_t shared_generation_locked(Cache& c, const std::string& root) {
    if (c.counter.map(seq_of(root))) {
        const uint64_t mapped = c.counter.load();
        if (mapped != MappedCounter::kRetired) return mapped;
    }
    return state_files::read_counter(gen_of(root));
}

std::shared_ptr<const json> snapshot() {
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.state && c.counter.load() == c.generation) return c.state;
    const std::string root = machine_state_root();
    const uint64_t gen = shared_generation_locked(c, root);
    if (!c.state || root != c.root || gen != c.generation) {
        // Read after the generation: a change in between is seen again at the next look.
        c.state = std::make_shared<const json>(normalised(state_files::read_json(file_of(root))));
        c.root = root;
        c.generation = gen;
    }
    return c.state;
}

bool flag(const json& entry, const char* name) {
    auto it = entry.find(name);
    return it != entry.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

json get() { return *snapshot(); }

DiskFlags disk_flags(const std::string& model) {
    const std::shared_ptr<const json> all = snapshot();
    const json& disks = (*all)["disks"];
    auto it = disks.find(model);
    if (it == disks.end() || !it->is_object()) return {};
    return {flag(*it, "offline"), flag(*it, "read_only")};
}

void update(const std::function<void(json&)>& change) {
    const std::string root = machine_state_root();
    std::filesystem::create_directories(root + "/run");
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    StateLock state_lock;
    json j = normalised(state_files::read_json(file_of(root)));
    change(j);
    const uint64_t gen = state_files::read_counter(gen_of(root)) + 1;
    state_files::write_json_atomic(file_of(root), j);
    state_files::write_counter(gen_of(root), gen);
    // Last: a reader that sees the new generation finds the new file.
    if (c.counter.map(seq_of(root))) c.counter.store(gen);
    c.state = std::make_shared<const json>(std::move(j));
    c.root = root;
    c.generation = gen;
}

json disk(const std::string& model) {
    const std::shared_ptr<const json> all = snapshot();
    auto it = (*all)["disks"].find(model);
    return it == (*all)["disks"].end() ? json::object() : *it;
}

void update_disk(const std::string& model, const std::function<void(json&)>& change) {
    update([&](json& j) {
        json& d = j["disks"][model];
        if (!d.is_object()) d = json::object();
        change(d);
    });
}

void count(const std::string& section, const std::string& key, const std::string& counter) {
    trace::emit(section == "volumes" ? "volume." + counter : "disk." + counter, {{"device", key}});
    update([&](json& j) {
        json& e = j[section][key];
        if (!e.is_object()) e = json::object();
        e[counter] = e.value(counter, 0) + 1;
    });
}

}  // namespace lumra::sim::device_state
