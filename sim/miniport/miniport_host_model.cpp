/*
 * Turns the machine description and the device tree into the settings, controller models and media
 * the miniport works with, and gives virtual drives the identities they present. The virtual drive
 * functions all start from the disk's VdDiskIdentity, which vd_create filled in, so the SCSI
 * profile, the NVMe model and the devnode's JSON agree on serial, revision and size.
 * vd_disk_profile draws the other pieces together, taking its key from vd_devnode_model and its
 * NVMe part from vd_nvme_model. Nothing is cached here, so results reflect the machine, device
 * tree and owned miniport at the time of the call.
 */
#include "miniport_host_model.h"

#include <cstdio>

#include "lumrasim/devtree.h"
#include "lumrasim/machine_nvme.h"
#include "lumrasim/miniport_device.h"
#include "lumrasim/nvme_controller.h"
#include "lumrasim/opal_model.h"
#include "lumrasim/vd_disk.h"

namespace lumra::sim {
namespace {

std::string hex(const uint8_t* p, size_t n) {
    std::string s;
    // Two digits and the terminator that snprintf writes.
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

std::string resolve(const std::string& file) {
    // An empty name stays empty instead of turning into the state root directory itself.
    if (file.empty() || file[0] == '/') return file;
    return machine_state_root() + "/" + file;
}

}  // namespace

MiniportSettings host_miniport_settings(const Machine& m) {
    MiniportSettings s;
    const nlohmann::json& j = m.miniport;
    if (j.is_object()) {
        // Keys that are absent leave the defaults of MiniportSettings in place.
        if (j.contains("pool_nodes")) s.pool_nodes = j["pool_nodes"].get<std::vector<int>>();
        s.kernel_pgnr = j.value("kernel_pgnr", s.kernel_pgnr);
        s.gpu_pgnr = j.value("gpu_pgnr", s.gpu_pgnr);
        s.driver_version = j.value("driver_version", s.driver_version);
        s.strict = j.value("strict", s.strict);
        // Only the exact word "pending" switches this on; any other string counts as immediate.
        s.pending_completion = j.value("completion", std::string("immediate")) == "pending";
        s.vd_wwid_style = j.value("vd_wwid_style", s.vd_wwid_style);
    }
    s.cpu_nr = m.host.cpu_nr;
    // Covers both a missing key and an explicit empty list, so there is always at least one pool
    // node.
    if (s.pool_nodes.empty()) s.pool_nodes = {0};
    return s;
}

NvmeModelDesc host_nvme_model(const NvmeControllerDesc& c) {
    NvmeModelDesc d = nvme_model_desc(c);
    // A drive that carries a TPer answers the security commands.
    if (c.opal.is_object()) d.oacs |= 1;
    return d;
}

std::shared_ptr<OpalModel> host_opal_model(const Machine& m, const NvmeControllerDesc& c) {
    const nlohmann::json j = opal_settings(m, c.name);
    if (j.is_null()) return nullptr;
    // Each call builds a separate model, so state kept in one is not shared with the next.
    return std::make_shared<OpalModel>(opal_desc_from_json(c.name, j));
}

uint32_t host_block_media(const std::u16string& pdo_name, BlockMedia& media) {
    std::string pdo;
    // Devnode names are narrow strings, so each UTF-16 unit is cut to one char; ASCII names come
    // through unchanged.
    for (char16_t c : pdo_name) pdo.push_back(char(c));
    const Machine& m = current_machine();
    for (const Devnode& n : devtree_snapshot()) {
        if (!n.present || n.pdo_name != pdo) continue;
        if (n.kind == DevnodeKind::vd_disk) {
            // For a virtual drive only the flag is set; the file, size and sector fields keep what
            // the caller passed in.
            media.is_vd_disk = true;
            return 0;
        }
        // Described disks are tried first, then controller namespaces. A devnode that matches
        // neither does not end the search; the loop goes on to the next one.
        if (const DiskDesc* d = m.find_disk(n.model)) {
            media.backing_file = resolve(d->backing_file);
            media.bytes = d->bytes;
            media.sector_bytes = d->sector_size;
            if (const nlohmann::json j = opal_settings(m, d->name); !j.is_null())
                media.opal = std::make_shared<OpalModel>(opal_desc_from_json(d->name, j));
            return 0;
        }
        // A namespace disk "nvme0n1" of a controller on the system driver.
        for (const auto& c : m.nvme)
            for (const auto& ns : c.namespaces)
                if (n.model == c.name + "n" + std::to_string(ns.nsid)) {
                    media.backing_file = resolve(ns.backing_file);
                    media.bytes = ns.bytes;
                    media.sector_bytes = uint32_t(ns.lba_size());
                    return 0;
                }
    }
    return 2;
}

NvmeModelDesc vd_nvme_model(const VdDisk& disk, uint16_t vid) {
    const VdDiskIdentity& id = disk.identity();
    NvmeModelDesc d;
    d.name = disk.instance_id;
    d.vid = d.ssvid = vid;
    d.sn = id.serial;
    d.mn = id.model;
    d.fr = id.fw_rev;
    // The NVMe version layout, with the major number in the upper 16 bits and the minor in the
    // byte below: 1.4.
    d.ver = 0x00010400;
    d.mdts = id.mdts;
    // Bit 2 announces Dataset Management and bit 3 Write Zeroes.
    d.oncs = 0x04 | 0x08;
    d.vwc_present = false;
    d.vwc_default_enabled = false;
    d.subnqn = id.nqn;
    NvmeModelNamespace ns;
    ns.nsid = 1;
    // A power of two: 2^12 is the 4096-byte block that the size below is computed with.
    ns.lbads = 12;
    // Cannot overflow, because vd_create refuses a block_num above UINT64_MAX / 4096.
    ns.bytes = id.block_num * 4096;
    ns.nguid = id.nguid;
    ns.eui64 = id.eui64;
    d.namespaces.push_back(ns);
    return d;
}

nlohmann::json vd_identity_json(const VdDisk& disk, uint32_t vid) {
    const VdDiskIdentity& id = disk.identity();
    return {{"vendor", "LUMRA"},
            {"product", "VIRTUAL DRIVE"},
            {"revision", id.fw_rev},
            {"serial", id.serial},
            {"model", id.model},
            {"nqn", id.nqn},
            {"wwid", id.wwid},
            {"eui64", hex(id.eui64.data(), 8)},
            {"nguid", hex(id.nguid.data(), 16)},
            {"mdts", id.mdts},
            {"vid", vid},
            {"block_num", id.block_num},
            {"sector_size", 4096},
            {"length", id.block_num * 4096},
            {"dg_id", id.dg_id},
            {"vd_id", id.vd_id}};
}

std::string vd_devnode_model(const VdDisk& disk) {
    const VdDiskIdentity& id = disk.identity();
    return "vd" + std::to_string(id.dg_id) + "." + std::to_string(id.vd_id);
}

DiskProfile vd_disk_profile(const VdDisk& disk, uint16_t vid) {
    const VdDiskIdentity& id = disk.identity();
    DiskProfile p;
    p.key = vd_devnode_model(disk);
    p.bytes = disk.length_bytes();
    p.sector_size = VdDisk::sector_bytes();
    p.vendor = "LUMRA";
    p.product = "VIRTUAL DRIVE";
    p.revision = id.fw_rev;
    p.serial = id.serial;
    p.bus_type = 1;  // the miniport presents its disks as SCSI disks
    // Code set 1 is binary and type 2 an EUI-64; in the next one, code set 3 is UTF-8 and type 8 a
    // SCSI name string.
    StorageIdentifierDesc eui{1, 2, 0, std::vector<uint8_t>(id.eui64.begin(), id.eui64.end()), {}};
    StorageIdentifierDesc name{3, 8, 0, std::vector<uint8_t>(id.wwid.begin(), id.wwid.end()), {}};
    // A SCSI name string is null-terminated, and the terminator counts towards the identifier's
    // length.
    name.bytes.push_back(0);
    p.identifiers = {eui, name};
    p.nvme = vd_nvme_model(disk, vid);
    p.nsid = 1;
    return p;
}

NvmeAdminExecutor owner_admin_executor(const std::string& nqn) {
    std::shared_ptr<Miniport> mp = owned_miniport();
    std::shared_ptr<NvmeController> ctrl = mp ? mp->controller(nqn) : nullptr;
    if (!ctrl) return {};
    // The function holds a shared pointer, so the controller object lives at least as long as the
    // function does. Callers must test for the empty result above before calling it.
    return [ctrl](const NvmeCommand& cmd, uint8_t* data, uint32_t len) { return ctrl->execute_admin(cmd, data, len); };
}

}  // namespace lumra::sim
