// Making drives from their configuration records, and finding the device a drive GUID names.
#include <lumraapi_private.pb.h>

#include "block_device_drive.h"
#include "fake_drive.h"
#include "lumraserver/platform/disk_enum.h"
#include "lumraserver/platform/logger.h"
#include "lumraserver/platform/lumra_errno.h"
#include "lumraserver/platform/nvme_subsystem.h"
#include "lumraserver/platform/scsi_query.h"
#include "lumraserver/platform/string_convert.h"
#include "nvme_fabric_drive.h"
#include "nvme_pci_drive.h"
#include "physical_drive.h"
#include "scsi_drive.h"

namespace {

// Builds a drive that needs init right after construction. A failed init logs nothing here and
// still returns the drive, so the caller gets a non-null pointer and has to look at the state to
// notice.
template <class Kind>
std::shared_ptr<LumraPhysicalDrive> make_block_backed(
    const LumraPhysicalDrive::KernelPtr& kernel, const LumraPhysicalDrive::DmaSpacePtr& dma,
    const LumraPhysicalDrive::GpuPtr& gpu, const LumraPhysicalDrive::LedPtr& leds,
    lumra::IPCPage* ipc_page, const luapi::PhysicalDriveConfig& config, bool log_sectors) {
    auto drive = std::make_shared<Kind>(kernel, dma, gpu, leds, ipc_page, config);
    if (drive->init(0) == 0) {
        if (log_sectors)
            lumra::log()->info("PD{} created: guid {} state {} nrq {} qlen {} sects {}",
                               drive->pd_id, drive->guid, drive->pd_state_text(), drive->nrq,
                               drive->qlen, drive->nr_sects);
        else
            lumra::log()->info("PD{} created: guid {} state {} nrq {} qlen {}", drive->pd_id,
                               drive->guid, drive->pd_state_text(), drive->nrq, drive->qlen);
    }
    return drive;
}

bool has_prefix(const std::string& text, const char* prefix) {
    // A text shorter than the prefix compares unequal, so "t1" does not match "t10." and no
    // separate length check is needed.
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// Ignores case, because Windows device names do: PHYSICALDRIVE1 and PhysicalDrive1 are the same
// disk.
bool same_path(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // tolower is undefined for negative values other than EOF, so a char above 127 has to pass
        // through unsigned char.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// A block-device GUID must name a disk of the machine (not one of the product's own virtual
// disks): the path is opened, sized and written by the service.
bool is_machine_disk(const std::string& path) {
    std::set<std::string> disks;
    lumra_os_enum_disks(disks, false, false);
    lumra_os_enum_disks(disks, false, true);
    // A scan instead of a set lookup, as find would tell upper from lower case. With an empty
    // listing no path is accepted.
    for (const std::string& disk : disks) {
        if (same_path(disk, path)) return true;
    }
    return false;
}

}  // namespace

std::shared_ptr<LumraPhysicalDrive> LumraPhysicalDrive::create(
    const KernelPtr& kernel, const DmaSpacePtr& dma_space, const GpuPtr& gpu,
    const LedPtr& led_manager, lumra::IPCPage* ipc_page, const luapi::PhysicalDriveConfig& config) {
    // kPdtNvmeFabricNs has no case and yields null like an unknown type. NVMe PCI and fake drives
    // get no init call here, unlike the block-backed kinds.
    switch (config.pd_type()) {
        case kPdtNvmePci:
            return std::make_shared<NVMePCIDrive>(kernel, dma_space, gpu, led_manager, ipc_page,
                                                  config);
        case kPdtNvmeFabric:
            return make_block_backed<NVMeFabricDrive>(kernel, dma_space, gpu, led_manager, ipc_page,
                                                      config, false);
        case kPdtScsi:
            return make_block_backed<SCSIDrive>(kernel, dma_space, gpu, led_manager, ipc_page,
                                                config, false);
        case kPdtFake:
            return std::make_shared<FakeDrive>(kernel, dma_space, gpu, led_manager, ipc_page,
                                               config);
        case kPdtGenericBlk:
            return make_block_backed<BlockDeviceDrive>(kernel, dma_space, gpu, led_manager,
                                                       ipc_page, config, true);
        default:
            return nullptr;
    }
}

int resolve_pd_device(const std::string& guid, std::string& devpath, uint32_t& pd_type,
                      const NVMeSubsystemList* subsystems) {
    // Only the type is set; devpath stays as the caller passed it.
    if (has_prefix(guid, "lumra.nvmeof:")) {
        pd_type = kPdtNvmeFabricNs;
        return 0;
    }
    if (has_prefix(guid, kFakeDrivePrefix)) {
        pd_type = kPdtFake;
        devpath = "lumradev:fake";
        return 0;
    }
    if (has_prefix(guid, kBlockDevicePrefix)) {
        // sizeof counts the terminating zero, hence the -1: "lumra.blk:" has 10 characters, so the
        // path starts at index 10.
        const std::string path = guid.substr(sizeof kBlockDevicePrefix - 1);
        if (!is_machine_disk(path)) {
            lumra::log()->error("Cannot find the disk: {}", path);
            return -lumra::kENOENT;
        }
        pd_type = kPdtGenericBlk;
        devpath = path;
        return 0;
    }
    if (has_prefix(guid, "t10.") || has_prefix(guid, "naa.")) {
        // Set before the lookup, so the type reads SCSI even when no path is found.
        pd_type = kPdtScsi;
        return lumra_os_scsi_get_path(guid, devpath);
    }

    // Declared at function scope because subsystem and ns may point into it until the end. It is
    // filled only when the caller brought no listing.
    NVMeSubsystemList fresh;
    if (!subsystems) {
        if (const int rc = lumra_os_nvme_list_subsystems(fresh); rc != 0) return rc;
        subsystems = &fresh;
    }
    const NVMeSubsystem* subsystem = nullptr;
    const NVMeNamespace* ns = nullptr;
    if (has_prefix(guid, "nqn.")) {
        auto s = subsystems->subsystems.find(guid);
        // A subsystem without namespaces has no device path to offer, and begin() below may only
        // be dereferenced when there is at least one.
        if (s == subsystems->subsystems.end() || s->second.namespaces.empty())
            return -lumra::kENOENT;
        subsystem = &s->second;
        ns = &subsystem->namespaces.begin()->second;
    } else {
        // The index gives an NQN and a namespace id, and both are looked up in turn. A miss at any
        // of the three steps leaves ns null and ends in the one error below; a set ns implies a
        // set subsystem.
        auto ref = subsystems->wwid_index.find(guid);
        if (ref != subsystems->wwid_index.end()) {
            if (auto s = subsystems->subsystems.find(ref->second.nqn);
                s != subsystems->subsystems.end()) {
                subsystem = &s->second;
                if (auto n = subsystem->namespaces.find(ref->second.nsid);
                    n != subsystem->namespaces.end())
                    ns = &n->second;
            }
        }
        if (!ns) {
            lumra::log()->error("Cannot find the WWID: {}", guid);
            return -lumra::kENOENT;
        }
    }
    // Both pointers are set here. The outputs are written no earlier, so a failed NVMe lookup
    // leaves the caller's values untouched.
    pd_type = subsystem->is_fabric() ? kPdtNvmeFabric : kPdtNvmePci;
    devpath = ns->path;
    return 0;
}
