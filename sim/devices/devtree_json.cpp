/*
 * Turns devnodes and driver descriptions into JSON objects and back, so that the device tree can
 * be stored. Both directions spell the keys out by hand, so a key changed in one must be changed
 * in the other. Reading fills in defaults for missing fields, except for the instance id and the
 * kind, without which a devnode is refused with an exception.
 */
#include "devtree_json.h"

#include <stdexcept>

namespace lumra::sim {

using nlohmann::json;

namespace {
// Indexed by the numeric value of DevnodeKind, so the order must follow the enum. A new kind needs
// a name here and a higher loop bound in kind_from_name.
const char* const kKindNames[] = {"adapter", "nvme_controller", "pci_slot", "nvme_disk", "scsi_disk", "vd_disk"};

DevnodeKind kind_from_name(const std::string& s) {
    for (int i = 0; i < 6; ++i)
        if (s == kKindNames[i]) return static_cast<DevnodeKind>(i);
    throw std::invalid_argument("unknown devnode kind " + s);
}
}  // namespace

const char* devnode_kind_name(DevnodeKind k) { return kKindNames[static_cast<int>(k)]; }

json driver_to_json(const DriverDesc& d) {
    return {{"description", d.description}, {"inf", d.inf_name}, {"inf_path", d.inf_path}, {"provider", d.provider}};
}

// The values fill DriverDesc by position, so their order must match its fields. A missing key
// gives an empty string, but a key holding another type still throws.
DriverDesc driver_from_json(const json& j) {
    return {j.value("description", ""), j.value("inf", ""), j.value("inf_path", ""), j.value("provider", "")};
}

json devnode_to_json(const Devnode& n) {
    json ifs = json::array();
    for (const auto& i : n.interfaces)
        ifs.push_back({{"class", i.class_guid}, {"reference", i.reference}, {"active", i.active}, {"path", i.path}});
    json compat = json::array();
    for (const auto& d : n.compatible) compat.push_back(driver_to_json(d));
    return {{"instance_id", n.instance_id}, {"parent", n.parent},       {"kind", devnode_kind_name(n.kind)},
            {"present", n.present},         {"driver", driver_to_json(n.driver)}, {"compatible", compat},
            {"properties", n.properties},   {"interfaces", ifs},         {"pdo_name", n.pdo_name},
            {"model", n.model},             {"disk_number", n.disk_number}, {"owner_pid", n.owner_pid},
            {"data", n.data}};
}

Devnode devnode_from_json(const json& j) {
    Devnode n;
    // Uses at(), which throws when the key is missing, where value() would fall back to a default.
    n.instance_id = j.at("instance_id").get<std::string>();
    n.parent = j.value("parent", "");
    n.kind = kind_from_name(j.at("kind").get<std::string>());
    n.present = j.value("present", true);
    n.driver = driver_from_json(j.value("driver", json::object()));
    for (const auto& d : j.value("compatible", json::array())) n.compatible.push_back(driver_from_json(d));
    n.properties = j.value("properties", std::map<std::string, std::string>{});
    for (const auto& i : j.value("interfaces", json::array()))
        n.interfaces.push_back({i.value("class", ""), i.value("reference", ""), i.value("active", true), i.value("path", "")});
    n.pdo_name = j.value("pdo_name", "");
    n.model = j.value("model", "");
    n.disk_number = j.value("disk_number", -1);
    n.owner_pid = j.value("owner_pid", 0);
    n.data = j.value("data", json());
    return n;
}

}  // namespace lumra::sim
