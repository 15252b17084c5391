#include "nvme_subsystem.h"

#include <set>

#include "disk_enum.h"
#include "logger.h"
#include "nvme_location.h"
#include "nvme_query.h"
#include "pci_location.h"
#include "scsi_query.h"

std::string NVMeSubsystem::address() const {
    return controllers.empty() ? std::string() : controllers.begin()->second.address;
}

int32_t NVMeSubsystem::numa_node() const {
    return controllers.empty() ? -1 : controllers.begin()->second.numa_node;
}

bool NVMeSubsystem::is_fabric() const {
    for (const auto& [name, controller] : controllers) {
        if (controller.transport == "pcie") return false;
    }
    return true;
}

int lumra_os_nvme_list_subsystems(NVMeSubsystemList& out) {
    std::set<std::string> disks;
    if (int rc = lumra_os_enum_disks(disks, false, true); rc != 0) {
        lumra::log()->error("Failed to list disks");
        return rc;
    }

    std::set<std::string> met_nqns;
    for (const std::string& path : disks) {
        std::string nqn, model, serial, firmware, transport;
        uint64_t size = 0;
        if (lumra_os_nvme_get_info(path, nqn, model, serial, firmware, size, transport) != 0) {
            lumra::log()->debug("Failed to identify nvme ctrl/ns: {}", path);
            continue;
        }
        uint64_t location = 0;
        if (lumra_os_nvme_get_bdf(nqn, location, false) != 0) {
            lumra::log()->warn("Failed to get slot bdf: {}", nqn);
            continue;
        }
        int32_t numa_node = -1;
        if (lumra_os_nvme_get_numa_node(nqn, numa_node) != 0) numa_node = -1;

        NVMeController controller{"ctrl", lumra::format_pci_location(location), transport, path,
                                  numa_node};

        std::string wwid;
        bool flag = false;
        if (lumra_os_scsi_get_info(path, wwid, model, size, flag) != 0) {
            lumra::log()->warn("Failed to get disk info: {}", path);
            continue;
        }
        // Every namespace of a controller is a disk of its own with the controller's NQN. A
        // second disk of a controller met in this listing is its next namespace, not a
        // replacement of the first: the callers must see that the controller has several
        // (taking it as a drive would take all of them from the system).
        const bool met = met_nqns.count(nqn) != 0;
        met_nqns.insert(nqn);
        NVMeSubsystem& subsystem = out.subsystems[nqn];
        if (!met) subsystem.namespaces.clear();
        const int32_t nsid = static_cast<int32_t>(subsystem.namespaces.size()) + 1;
        NVMeNamespace ns{"ns", nsid, wwid, size, path};
        subsystem.vendor.clear();
        subsystem.nqn = nqn;
        subsystem.model = model;
        subsystem.serial = serial;
        subsystem.firmware = firmware;
        subsystem.namespaces[nsid] = ns;
        if (!met) subsystem.controllers = {{"ctrl", controller}};
        out.wwid_index[wwid] = NVMeNamespaceRef{nqn, nsid};
    }
    return 0;
}
