#include "device_state.h"

#include <filesystem>
#include <mutex>

#include "../machine/state_files.h"
#include "lumrasim/machine.h"
#include "lumrasim/trace.h"

namespace lumra::sim::device_state {

using nlohmann::json;

namespace {

std::mutex g_mutex;
std::string g_root;           // guarded by g_mutex
uint64_t g_generation = ~0ull;  // guarded by g_mutex
json g_cached;                // guarded by g_mutex

std::string file_of(const std::string& root) { return root + "/run/devices.json"; }
std::string gen_of(const std::string& root) { return root + "/run/devices.gen"; }

json normalised(json j) {
    if (!j.is_object()) j = json::object();
    for (const char* section : {"disks", "volumes", "features"})
        if (!j.contains(section) || !j[section].is_object()) j[section] = json::object();
    return j;
}

}  // namespace

json get() {
    const std::string root = machine_state_root();
    std::lock_guard<std::mutex> lock(g_mutex);
    const uint64_t gen = state_files::read_counter(gen_of(root));
    if (root != g_root || gen != g_generation) {
        g_cached = normalised(state_files::read_json(file_of(root)));
        g_root = root;
        g_generation = gen;
    }
    return g_cached;
}

void update(const std::function<void(json&)>& change) {
    const std::string root = machine_state_root();
    std::filesystem::create_directories(root + "/run");
    std::lock_guard<std::mutex> lock(g_mutex);
    StateLock state_lock;
    json j = normalised(state_files::read_json(file_of(root)));
    change(j);
    const uint64_t gen = state_files::read_counter(gen_of(root)) + 1;
    state_files::write_json_atomic(file_of(root), j);
    state_files::write_counter(gen_of(root), gen);
    g_cached = j;
    g_root = root;
    g_generation = gen;
}

json disk(const std::string& model) {
    const json all = get();
    auto it = all["disks"].find(model);
    return it == all["disks"].end() ? json::object() : *it;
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
