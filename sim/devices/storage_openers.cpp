#include "storage_openers.h"

#include <cctype>
#include <cstdlib>

#include "disk_device.h"
#include "lumrasim/devtree.h"
#include "storage_codes.h"
#include "volume_device.h"

namespace lumra::sim {

using namespace storage;

namespace {

// Device paths are plain ASCII; anything else is not one of ours.
bool narrow(const std::u16string& in, std::string& out) {
    out.clear();
    for (char16_t c : in) {
        if (c == 0 || c > 0x7F) return false;
        out += static_cast<char>(c);
    }
    return true;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool parse_physical_drive(const std::string& lowered, int* number) {
    const std::string prefix = "\\\\.\\physicaldrive";
    if (lowered.rfind(prefix, 0) != 0 || lowered.size() == prefix.size()) return false;
    int n = 0;
    for (size_t i = prefix.size(); i < lowered.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(lowered[i])) || n > 100000) return false;
        n = n * 10 + (lowered[i] - '0');
    }
    *number = n;
    return true;
}

uint32_t open_node(const Devnode& node, uint32_t access, std::shared_ptr<DeviceObject>& out) {
    uint32_t error = kFileNotFound;
    if (!node.present) return kFileNotFound;
    switch (node.kind) {
        case DevnodeKind::nvme_disk:
        case DevnodeKind::scsi_disk:
            out = open_disk_device(node, access, &error);
            return error;
        case DevnodeKind::nvme_controller:
            out = open_nvme_adapter_device(node, access, &error);
            return error;
        default:
            return kFileNotFound;  // the miniport's (adapter, VD disks) or nothing to open
    }
}

}  // namespace

uint32_t open_storage_path(const DeviceOpenRequest& request, std::shared_ptr<DeviceObject>& out) {
    std::string path;
    if (!narrow(request.path, path)) return kFileNotFound;
    const std::string lowered = lower(path);

    int number = -1;
    if (parse_physical_drive(lowered, &number)) {
        auto node = find_disk_by_number(number);
        if (!node) return kFileNotFound;
        return open_node(*node, request.desired_access, out);
    }
    if (lowered.rfind("\\\\?\\volume{", 0) == 0 ||
        (lowered.size() == 6 && lowered.rfind("\\\\.\\", 0) == 0 && lowered[5] == ':')) {
        auto v = find_volume(lowered.rfind("\\\\.\\", 0) == 0 ? lowered.substr(4) : lowered);
        if (!v) return kFileNotFound;
        out = open_volume_device(*v, request.desired_access);
        return kOk;
    }
    if (lowered.rfind("\\\\?\\", 0) == 0 && lowered.find("#{") != std::string::npos) {
        auto node = find_devnode_by_interface(path);
        if (!node) return kFileNotFound;
        return open_node(*node, request.desired_access, out);
    }
    return kFileNotFound;
}

}  // namespace lumra::sim
