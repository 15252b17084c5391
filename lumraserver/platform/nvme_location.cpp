/*
 * Resolves an NQN to a device path and then asks Windows where that device sits. The two location
 * lookups open the path's device in a SetupAPI set, read a location text, from the device itself
 * or from its parent, and parse it into one packed number. The NUMA lookup needs no set and hands
 * the path on. Outcomes are 0 or a negative status, and the location is written only in the last
 * step before success.
 */
#include "nvme_location.h"

#include "device_info.h"
#include "disk_enum.h"
#include "logger.h"
#include "lumra_errno.h"
#include "pci_location.h"
#include "raw_io.h"

namespace {

// Passed as the size limit for location texts and the parent's instance id alike; 512 bytes are
// 256 wide characters.
constexpr size_t kPropertyBytes = 512;

}  // namespace

// Has no failure result, so a caller that must tell an unparsed text from a real location has to
// look for zero.
void parse_pci_location(const lumra::WString& text, uint64_t& location) {
    location = lumra::parse_pci_location_text(lumra::wide_to_utf8(text));
}

// The bound flag selects the list that is searched, and there is no fallback to the other one.
int lumra_os_nvme_get_bdf(const std::string& nqn, uint64_t& location, bool bound) {
    std::string path;
    if (int rc = lumra_os_nvme_get_path(nqn, path, bound); rc != 0) {
        lumra::log()->error("Failed to get devpath of nqn {}", nqn);
        return rc;
    }
    lumra::DevInfoSet set;
    SP_DEVINFO_DATA device{};
    if (int rc = lumra::open_interface_device(lumra::utf8_to_wide(path), set, device); rc != 0)
        return rc;
    lumra::WString text;
    if (!lumra::read_string_property(set.get(), device, DEVPKEY_Device_LocationInfo,
                                     kPropertyBytes, text)) {
        lumra::log()->error("SetupDiGetDeviceProperty failed: {}", GetLastError());
        return -lumra::kEINVAL;
    }
    parse_pci_location(text, location);
    return 0;
}

int get_slot_bdf_by_nqn(const std::string& nqn, uint64_t& location, bool bound) {
    std::string path;
    if (int rc = lumra_os_nvme_get_path(nqn, path, bound); rc != 0) {
        lumra::log()->error("[get_slot_bdf_by_nqn]Failed to get devpath of nqn {}", nqn);
        return rc;
    }
    lumra::DevInfoSet set;
    SP_DEVINFO_DATA device{};
    if (int rc = lumra::open_interface_device(lumra::utf8_to_wide(path), set, device); rc != 0)
        return rc;
    // The parent property holds an instance id, the form SetupDiOpenDeviceInfoW takes. It must be
    // read before the set is created again below.
    lumra::WString parent;
    if (!lumra::read_string_property(set.get(), device, DEVPKEY_Device_Parent, kPropertyBytes,
                                     parent)) {
        lumra::log()->warn("SetupDiGetDeviceProperty failed: {}", GetLastError());
        return -lumra::kEINVAL;
    }

    if (!set.create()) return -lumra::kENOENT;
    // From here on only the parent is used; it needs an element of its own with cbSize set, or the
    // open call fails.
    SP_DEVINFO_DATA parent_device{};
    parent_device.cbSize = sizeof parent_device;
    if (!SetupDiOpenDeviceInfoW(set.get(), parent.c_str(), nullptr, 0, &parent_device)) {
        lumra::log()->error("SetupDiOpenDeviceInfoW failed: {}", GetLastError());
        return -lumra::kENOENT;
    }
    lumra::WString text;
    if (!lumra::read_string_property(set.get(), parent_device, DEVPKEY_Device_LocationInfo,
                                     kPropertyBytes, text)) {
        lumra::log()->warn("Get parent device location info failed: {}", GetLastError());
        return -lumra::kEINVAL;
    }
    parse_pci_location(text, location);
    return 0;
}

int lumra_os_nvme_get_numa_node(const std::string& nqn, int32_t& node) {
    std::string path;
    // The second lookup runs only when the first fails. Whatever codes the two gave, the caller
    // sees -2.
    if (lumra_os_nvme_get_path(nqn, path, false) != 0 &&
        lumra_os_nvme_get_path(nqn, path, true) != 0) {
        lumra::log()->error("Failed to get devpath of nqn {}", nqn);
        return -lumra::kENOENT;
    }
    return lumra_os_get_numa_node(path, node);
}
