// The health counters of every controller, kept in <state>/smart.json across processes and
// sim boots: {"<controller>": {counters..., "boot_id", "pid", "powered"}}. "powered" says
// that the controller was enabled without a completed shutdown, so that losing it then (a
// sim boot, or the owning process gone) counts as an unsafe shutdown.
#include "lumrasim/nvme_health.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>

#include "lumrasim/state.h"

namespace lumra::sim {
namespace {

constexpr const char* kFile = "smart.json";

nlohmann::json to_json(const NvmeHealthCounters& c) {
    return {{"data_units_read", c.data_units_read},
            {"data_units_written", c.data_units_written},
            {"host_read_commands", c.host_read_commands},
            {"host_write_commands", c.host_write_commands},
            {"controller_busy_minutes", c.controller_busy_minutes},
            {"busy_ns", c.busy_ns},
            {"power_cycles", c.power_cycles},
            {"unsafe_shutdowns", c.unsafe_shutdowns},
            {"media_errors", c.media_errors},
            {"bytes_read", c.bytes_read},
            {"bytes_written", c.bytes_written}};
}

NvmeHealthCounters from_json(const nlohmann::json& j) {
    NvmeHealthCounters c;
    if (!j.is_object()) return c;
    c.data_units_read = j.value("data_units_read", uint64_t(0));
    c.data_units_written = j.value("data_units_written", uint64_t(0));
    c.host_read_commands = j.value("host_read_commands", uint64_t(0));
    c.host_write_commands = j.value("host_write_commands", uint64_t(0));
    c.controller_busy_minutes = j.value("controller_busy_minutes", uint64_t(0));
    c.busy_ns = j.value("busy_ns", uint64_t(0));
    c.power_cycles = j.value("power_cycles", uint64_t(0));
    c.unsafe_shutdowns = j.value("unsafe_shutdowns", uint64_t(0));
    c.media_errors = j.value("media_errors", uint64_t(0));
    c.bytes_read = j.value("bytes_read", uint64_t(0));
    c.bytes_written = j.value("bytes_written", uint64_t(0));
    return c;
}

// Brings a record up to this boot and to the owner's liveness; true when it changed.
bool settle(nlohmann::json& rec) {
    if (!rec.is_object()) rec = nlohmann::json::object();
    bool changed = false;
    NvmeHealthCounters c = from_json(rec);
    const bool powered = rec.value("powered", false);
    const pid_t pid = rec.value("pid", 0);
    const std::string boot = boot_id();
    if (rec.contains("boot_id") && rec["boot_id"] != boot) {
        // The machine was rebooted: every drive lost power once.
        ++c.power_cycles;
        if (powered) ++c.unsafe_shutdowns;
        rec["powered"] = false;
        rec["pid"] = 0;
        changed = true;
    } else if (powered && pid != 0 && pid != ::getpid() && !process_alive(pid)) {
        // Its owner ended without shutting it down.
        ++c.unsafe_shutdowns;
        rec["powered"] = false;
        rec["pid"] = 0;
        changed = true;
    }
    if (rec.value("boot_id", std::string()) != boot) {
        rec["boot_id"] = boot;
        changed = true;
    }
    if (changed) rec.update(to_json(c));
    return changed;
}

// The system driver's counts not yet in the state directory, by controller. Writing the file
// for every disk request would cost more than the request.
struct PendingCounts {
    std::mutex mu;
    std::map<std::string, NvmeHealthCounters> by_name;                     // guarded by mu
    std::map<std::string, std::chrono::steady_clock::time_point> written;  // guarded by mu
};
PendingCounts& pending() {
    static PendingCounts* p = new PendingCounts;
    return *p;
}

void add_counts(NvmeHealthCounters& c, const NvmeHealthCounters& d) {
    c.host_read_commands += d.host_read_commands;
    c.host_write_commands += d.host_write_commands;
    c.bytes_read += d.bytes_read;
    c.bytes_written += d.bytes_written;
    c.data_units_read = (c.bytes_read + 512000 - 1) / 512000;
    c.data_units_written = (c.bytes_written + 512000 - 1) / 512000;
    c.count_busy(d.busy_ns);
}

NvmeHealthCounters take_pending(const std::string& name) {
    PendingCounts& p = pending();
    std::lock_guard lock(p.mu);
    auto it = p.by_name.find(name);
    if (it == p.by_name.end()) return {};
    NvmeHealthCounters c = it->second;
    p.by_name.erase(it);
    p.written[name] = std::chrono::steady_clock::now();
    return c;
}

}  // namespace

bool nvme_health_persistent() {
    const char* root = std::getenv("LUMRA_SIM_ROOT");
    return root != nullptr && *root != 0;
}

NvmeHealthCounters nvme_health_take(const std::string& name) {
    NvmeHealthCounters out;
    if (!nvme_health_persistent()) return out;
    nvme_health_flush(name);  // the system driver's last counts go to the model
    update_json(kFile, [&](nlohmann::json& all) {
        nlohmann::json& rec = all[name];
        settle(rec);
        rec["pid"] = ::getpid();
        out = from_json(rec);
        return true;
    });
    return out;
}

void nvme_health_save(const std::string& name, const NvmeHealthCounters& counters, bool powered) {
    if (!nvme_health_persistent()) return;
    update_json(kFile, [&](nlohmann::json& all) {
        nlohmann::json& rec = all[name];
        if (!rec.is_object()) rec = nlohmann::json::object();
        rec.update(to_json(counters));
        rec["boot_id"] = boot_id();
        rec["pid"] = ::getpid();
        rec["powered"] = powered;
        return true;
    });
}

NvmeHealthCounters nvme_health_view(const std::string& name) {
    if (!nvme_health_persistent()) {
        PendingCounts& p = pending();
        std::lock_guard lock(p.mu);
        auto it = p.by_name.find(name);
        return it == p.by_name.end() ? NvmeHealthCounters{} : it->second;
    }
    nvme_health_flush(name);
    NvmeHealthCounters out;
    update_json(kFile, [&](nlohmann::json& all) {
        if (!all.is_object() || !all.contains(name)) return false;
        const bool changed = settle(all[name]);
        out = from_json(all[name]);
        return changed;
    });
    return out;
}

void nvme_health_count_io(const std::string& name, bool write, uint64_t bytes, uint64_t busy_ns) {
    bool due = false;
    {
        PendingCounts& p = pending();
        std::lock_guard lock(p.mu);
        NvmeHealthCounters& c = p.by_name[name];
        if (write)
            c.count_write(bytes);
        else
            c.count_read(bytes);
        c.count_busy(busy_ns);
        auto [at, fresh] = p.written.try_emplace(name, std::chrono::steady_clock::now());
        due = !fresh && std::chrono::steady_clock::now() - at->second >= std::chrono::seconds(1);
    }
    if (due && nvme_health_persistent()) nvme_health_flush(name);
}

void nvme_health_flush(const std::string& name) {
    if (!nvme_health_persistent()) return;  // the counts stay in memory
    const NvmeHealthCounters add = take_pending(name);
    if (add.host_read_commands == 0 && add.host_write_commands == 0) return;
    update_json(kFile, [&](nlohmann::json& all) {
        nlohmann::json& rec = all[name];
        settle(rec);
        NvmeHealthCounters c = from_json(rec);
        add_counts(c, add);
        rec.update(to_json(c));
        return true;
    });
}

}  // namespace lumra::sim
