// The devnodes of a new machine: the virtual adapter, the PCIe slot ports, the NVMe
// controllers with their namespace disks, and the SCSI and boot disks.
#include <cstdio>
#include <filesystem>

#include "../machine/state_files.h"
#include "devtree_json.h"
#include "devtree_store.h"

namespace lumra::sim {

namespace {

// A stable 8-digit hex tag for instance ids, derived from the item's name (FNV-1a 32).
std::string tag_of(const std::string& name) {
    uint32_t h = 2166136261u;
    for (unsigned char c : name) {
        // The tag goes into instance ids, so the order (xor, then multiply, wrapping modulo 2^32)
        // must stay as it is; a change would give the same slot, controller or disk a different
        // id.
        h ^= c;
        h *= 16777619u;
    }
    char b[16];
    std::snprintf(b, sizeof b, "%x", h);
    return b;
}

// Pads the counter to at least eight hex digits: 0x20 becomes \Device\00000020.
std::string pdo_name(uint64_t n) {
    char b[32];
    std::snprintf(b, sizeof b, "\\Device\\%08llx", static_cast<unsigned long long>(n));
    return b;
}

// SCSI inquiry strings in instance ids: blanks become '_', product at most 16 characters.
std::string scsi_id_text(std::string s, size_t max) {
    // The cut comes before the trim, so a blank that the cut leaves at the end goes too: "AB CD"
    // with max 3 becomes "AB " and then "AB". Only inner blanks are left to become '_'.
    if (s.size() > max) s.resize(max);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    for (auto& c : s)
        if (c == ' ') c = '_';
    return s;
}

std::string location_of(const PciAddress& a) {
    char b[96];
    if (a.domain == 0)
        std::snprintf(b, sizeof b, "PCI bus %u, device %u, function %u", a.bus, a.device, a.function);
    else
        std::snprintf(b, sizeof b, "PCI Segment %u Bus %u Device %u Function %u", a.domain, a.bus, a.device, a.function);
    return b;
}

// Copies from n.driver, so it must run after the driver has been chosen.
void set_binding_properties(Devnode& n) {
    n.properties[kPropDriverDesc] = n.driver.description;
    n.properties[kPropDriverInfPath] = n.driver.inf_name;
}

// Builds what namespace disks and SCSI disks have in common. The disk number and PDO name are left
// for devnodes_of_machine, which can only give them once the whole list exists.
Devnode disk_devnode(const std::string& instance_id, const std::string& parent, DevnodeKind kind,
                     const std::string& model, const std::string& friendly) {
    Devnode d;
    d.instance_id = instance_id;
    d.parent = parent;
    d.kind = kind;
    d.model = model;
    d.driver = {"Disk drive", "disk.inf", "C:\\Windows\\INF\\disk.inf", "Microsoft"};
    d.properties[kPropDeviceDesc] = "Disk drive";
    d.properties[kPropFriendlyName] = friendly;
    d.properties[kPropLocationInfo] = "Bus Number 0, Target Id 0, LUN 0";
    set_binding_properties(d);
    d.interfaces.push_back({kGuidDevinterfaceDisk, "", true, make_interface_path(instance_id, kGuidDevinterfaceDisk)});
    return d;
}

}  // namespace

std::string devtree_pdo_name(uint64_t counter) { return pdo_name(counter); }

// The order of the steps matters. Slots go in before controllers, because a controller finds its
// parent among the nodes already listed. Disk numbers, PDO names and the properties copied from
// them come last, over the finished list.
std::vector<Devnode> devnodes_of_machine(const Machine& m) {
    std::vector<Devnode> nodes;
    if (m.adapter.present) {
        Devnode a;
        a.instance_id = m.adapter.instance_id;
        a.parent = "HTREE\\ROOT\\0";
        a.kind = DevnodeKind::adapter;
        a.model = "adapter";
        a.driver = m.adapter.driver;
        a.compatible = {m.adapter.driver};
        a.properties[kPropDeviceDesc] = m.adapter.device_desc;
        set_binding_properties(a);
        a.interfaces.push_back(
            {kGuidDevinterfaceStoragePort, "", true, make_interface_path(a.instance_id, kGuidDevinterfaceStoragePort)});
        nodes.push_back(a);
    }
    for (const auto& s : m.pci_slots) {
        Devnode p;
        char id[160];
        // Device and function are packed into one byte: device 3, function 1 gives 3 * 8 + 1 = 25,
        // printed as 19.
        std::snprintf(id, sizeof id, "PCI\\VEN_FFFE&DEV_0100&SUBSYS_0000FFFE&REV_00\\3&%s&0&%02X", tag_of(s.name).c_str(),
                      s.pci.device * 8 + s.pci.function);
        p.instance_id = id;
        p.parent = "ACPI\\PNP0A08\\0";
        p.kind = DevnodeKind::pci_slot;
        p.model = s.name;
        p.driver = {"PCI Express Root Port", "machine.inf", "C:\\Windows\\INF\\machine.inf", "Microsoft"};
        p.compatible = {p.driver};
        p.properties[kPropDeviceDesc] = "PCI Express Root Port";
        p.properties[kPropLocationInfo] = location_of(s.pci);
        set_binding_properties(p);
        nodes.push_back(p);
    }
    for (const auto& c : m.nvme) {
        Devnode n;
        char id[160];
        // The tag comes from the controller's name, so two controllers with the same vendor ids
        // still get different instance ids.
        std::snprintf(id, sizeof id, "PCI\\VEN_%04X&DEV_0001&SUBSYS_0001%04X&REV_00\\4&%s&0&0000", c.vid, c.ssvid,
                      tag_of(c.name).c_str());
        n.instance_id = id;
        const PciSlotDesc* slot = m.find_slot(c.slot);
        if (slot) {
            // The parent must be the slot's instance id, not its name, so the slot devnode built
            // above is looked up by its model. Without a slot the parent keeps its default.
            for (const auto& p : nodes)
                if (p.kind == DevnodeKind::pci_slot && p.model == slot->name) n.parent = p.instance_id;
        }
        n.kind = DevnodeKind::nvme_controller;
        n.model = c.name;
        n.compatible = c.compatible;
        // The configuration names the driver by its description; the full entry is taken from the
        // compatible list. If nothing matches, the driver keeps its default and the description
        // properties follow that.
        for (const auto& d : c.compatible)
            if (d.description == c.driver) n.driver = d;
        n.properties[kPropDeviceDesc] = n.driver.description;
        n.properties[kPropLocationInfo] = location_of(c.pci);
        set_binding_properties(n);
        n.interfaces.push_back(
            {kGuidDevinterfaceStoragePort, "", true, make_interface_path(n.instance_id, kGuidDevinterfaceStoragePort)});
        nodes.push_back(n);
        // Namespace disks are listed in either case, but they are present only while the
        // controller is not on the product driver. An absent disk gets no disk number below.
        const bool on_system_driver = !is_product_driver(n.driver);
        for (const auto& ns : c.namespaces) {
            // facts_of in disk_device.cpp rebuilds this name to find the namespace, so both must
            // use the same form: controller "nvme0" with nsid 1 gives "nvme0n1".
            const std::string model_name = c.name + "n" + std::to_string(ns.nsid);
            char did[200];
            std::snprintf(did, sizeof did, "SCSI\\Disk&Ven_NVMe&Prod_%s\\5&%s&0&%06X", scsi_id_text(c.mn, 16).c_str(),
                          tag_of(model_name).c_str(), ns.nsid - 1);
            std::string friendly = c.mn;
            while (!friendly.empty() && friendly.back() == ' ') friendly.pop_back();
            Devnode d = disk_devnode(did, n.instance_id, DevnodeKind::nvme_disk, model_name, friendly);
            d.present = on_system_driver;
            nodes.push_back(d);
        }
    }
    int index = 0;
    for (const auto& k : m.disks) {
        char did[200];
        // The running index sits above the low byte: the first disk ends in 000000, the second in
        // 000100.
        std::snprintf(did, sizeof did, "SCSI\\Disk&Ven_%s&Prod_%s\\4&%s&0&%06X", scsi_id_text(k.vendor, 8).c_str(),
                      scsi_id_text(k.product, 16).c_str(), tag_of(k.name).c_str(), index++ << 8);
        nodes.push_back(disk_devnode(did, "PCI\\VEN_FFFE&DEV_0200&SUBSYS_0000FFFE&REV_00\\3&sas&0&00",
                                     DevnodeKind::scsi_disk, k.name, k.vendor + " " + k.product + " SCSI Disk Device"));
    }

    // Disk numbers: the boot disk first, then the other present disks in description order.
    int next_number = 0;
    // The boot disk needs its own pass because SCSI disks come after the NVMe disks in the list.
    // With one NVMe disk followed by the boot disk, the boot disk gets 0 and the NVMe disk 1.
    for (auto& d : nodes)
        if (d.kind == DevnodeKind::scsi_disk && m.find_disk(d.model) && m.find_disk(d.model)->boot)
            d.disk_number = next_number++;
    for (auto& d : nodes) {
        const bool disk = d.kind == DevnodeKind::nvme_disk || d.kind == DevnodeKind::scsi_disk;
        // The test for a negative number skips the boot disk, which the first pass has numbered.
        if (disk && d.present && d.disk_number < 0) d.disk_number = next_number++;
    }
    // Names are handed out in list order from 0x20, and build_devtree relies on that for next_pdo:
    // five nodes take 0x20 to 0x24, so the next free value is 0x25.
    uint64_t pdo = 0x20;
    for (auto& d : nodes) d.pdo_name = pdo_name(pdo++);
    for (auto& d : nodes) d.properties[kPropPdoName] = d.pdo_name;
    for (auto& d : nodes) d.properties[kPropParent] = d.parent;
    return nodes;
}

void build_devtree(const Machine& machine) {
    // The first-start builder calls this with the state lock held.
    const std::string root = machine_state_root();
    DevtreeFile f;
    // One past the stored counter, so a handle that remembers the earlier generation looks its
    // devnode up again.
    f.generation = state_files::read_counter(root + "/devtree.gen") + 1;
    f.nodes = devnodes_of_machine(machine);
    f.next_pdo = 0x20 + f.nodes.size();
    write_devtree_file(root, f);
}

}  // namespace lumra::sim
