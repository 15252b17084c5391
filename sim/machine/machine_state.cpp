// The machine of a state directory: the first-start builder and the per-process cache.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "lumrasim/devtree.h"
#include "lumrasim/machine.h"
#include "lumrasim/state.h"
#include "mapped_counter.h"
#include "state_files.h"

#ifndef LUMRA_SIM_SOURCE_DIR
#define LUMRA_SIM_SOURCE_DIR ""
#endif

namespace lumra::sim {

namespace fs = std::filesystem;
using nlohmann::json;

std::string machine_state_root() { return state_root(); }

namespace {

// Taken before the StateLock when current_machine has to build the state, so no code may take the
// two in the opposite order. It is not recursive: nothing called from build_state may call
// current_machine.
std::mutex g_cache_mutex;
std::shared_ptr<const Machine> g_cached;  // guarded by g_cache_mutex
std::string g_cached_root;                // guarded by g_cache_mutex

// Splits at commas, trims spaces and drops empty items, so "a, b,,c" gives a, b and c. A null
// pointer, as getenv returns for an unset variable, gives an empty list.
std::vector<std::string> split_profiles(const char* text) {
    std::vector<std::string> out;
    if (!text) return out;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) {
        while (!item.empty() && item.front() == ' ') item.erase(item.begin());
        while (!item.empty() && item.back() == ' ') item.pop_back();
        if (!item.empty()) out.push_back(item);
    }
    return out;
}

// An unset or empty LUMRA_SIM_MACHINE selects the built-in description, but a named file that
// cannot be read is an error rather than a reason to fall back. Profiles are applied in both
// cases.
json description_from_environment() {
    json description;
    if (const char* file = std::getenv("LUMRA_SIM_MACHINE"); file && *file) {
        description = state_files::read_json(file);
        if (description.is_null()) throw MachineError(std::string("cannot read machine description ") + file);
    } else {
        description = default_machine_json();
    }
    return apply_machine_profiles(std::move(description), split_profiles(std::getenv("LUMRA_SIM_PROFILE")));
}

// "C:\Program Files\Vantorix" -> <root>/fs/C/Program Files/Vantorix
fs::path host_path_of(const std::string& root, const std::string& windows_path) {
    if (windows_path.size() < 2 || windows_path[1] != ':') throw MachineError("not a drive path: " + windows_path);
    // Leading slashes must go, because joining a path with an absolute right-hand side discards
    // the left one and would leave the state directory.
    std::string rest = windows_path.substr(2);
    for (auto& ch : rest)
        if (ch == '\\') ch = '/';
    while (!rest.empty() && rest.front() == '/') rest.erase(rest.begin());
    // Upper case makes "c:" and "C:" reach the same directory on a case-sensitive host.
    const char drive = static_cast<char>(std::toupper(static_cast<unsigned char>(windows_path[0])));
    return fs::path(root) / "fs" / std::string(1, drive) / rest;
}

void create_sparse_image(const fs::path& path, uint64_t bytes) {
    fs::create_directories(path.parent_path());
    // There is no O_TRUNC, so an image that already exists keeps its contents and is only brought
    // to the requested size. ftruncate extends a file without writing data, so large disks need
    // little real space.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw MachineError("cannot create disk image " + path.string());
    const int rc = ::ftruncate(fd, static_cast<off_t>(bytes));
    ::close(fd);
    if (rc != 0) throw MachineError("cannot size disk image " + path.string());
}

void build_file_tree(const std::string& root, const Machine& m) {
    for (const auto& drive : m.windows.drives) fs::create_directories(fs::path(root) / "fs" / drive);
    for (const auto& folder : m.windows.folders) fs::create_directories(host_path_of(root, folder));
    for (const auto& file : m.windows.files) {
        const fs::path p = host_path_of(root, file);
        fs::create_directories(p.parent_path());
        // An existing file is left as it is.
        if (!fs::exists(p)) std::ofstream(p, std::ios::binary) << "placeholder\r\n";
    }
    for (const auto& copy : m.raw.value("windows", json::object()).value("copies", json::array())) {
        fs::path source = copy.value("source", "");
        if (source.is_relative()) source = fs::path(LUMRA_SIM_SOURCE_DIR) / source;
        if (source.empty() || !fs::is_directory(source)) continue;  // nothing shipped yet
        const fs::path target = host_path_of(root, copy.value("target", ""));
        fs::create_directories(target);
        // Runs after the placeholders are written, so a copied file replaces a placeholder of the
        // same name.
        fs::copy(source, target, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }
}

void build_disk_images(const std::string& root, const Machine& m) {
    // Joining with an absolute backing path yields that path unchanged, in line with
    // nvme_model_desc.
    for (const auto& c : m.nvme)
        for (const auto& ns : c.namespaces) create_sparse_image(fs::path(root) / ns.backing_file, ns.bytes);
    for (const auto& d : m.disks) create_sparse_image(fs::path(root) / d.backing_file, d.bytes);
}

// The registry lives with the Win32 registry calls; the builder leaves its seed in
// <state>/registry-seed.json, which the registry applies when it creates its hive.
void write_registry_seed(const std::string& root, const Machine& m) {
    json seed = json::array();
    for (const auto& r : m.windows.registry)
        seed.push_back({{"key", r.key}, {"name", r.name}, {"type", r.type}, {"value", r.value}});
    state_files::write_json_atomic(root + "/registry-seed.json", seed);
}

void build_state(const std::string& root, const json& description) {
    // Parsing comes first, so a refused description throws before anything is written. A later
    // failure leaves no machine.json, and the next start builds again.
    const Machine m = parse_machine(description);
    build_disk_images(root, m);
    build_file_tree(root, m);
    write_registry_seed(root, m);
    build_devtree(m);
    // machine.json last: its presence tells every process that the machine is complete.
    state_files::write_json_atomic(root + "/machine.json", description);
}

}  // namespace

// Returns true only if this call built the state. The first test avoids the lock in the usual
// case; the second, made under the lock, prevents a second build.
bool ensure_machine_state() {
    register_machine_reset_hook();
    const std::string root = machine_state_root();
    if (fs::exists(root + "/machine.json")) return false;
    StateLock lock;
    if (fs::exists(root + "/machine.json")) return false;  // another process built it meanwhile
    build_state(root, description_from_environment());
    return true;
}

void rebuild_machine_state() {
    const std::string root = machine_state_root();
    {
        StateLock lock;
        // machine.json goes first, so from then on the state counts as incomplete. Items that do
        // not exist are no error. The "fs" tree is not removed, so files in it survive a rebuild.
        for (const char* item : {"machine.json", "devtree.json", "devtree.gen", "registry-seed.json"})
            fs::remove(fs::path(root) / item);
        fs::remove_all(fs::path(root) / "disks");
        // Must run while the run directory still exists, as it works on the counters in it.
        retire_mapped_counters(root + "/run");
        fs::remove_all(fs::path(root) / "run");
        build_state(root, description_from_environment());
    }
    // The caches are reset after the StateLock is released, since current_machine takes the cache
    // mutex first and the lock second; the reverse order here could deadlock.
    reset_machine_cache();
    reset_devtree_cache();
}

// Called from both entry points, so call_once keeps the hook from being added repeatedly.
void register_machine_reset_hook() {
    static std::once_flag once;
    std::call_once(once, [] {
        add_reset_hook([] {
            reset_machine_cache();
            reset_devtree_cache();
        });
    });
}

// Returns the machine of the current state root, building or loading it when the root has changed
// or the cache was reset. The mutex is held throughout, so other threads wait for one load instead
// of parsing in parallel.
const Machine& current_machine() {
    register_machine_reset_hook();
    const std::string root = machine_state_root();
    std::lock_guard<std::mutex> guard(g_cache_mutex);
    if (g_cached && g_cached_root == root) return *g_cached;
    ensure_machine_state();
    const json description = state_files::read_json(root + "/machine.json");
    if (description.is_null()) throw MachineError("no machine.json in " + root);
    // A previous machine stays alive for callers that still hold a reference to it.
    static std::vector<std::shared_ptr<const Machine>> retired;
    // g_cached is still set after a reset, which is what lets the old machine be retired here.
    if (g_cached) retired.push_back(g_cached);
    g_cached = std::make_shared<const Machine>(parse_machine(description));
    g_cached_root = root;
    return *g_cached;
}

void reset_machine_cache() {
    std::lock_guard<std::mutex> guard(g_cache_mutex);
    // Only the root is cleared, which forces a reload at the next current_machine call. Dropping
    // g_cached here could destroy a machine that callers still refer to.
    g_cached_root.clear();
}

}  // namespace lumra::sim
