// The device listings (the machine's NVMe namespaces and SCSI disks an administrator can pick
// for drives) and the extended version with the kernel driver's version text.
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "lumraserver/platform/boot_disk.h"
#include "lumraserver/platform/disk_enum.h"
#include "lumraserver/platform/driver_commands.h"
#include "lumraserver/platform/logger.h"
#include "lumraserver/platform/nvme_subsystem.h"
#include "lumraserver/platform/scsi_query.h"
#include "service.h"

namespace lumra {

namespace {

// Each candidate namespace in NQN, then namespace order: fabric subsystems, and PCI Express
// subsystems with exactly one namespace, less the boot disk and the drives of the service.
// Runs under the service mutex; no gate, so it answers also while the service is not ready.
grpc::Status visit_nvme_candidates(
    const LumraService& service, const std::function<void(const std::string&, const NVMeSubsystem&,
                                                          int32_t, const NVMeNamespace&)>& visit) {
    // Read once per call, so every namespace of this listing is judged against the same set of
    // boot identifiers.
    const std::set<std::string> boot_ids = lumra_os_get_boot_disk_ids();
    NVMeSubsystemList list;
    // Only a negative result counts as failure. The return comes before the first visit, so the
    // callers' replies stay empty; a result of -5 gives a text ending in ": -5".
    if (const int r = lumra_os_nvme_list_subsystems(list); r < 0) {
        const std::string text = "Failed to get system NVMe device: " + std::to_string(r);
        log()->warn("ListNVMe: {}", text);
        return grpc::Status(grpc::StatusCode::INTERNAL, text);
    }
    for (const auto& [nqn, subsystem] : list.subsystems) {
        const bool fabric = subsystem.is_fabric();
        // A PCI Express subsystem goes by its NQN alone, so two namespaces under it would be
        // offered under one identifier. A fabric subsystem with three namespaces can give three
        // visits.
        if (!fabric && subsystem.namespaces.size() != 1) continue;
        for (const auto& [nsid, ns] : subsystem.namespaces) {
            // This identifier has to be of the kind pd_map is keyed by, since the lookup on the
            // next line is what keeps the service's own drives out.
            const std::string& id = fabric ? ns.wwid : nqn;
            if (boot_ids.count(id) != 0 || service.pd_map.count(id) != 0) continue;
            visit(id, subsystem, nsid, ns);
        }
    }
    return grpc::Status::OK;
}

}  // namespace

grpc::Status LumraService::NVMeDriveList(const luapi::NVMeDriveListRequest*,
                                         luapi::NVMeDriveListReply* reply) {
    // Held through the whole walk, because the visitor's caller reads pd_map for each namespace.
    std::lock_guard<std::mutex> lock(service_mutex);
    return visit_nvme_candidates(
        *this, [reply](const std::string& id, const NVMeSubsystem& subsystem, int32_t nsid,
                       const NVMeNamespace& ns) {
            luapi::NVMeDrive& drive = *reply->add_nvme_drives();
            // For a fabric namespace this field carries the WWID, as the identifier is chosen per
            // transport in visit_nvme_candidates.
            drive.set_nqn(id);
            drive.set_model(subsystem.model);
            drive.set_serial(subsystem.serial);
            drive.set_fw_rev(subsystem.firmware);
            drive.set_dev_path(ns.path);
            drive.set_capacity(ns.size);
            drive.set_nsid(nsid);
            // Constant, because namespaces whose identifier is in pd_map were skipped before this
            // callback runs.
            drive.set_binded(false);
            drive.set_address(subsystem.address());
            drive.set_numa_node(subsystem.numa_node());
        });
}

grpc::Status LumraService::NVMeDriveListPath(const luapi::NVMeDriveListPathRequest*,
                                             luapi::NVMeDriveListPathReply* reply) {
    std::lock_guard<std::mutex> lock(service_mutex);
    return visit_nvme_candidates(
        *this, [reply](const std::string&, const NVMeSubsystem&, int32_t, const NVMeNamespace& ns) {
            // Same filter and order as NVMeDriveList, reduced to the paths.
            reply->add_nvme_paths(ns.path);
        });
}

grpc::Status LumraService::SCSIDriveList(const luapi::SCSIDriveListRequest*,
                                         luapi::SCSIDriveListReply* reply) {
    std::lock_guard<std::mutex> lock(service_mutex);
    const std::set<std::string> boot_ids = lumra_os_get_boot_disk_ids();
    std::set<std::string> paths;
    // The set puts the rows in text order of the paths, where a path ending in 10 comes before the
    // same path ending in 2.
    if (const int r = lumra_os_list_disks(paths); r < 0) {
        const std::string text = "Failed to get system SCSI device: " + std::to_string(r);
        log()->warn("SCSIDriveList: {}", text);
        return grpc::Status(grpc::StatusCode::INTERNAL, text);
    }
    for (const std::string& path : paths) {
        std::string wwid, model;
        uint64_t bytes = 0;
        bool unused = false;
        // One disk that can't be queried is logged and left out, and the rest are still listed;
        // only a failed enumeration fails the call.
        if (const int r = lumra_os_scsi_get_info(path, wwid, model, bytes, unused); r < 0) {
            log()->warn("SCSIDriveList: Failed to get info of SCSI disk {}: {}", path, r);
            continue;
        }
        if (boot_ids.count(wwid) != 0) continue;
        luapi::SCSIDrive& drive = *reply->add_scsi_drives();
        drive.set_wwid(wwid);
        drive.set_model(model);
        drive.set_dev_path(path);
        drive.set_capacity(bytes);
        // Unlike the NVMe listing, disks already taken as drives stay in the reply and are told
        // apart by this flag.
        drive.set_binded(pd_map.count(wwid) != 0);
    }
    return grpc::Status::OK;
}

grpc::Status LumraService::ExtendedVersion(const luapi::ExtendedVersionRequest*,
                                           luapi::ExtendedVersionReply* reply) {
    // No mutex and no gate: only the driver handle is asked.
    std::string version;
    // With no handle, or when the query fails, the field stays unset and the call still succeeds,
    // so a caller must read an empty version as "not known".
    if (kernel_handle && lumra_os_get_driver_version(kernel_handle, version) == 0)
        reply->set_kmod_version(version);
    return grpc::Status::OK;
}

}  // namespace lumra
