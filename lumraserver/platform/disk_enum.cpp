/*
 * Finds disks and NVMe controllers by walking the devices of an interface class and turning
 * accepted ones into the UTF-8 path of their first interface. A shared walker calls a visitor per
 * device; the visitors filter on properties or path text and add to the caller's set without
 * clearing it. The lookups by identifier build on these lists and query the devices until one
 * matches. No list is kept between calls, so a lookup sees the devices present at that moment.
 */
#include "disk_enum.h"

#include <cstring>
#include <vector>

#include "device_info.h"
#include "logger.h"
#include "lumra_errno.h"
#include "nvme_query.h"
#include "open_path.h"
#include "scsi_query.h"
#include "scsi_wwid.h"
#include "string_convert.h"
#include "win_api.h"

namespace {

// GUID_DEVINTERFACE_DISK and GUID_DEVINTERFACE_STORAGEPORT
constexpr GUID kDiskInterface = {
    0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
constexpr GUID kStoragePortInterface = {
    0x2ACCFE60, 0xC130, 0x11D2, {0xB0, 0x82, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

const WCHAR* const kProductNvmeDriver = LW("Lumra NVMe Controller");
const WCHAR* const kSystemNvmeInf = LW("stornvme.inf");

// Folds only A to Z, on both sides, so the result does not depend on the locale and other UTF-8
// bytes must match exactly.
bool starts_with_nocase(const std::string& text, const char* prefix) {
    const size_t length = std::strlen(prefix);
    if (text.size() < length) return false;
    for (size_t i = 0; i < length; ++i) {
        auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (fold(text[i]) != fold(prefix[i])) return false;
    }
    return true;
}

bool is_own_disk_name(const lumra::WString& friendly_name) {
    static const char prefix[] = "lumra";
    if (friendly_name.size() < 5) return false;
    for (size_t i = 0; i < 5; ++i) {
        WCHAR c = friendly_name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<WCHAR>(c - 'A' + 'a');
        if (c != static_cast<WCHAR>(prefix[i])) return false;
    }
    return true;
}

// Windows spells the vendor of NVMe disks in one case or the other, never mixed.
bool is_nvme_disk_path(const std::string& path) {
    return path.size() > 7 &&
           (path.find("ven_nvme") != std::string::npos || path.find("VEN_NVME") != std::string::npos);
}

// The path of the device's first interface of the class; empty (logged) when it is unusable.
std::string first_interface_path(HDEVINFO set, SP_DEVINFO_DATA& device, const GUID& klass,
                                 bool skip_inactive) {
    SP_DEVICE_INTERFACE_DATA interface_data{};
    interface_data.cbSize = sizeof interface_data;
    if (!SetupDiEnumDeviceInterfaces(set, &device, &klass, 0, &interface_data)) {
        lumra::log()->error("SetupDiEnumDeviceInterfaces failed");
        return {};
    }
    if (skip_inactive && (interface_data.Flags & SPINT_ACTIVE) == 0) {
        lumra::log()->debug("Skip inactive interface");
        return {};
    }
    DWORD required = 0;
    // The result is ignored because this call, having no buffer, can only report the size needed.
    // If it reports nothing, required stays 0 and the header size takes its place below.
    SetupDiGetDeviceInterfaceDetailW(set, &interface_data, nullptr, 0, &required, nullptr);
    const size_t header = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
    std::vector<uint64_t> storage;  // 8-byte aligned, as the detail record wants
    try {
        // Adds two zeroed wide characters and rounds up to whole 8-byte units. A record of 100
        // bytes gives (100 + 4 + 7) / 8 = 13 units, or 104 bytes, so zeros remain behind the path.
        storage.assign((std::max<size_t>(required, header) + sizeof(WCHAR) * 2 + 7) / 8, 0);
    } catch (const std::bad_alloc&) {
        lumra::log()->error("Failed to alloc memory for detailed interface data");
        return {};
    }
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(storage.data());
    // SetupAPI expects the size of the fixed structure here, not that of the whole buffer, and
    // refuses the call otherwise.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    const DWORD size = static_cast<DWORD>(storage.size() * 8);
    if (!SetupDiGetDeviceInterfaceDetailW(set, &interface_data, detail, size, nullptr, nullptr)) {
        lumra::log()->debug("SetupDiGetDeviceInterfaceDetail failed");
        return {};
    }
    return lumra::wide_to_utf8(
        lumra::wide_from_buffer(detail->DevicePath, (size - header) / sizeof(WCHAR)));
}

// Calls visit(set, device) for every present device exposing the interface class.
template <class Visit>
void for_each_present_device(const GUID& klass, Visit visit) {
    // The set and the device record end with this walk, so visit must copy what it wants to keep.
    // If the set cannot be opened, nothing is visited and the callers still return 0.
    HDEVINFO set = SetupDiGetClassDevsW(&klass, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &device); ++index) visit(set, device);
    SetupDiDestroyDeviceInfoList(set);
}

}  // namespace

// Devices without a readable friendly name are dropped for either value of own. The name is tested
// before the path, which spares the interface queries for disks on the wrong side.
int lumra_os_enum_disks(std::set<std::string>& out, bool own, bool nvme) {
    for_each_present_device(kDiskInterface, [&](HDEVINFO set, SP_DEVINFO_DATA& device) {
        lumra::WString friendly_name;
        if (!lumra::read_string_property(set, device, DEVPKEY_Device_FriendlyName, 8192,
                                         friendly_name)) {
            return;
        }
        if (is_own_disk_name(friendly_name) != own) return;
        std::string path = first_interface_path(set, device, kDiskInterface, false);
        if (path.empty()) return;
        if (is_nvme_disk_path(path) != nvme) return;
        out.insert(path);
    });
    return 0;
}

int lumra_os_list_disks(std::set<std::string>& out) { return lumra_os_enum_disks(out, false, false); }

int lumra_os_nvme_list(std::set<std::string>& out, bool bound) {
    for_each_present_device(kStoragePortInterface, [&](HDEVINFO set, SP_DEVINFO_DATA& device) {
        lumra::WString description, inf_path;
        // Both properties must be readable whichever list is asked for, although only one of them
        // decides.
        if (!lumra::read_string_property(set, device, DEVPKEY_Device_DriverDesc, 4096,
                                         description) ||
            !lumra::read_string_property(set, device, DEVPKEY_Device_DriverInfPath, 4096,
                                         inf_path)) {
            return;
        }
        // The bound list goes by the driver's description and the other by the name of its INF
        // file, so a controller that has neither text appears in neither list.
        const bool keep = bound ? lumra::wide_iequals(description.c_str(), kProductNvmeDriver)
                                : lumra::wide_iequals(inf_path.c_str(), kSystemNvmeInf);
        if (!keep) return;
        std::string path = first_interface_path(set, device, kStoragePortInterface, true);
        if (!path.empty()) out.insert(path);
    });
    return 0;
}

int lumra_os_nvme_get_path(const std::string& nqn, std::string& path, bool bound) {
    std::string wanted = nqn;
    // Cuts the blanks after the last other character: "abc  " has it at index 2 and is erased from
    // 3. A text of blanks alone becomes empty.
    size_t end = wanted.find_last_not_of(' ');
    wanted.erase(end == std::string::npos ? 0 : end + 1);

    std::set<std::string> controllers;
    if (int rc = lumra_os_nvme_list(controllers, bound); rc != 0) {
        lumra::log()->error("lumra_os_nvme_list failed: {}", rc);
        return rc;
    }
    for (const std::string& controller : controllers) {
        std::string found, model, serial, firmware, transport;
        uint64_t size = 0;
        if (int rc = lumra_os_nvme_get_info(controller, found, model, serial, firmware, size,
                                            transport);
            rc != 0) {
            // A controller that cannot be queried is passed over, so it does not hide a match
            // later in the list.
            lumra::log()->debug("lumra_os_nvme_get_info failed: {}", rc);
            continue;
        }
        if (found == wanted) {
            path = controller;
            return 0;
        }
    }
    return -lumra::kENOENT;
}

// The start of the path alone decides which query runs. For the product's own disks id and kind
// stay untouched; otherwise kind is set before the query, even if that query then fails.
int lumra_os_get_disk_id(const std::string& path, std::string& id, int32_t& kind) {
    int rc = 0;
    if (starts_with_nocase(path, "\\\\?\\scsi#disk&ven_nvme")) {
        kind = kDiskKindNvmePci;
        std::string model, serial, firmware, transport;
        uint64_t size = 0;
        rc = lumra_os_nvme_get_info(path, id, model, serial, firmware, size, transport);
    } else if (starts_with_nocase(path, "\\\\?\\scsi#disk&ven_lumra")) {
        return -lumra::kEINVAL;
    } else {
        kind = kDiskKindScsi;
        std::string model;
        uint64_t length = 0;
        bool flag = false;
        rc = lumra_os_scsi_get_info(path, id, model, length, flag);
    }
    return rc < 0 ? rc : 0;
}

int lumra_os_scsi_get_physicaldrive(const std::string& wanted, std::string& name) {
    std::set<std::string> own_disks;
    lumra_os_enum_disks(own_disks, true, false);
    bool matched = false;
    for (const std::string& path : own_disks) {
        lumra::OpenPath disk(path, false);
        if (!disk.ok()) continue;
        std::string wwid;
        // A disk that cannot be opened or identified is skipped, and the first match in path order
        // ends the search.
        if (scsi_get_dev_wwid(disk.get(), wwid) != 0 || !lumra::vd_identifier_matches(wwid, wanted))
            continue;
        STORAGE_DEVICE_NUMBER number{};
        DWORD returned = 0;
        if (DeviceIoControl(disk.get(), IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number,
                            sizeof number, &returned, nullptr)) {
            name = "\\\\.\\PHYSICALDRIVE" + std::to_string(number.DeviceNumber);
        } else {
            lumra::log()->error("error: {}", GetLastError());
            // The disk has already been matched, so without its number the interface path serves
            // as the name and the call still succeeds.
            name = path;
        }
        matched = true;
        break;
    }
    if (!matched) name = "N/A";
    return matched ? 0 : -lumra::kENOENT;
}
