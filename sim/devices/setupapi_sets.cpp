#include "setupapi_sets.h"

#include <cstring>

#include "lumrasim/text.h"

namespace lumra::sim {

namespace {

std::mutex g_mutex;
std::map<std::string, DWORD> g_devinst_ids;                 // guarded by g_mutex
std::map<uintptr_t, std::shared_ptr<DevInfoSet>> g_sets;   // guarded by g_mutex
uintptr_t g_next_set = 0x5e0000;                            // guarded by g_mutex

}  // namespace

DWORD devinst_of(const std::string& instance_id) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto [it, fresh] = g_devinst_ids.emplace(ascii_lower(instance_id), 0);
    if (fresh) it->second = static_cast<DWORD>(g_devinst_ids.size());
    return it->second;
}

const DriverDesc* DevInfoSet::Device::driver_of(const SP_DRVINFO_DATA_V2_W* d) const {
    if (d->Reserved >= 1 && d->Reserved <= drivers.size()) return &drivers[d->Reserved - 1];
    std::u16string wanted;
    for (const WCHAR* p = d->Description; *p && p < d->Description + LINE_LEN; ++p) wanted += *p;
    const std::string text = utf16_to_utf8(wanted);
    for (const auto& own : drivers)
        if (own.description == text) return &own;
    for (const auto& own : node.compatible)
        if (own.description == text) return &own;
    return nullptr;
}

void DevInfoSet::add_device(const Devnode& n) {
    std::lock_guard<std::mutex> lock(mutex);
    add_device_locked(n);
}

size_t DevInfoSet::add_device_locked(const Devnode& n) {
    for (size_t i = 0; i < devices.size(); ++i)
        if (iequals(devices[i].node.instance_id, n.instance_id)) return i;
    devices.push_back(Device{n, {}, false});
    return devices.size() - 1;
}

DevInfoSet::Device* DevInfoSet::device_of(DWORD devinst) {
    for (auto& d : devices)
        if (devinst_of(d.node.instance_id) == devinst) return &d;
    return nullptr;
}

ULONG_PTR DevInfoSet::interface_token(size_t device, size_t itf) {
    for (const auto& [token, where] : tokens)
        if (where == std::make_pair(device, itf)) return token;
    const ULONG_PTR token = next_token++;
    tokens[token] = {device, itf};
    return token;
}

std::optional<std::pair<size_t, size_t>> DevInfoSet::interface_of_token(ULONG_PTR token) const {
    auto it = tokens.find(token);
    if (it == tokens.end()) return std::nullopt;
    return it->second;
}

void DevInfoSet::forget_token(ULONG_PTR token) { tokens.erase(token); }

HDEVINFO insert_devinfo_set(std::shared_ptr<DevInfoSet> set) {
    std::lock_guard<std::mutex> lock(g_mutex);
    const uintptr_t value = (g_next_set += 0x10);
    g_sets[value] = std::move(set);
    return reinterpret_cast<HDEVINFO>(value);
}

std::shared_ptr<DevInfoSet> find_devinfo_set(HDEVINFO handle) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_sets.find(reinterpret_cast<uintptr_t>(handle));
    return it == g_sets.end() ? nullptr : it->second;
}

bool erase_devinfo_set(HDEVINFO handle) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_sets.erase(reinterpret_cast<uintptr_t>(handle)) == 1;
}

}  // namespace lumra::sim
