// A pulled drive stops answering at once and then leaves the device tree: on the system NVMe
// driver its disks go with removal notifications; on the product's driver the miniport's
// controller model stops completing commands and raises the driver's "drive removed" event.
// Putting it back reverses both, in the opposite order: the controller devnode is present
// again (its disks arrive when it is on the system driver), and a controller on the product's
// driver comes up as after power-on and raises "drive added".
#include "drive_hotplug.h"

#include <cstdio>

#include "lumrasim/control.h"
#include "lumrasim/devtree.h"
#include "lumrasim/machine.h"
#include "lumrasim/process.h"
#include "lumrasim/state.h"

namespace lumra::simctl {
namespace {

using nlohmann::json;

const sim::NvmeControllerDesc* find_controller(const std::string& name) {
    for (const auto& c : sim::current_machine().nvme) {
        if (c.name == name || sim::nvme_effective_nqn(c) == name) return &c;
        for (const auto& ns : c.namespaces)
            if (c.name + "n" + std::to_string(ns.nsid) == name) return &c;
    }
    return nullptr;
}

// The controller's devnode, or an error printed.
std::optional<sim::Devnode> controller_node(const std::string& name, std::string& model) {
    const sim::NvmeControllerDesc* c = find_controller(name);
    if (!c) {
        std::fprintf(stderr, "simctl: no drive %s\n", name.c_str());
        return std::nullopt;
    }
    model = c->name;
    std::optional<sim::Devnode> node = sim::find_devnode_by_model(model);
    if (!node || node->kind != sim::DevnodeKind::nvme_controller) {
        std::fprintf(stderr, "simctl: drive %s has no controller devnode\n", name.c_str());
        return std::nullopt;
    }
    return node;
}

// Tells the miniport owner, if one runs, about a controller on the product's driver. Without
// an owner nobody serves the controller, and the device tree alone records the change.
bool tell_owner(const std::string& hook, const std::string& model) {
    json reply;
    if (miniport_request({{"type", "hook"}, {"hook", hook}, {"ctrl", model}}, reply)) return true;
    if (reply.value("error", std::string()) == "no process owns the miniport") return true;
    std::fprintf(stderr, "simctl: %s of %s failed: %s\n", hook.c_str(), model.c_str(),
                 reply.dump().c_str());
    return false;
}

}  // namespace

bool miniport_request(const json& body, json& reply) {
    const json record = sim::read_json("run/miniport_owner.json", json::object());
    const pid_t owner = record.is_object() ? record.value("pid", 0) : 0;
    if (owner <= 0 || !sim::process_alive(owner)) {
        reply = {{"error", "no process owns the miniport"}};
        return false;
    }
    sim::control::Message m;
    m.body = body;
    bool ok = false;
    reply = sim::control::request(owner, m, 5000, &ok).body;
    return ok && reply.value("ok", false);
}

int drive_pull(const std::string& name) {
    std::string model;
    const std::optional<sim::Devnode> node = controller_node(name, model);
    if (!node) return 1;
    if (!node->present) {
        std::fprintf(stderr, "simctl: drive %s is not in its bay\n", name.c_str());
        return 1;
    }
    if (sim::is_product_driver(node->driver) && !tell_owner("ctrl.remove", model)) return 1;
    return sim::set_controller_present(model, false) ? 0 : 1;
}

int drive_insert(const std::string& name) {
    std::string model;
    const std::optional<sim::Devnode> node = controller_node(name, model);
    if (!node) return 1;
    if (node->present) {
        std::fprintf(stderr, "simctl: drive %s is already in its bay\n", name.c_str());
        return 1;
    }
    if (!sim::set_controller_present(model, true)) return 1;
    return !sim::is_product_driver(node->driver) || tell_owner("ctrl.insert", model) ? 0 : 1;
}

}  // namespace lumra::simctl
