// SetupAPI over the device tree: device information sets are snapshots of devnodes taken when
// the set is built; properties, interfaces and drivers are read from those snapshots.
#include <setupapi.h>
#include <devpkey.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "guid_text.h"
#include "lumrasim/devtree.h"
#include "lumrasim/faults.h"
#include "lumrasim/text.h"
#include "setupapi_sets.h"

namespace lumra::sim {

namespace {

// Setup classes of the devnode kinds (SP_DEVINFO_DATA.ClassGuid).
DEFINE_GUID(kClassDiskDrive, 0x4d36e967, 0xe325, 0x11ce, 0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18);
DEFINE_GUID(kClassScsiAdapter, 0x4d36e97b, 0xe325, 0x11ce, 0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18);
DEFINE_GUID(kClassSystem, 0x4d36e97d, 0xe325, 0x11ce, 0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18);

GUID setup_class_of(const Devnode& n) {
    switch (n.kind) {
        case DevnodeKind::nvme_disk:
        case DevnodeKind::scsi_disk:
        case DevnodeKind::vd_disk: return kClassDiskDrive;
        case DevnodeKind::pci_slot: return kClassSystem;
        default: return kClassScsiAdapter;
    }
}

bool fail(DWORD error) {
    SetLastError(error);
    return false;
}
bool succeed() {
    SetLastError(ERROR_SUCCESS);
    return true;
}

bool fault(const char* point) {
    if (auto a = SIM_FAULT_POINT(point, {}); a && a.kind == faults::Kind::fail) {
        SetLastError(static_cast<DWORD>(a.code));
        return true;
    }
    return false;
}

void fill_devinfo(SP_DEVINFO_DATA* d, const Devnode& n) {
    d->ClassGuid = setup_class_of(n);
    d->DevInst = devinst_of(n.instance_id);
    d->Reserved = 0;
}

// Writes text with its NUL into a WCHAR array of `capacity` units (cut if longer).
void put_wide(WCHAR* dst, size_t capacity, const std::string& text) {
    const std::u16string w = utf8_to_utf16(text);
    const size_t n = std::min(w.size(), capacity - 1);
    std::memcpy(dst, w.data(), n * sizeof(WCHAR));
    dst[n] = 0;
}

std::string narrow(PCWSTR text) {
    if (!text) return {};
    std::u16string w;
    for (const WCHAR* p = text; *p; ++p) w += *p;
    return utf16_to_utf8(w);
}

struct PropertyName {
    DEVPROPKEY key;
    const char* name;
};
const PropertyName kProperties[] = {
    {DEVPKEY_Device_DeviceDesc, kPropDeviceDesc},     {DEVPKEY_Device_FriendlyName, kPropFriendlyName},
    {DEVPKEY_Device_LocationInfo, kPropLocationInfo}, {DEVPKEY_Device_PDOName, kPropPdoName},
    {DEVPKEY_Device_DriverDesc, kPropDriverDesc},     {DEVPKEY_Device_DriverInfPath, kPropDriverInfPath},
    {DEVPKEY_Device_Parent, kPropParent},
};

std::optional<std::string> property_of(const Devnode& n, const DEVPROPKEY& key) {
    if (key == DEVPKEY_Device_InstanceId) return n.instance_id;
    for (const auto& p : kProperties) {
        if (!(p.key == key)) continue;
        auto it = n.properties.find(p.name);
        if (it == n.properties.end() || it->second.empty()) return std::nullopt;
        return it->second;
    }
    return std::nullopt;
}

// The hardware id of a devnode as a driver's detail record lists it.
std::u16string hardware_ids(const Devnode& n) {
    std::string id = n.instance_id.substr(0, n.instance_id.rfind('\\'));
    std::u16string multi = utf8_to_utf16(id);
    multi.push_back(0);
    multi.push_back(0);
    return multi;
}

}  // namespace

}  // namespace lumra::sim

using namespace lumra::sim;

namespace {

HDEVINFO class_devs(const GUID* ClassGuid, PCWSTR Enumerator, DWORD Flags, HDEVINFO DeviceInfoSet,
                    PCWSTR MachineName, PVOID Reserved) {
    if (MachineName || Reserved || (!ClassGuid && !(Flags & DIGCF_ALLCLASSES))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const std::string enumerator = Enumerator ? ascii_lower(narrow(Enumerator)) : std::string();
    std::vector<Devnode> chosen;
    for (auto& n : devtree_snapshot()) {
        if ((Flags & DIGCF_PRESENT) && !n.present) continue;
        if (!enumerator.empty() && ascii_lower(n.instance_id).rfind(enumerator + "\\", 0) != 0) continue;
        if (ClassGuid && !(Flags & DIGCF_ALLCLASSES)) {
            if (Flags & DIGCF_DEVICEINTERFACE) {
                if (!n.interface_of(guid_to_text(*ClassGuid))) continue;
            } else if (!(setup_class_of(n) == *ClassGuid)) {
                continue;
            }
        }
        chosen.push_back(std::move(n));
    }
    HDEVINFO set = DeviceInfoSet;
    if (set && set != INVALID_HANDLE_VALUE) {
        auto existing = find_devinfo_set(set);
        if (!existing) {
            SetLastError(ERROR_INVALID_HANDLE);
            return INVALID_HANDLE_VALUE;
        }
        for (auto& n : chosen) existing->add_device(n);
    } else {
        auto fresh = std::make_shared<DevInfoSet>();
        for (auto& n : chosen) fresh->add_device(n);
        set = insert_devinfo_set(fresh);
    }
    SetLastError(ERROR_SUCCESS);
    return set;
}

}  // namespace

HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR Enumerator, HWND, DWORD Flags) {
    if (fault("win32.SetupDiGetClassDevsW")) return INVALID_HANDLE_VALUE;
    return class_devs(ClassGuid, Enumerator, Flags, nullptr, nullptr, nullptr);
}

HDEVINFO WINAPI SetupDiGetClassDevsExW(const GUID* ClassGuid, PCWSTR Enumerator, HWND, DWORD Flags,
                                       HDEVINFO DeviceInfoSet, PCWSTR MachineName, PVOID Reserved) {
    if (fault("win32.SetupDiGetClassDevsExW")) return INVALID_HANDLE_VALUE;
    return class_devs(ClassGuid, Enumerator, Flags, DeviceInfoSet, MachineName, Reserved);
}

HDEVINFO WINAPI SetupDiCreateDeviceInfoList(const GUID*, HWND) {
    if (fault("win32.SetupDiCreateDeviceInfoList")) return INVALID_HANDLE_VALUE;
    SetLastError(ERROR_SUCCESS);
    return insert_devinfo_set(std::make_shared<DevInfoSet>());
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
    if (fault("win32.SetupDiDestroyDeviceInfoList")) return FALSE;
    if (!erase_devinfo_set(DeviceInfoSet)) return fail(ERROR_INVALID_HANDLE);
    return succeed();
}

BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData) {
    if (fault("win32.SetupDiEnumDeviceInfo")) return FALSE;
    auto set = find_devinfo_set(DeviceInfoSet);
    if (!set) return fail(ERROR_INVALID_HANDLE);
    if (!DeviceInfoData || DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
    std::lock_guard<std::mutex> lock(set->mutex);
    if (MemberIndex >= set->devices.size()) return fail(ERROR_NO_MORE_ITEMS);
    fill_devinfo(DeviceInfoData, set->devices[MemberIndex].node);
    return succeed();
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData) {
    if (fault("win32.SetupDiEnumDeviceInterfaces")) return FALSE;
    auto set = find_devinfo_set(DeviceInfoSet);
    if (!set) return fail(ERROR_INVALID_HANDLE);
    if (!InterfaceClassGuid) return fail(ERROR_INVALID_PARAMETER);
    if (!DeviceInterfaceData || DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        return fail(ERROR_INVALID_USER_BUFFER);
    if (DeviceInfoData && DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
    const std::string cls = guid_to_text(*InterfaceClassGuid);
    std::lock_guard<std::mutex> lock(set->mutex);
    DWORD seen = 0;
    for (size_t d = 0; d < set->devices.size(); ++d) {
        const Devnode& n = set->devices[d].node;
        if (DeviceInfoData && devinst_of(n.instance_id) != DeviceInfoData->DevInst) continue;
        for (size_t i = 0; i < n.interfaces.size(); ++i) {
            const auto& itf = n.interfaces[i];
            if (!iequals(itf.class_guid, cls)) continue;
            if (seen++ != MemberIndex) continue;
            DeviceInterfaceData->InterfaceClassGuid = *InterfaceClassGuid;
            DeviceInterfaceData->Flags = itf.active ? SPINT_ACTIVE : 0;
            DeviceInterfaceData->Reserved = set->interface_token(d, i);
            return succeed();
        }
    }
    return fail(ERROR_NO_MORE_ITEMS);
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
                                             DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                             PSP_DEVINFO_DATA DeviceInfoData) {
    if (fault("win32.SetupDiGetDeviceInterfaceDetailW")) return FALSE;
    auto set = find_devinfo_set(DeviceInfoSet);
    if (!set) return fail(ERROR_INVALID_HANDLE);
    if (!DeviceInterfaceData || DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        return fail(ERROR_INVALID_USER_BUFFER);
    if (DeviceInterfaceDetailData && DeviceInterfaceDetailData->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
        return fail(ERROR_INVALID_USER_BUFFER);
    if (DeviceInfoData && DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
    if (!DeviceInterfaceDetailData && DeviceInterfaceDetailDataSize != 0) return fail(ERROR_INVALID_USER_BUFFER);
    std::lock_guard<std::mutex> lock(set->mutex);
    auto located = set->interface_of_token(DeviceInterfaceData->Reserved);
    if (!located) return fail(ERROR_NO_SUCH_DEVICE_INTERFACE);
    const Devnode& n = set->devices[located->first].node;
    const std::u16string path = utf8_to_utf16(n.interfaces[located->second].path);
    const DWORD required = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                              (path.size() + 1) * sizeof(WCHAR));
    if (RequiredSize) *RequiredSize = required;
    // The size query fills the devinfo record too; callers rely on that.
    if (DeviceInfoData) fill_devinfo(DeviceInfoData, n);
    if (!DeviceInterfaceDetailData || DeviceInterfaceDetailDataSize < required) return fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(DeviceInterfaceDetailData->DevicePath, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
    return succeed();
}

BOOL WINAPI SetupDiOpenDeviceInterfaceW(HDEVINFO DeviceInfoSet, PCWSTR DevicePath, DWORD,
                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData) {
    if (fault("win32.SetupDiOpenDeviceInterfaceW")) return FALSE;
    auto set = find_devinfo_set(DeviceInfoSet);
    if (!set) return fail(ERROR_INVALID_HANDLE);
    if (!DevicePath) return fail(ERROR_INVALID_PARAMETER);
    if (DeviceInterfaceData && DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        return fail(ERROR_INVALID_USER_BUFFER);
    const std::string path = narrow(DevicePath);
    auto node = find_devnode_by_interface(path);
    if (!node || !node->present) return fail(ERROR_NO_SUCH_DEVICE_INTERFACE);
    std::lock_guard<std::mutex> lock(set->mutex);
    const size_t d = set->add_device_locked(*node);
    const Devnode& n = set->devices[d].node;
    for (size_t i = 0; i < n.interfaces.size(); ++i) {
        if (!iequals(n.interfaces[i].path, path)) continue;
        if (DeviceInterfaceData) {
            DeviceInterfaceData->InterfaceClassGuid = guid_from_text(n.interfaces[i].class_guid).value_or(GUID{});
            DeviceInterfaceData->Flags = n.interfaces[i].active ? SPINT_ACTIVE : 0;
            DeviceInterfaceData->Reserved = set->interface_token(d, i);
        }
        return succeed();
    }
    return fail(ERROR_NO_SUCH_DEVICE_INTERFACE);
}

BOOL WINAPI SetupDiDeleteDeviceInterfaceData(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData) {
    if (fault("win32.SetupDiDeleteDeviceInterfaceData")) return FALSE;
    auto set = find_devinfo_set(DeviceInfoSet);
    if (!set) return fail(ERROR_INVALID_HANDLE);
    if (!DeviceInterfaceData || DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        return fail(ERROR_INVALID_USER_BUFFER);
    std::lock_guard<std::mutex> lock(set->mutex);
    if (!set->interface_of_token(DeviceInterfaceData->Reserved)) return fail(ERROR_NO_SUCH_DEVICE_INTERFACE);
    set->forget_token(DeviceInterfaceData->Reserved);
    return succeed();
}

BOOL WINAPI SetupDiOpenDeviceInfoW(HDEVINFO DeviceInfoSet, PCWSTR DeviceInstanceId, HWND, DWORD,
                                   PSP_DEVINFO_DATA DeviceInfoData) {
    if (fault("win32.SetupDiOpenDeviceInfoW")) return FALSE;
    auto set = find_devinfo_set(DeviceInfoSet);
    if (!set) return fail(ERROR_INVALID_HANDLE);
    if (!DeviceInstanceId) return fail(ERROR_INVALID_PARAMETER);
    if (DeviceInfoData && DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
    auto node = find_devnode(narrow(DeviceInstanceId));
    if (!node) return fail(ERROR_NO_SUCH_DEVINST);
    std::lock_guard<std::mutex> lock(set->mutex);
    const size_t d = set->add_device_locked(*node);
    if (DeviceInfoData) fill_devinfo(DeviceInfoData, set->devices[d].node);
    return succeed();
}

BOOL WINAPI SetupDiGetDeviceInstanceIdW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        PWSTR DeviceInstanceId, DWORD DeviceInstanceIdSize, PDWORD RequiredSize) {
    if (fault("win32.SetupDiGetDeviceInstanceIdW")) return FALSE;
    auto set = find_devinfo_set(DeviceInfoSet);
    if (!set) return fail(ERROR_INVALID_HANDLE);
    if (!DeviceInfoData || DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
    std::lock_guard<std::mutex> lock(set->mutex);
    const DevInfoSet::Device* dev = set->device_of(DeviceInfoData->DevInst);
    if (!dev) return fail(ERROR_NO_SUCH_DEVINST);
    const std::u16string id = utf8_to_utf16(dev->node.instance_id);
    if (RequiredSize) *RequiredSize = static_cast<DWORD>(id.size() + 1);
    if (!DeviceInstanceId || DeviceInstanceIdSize < id.size() + 1) return fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(DeviceInstanceId, id.c_str(), (id.size() + 1) * sizeof(WCHAR));
    return succeed();
}

BOOL WINAPI SetupDiGetDevicePropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                      const DEVPROPKEY* PropertyKey, DEVPROPTYPE* PropertyType, PBYTE PropertyBuffer,
                                      DWORD PropertyBufferSize, PDWORD RequiredSize, DWORD Flags) {
    if (fault("win32.SetupDiGetDevicePropertyW")) return FALSE;
    auto set = find_devinfo_set(DeviceInfoSet);
    if (!set) return fail(ERROR_INVALID_HANDLE);
    if (!DeviceInfoData || DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
    if (!PropertyKey || !PropertyType || Flags != 0 || (!PropertyBuffer && PropertyBufferSize != 0))
        return fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> lock(set->mutex);
    const DevInfoSet::Device* dev = set->device_of(DeviceInfoData->DevInst);
    if (!dev) return fail(ERROR_NO_SUCH_DEVINST);
    auto value = property_of(dev->node, *PropertyKey);
    if (!value) return fail(ERROR_NOT_FOUND);
    const std::u16string w = utf8_to_utf16(*value);
    const DWORD required = static_cast<DWORD>((w.size() + 1) * sizeof(WCHAR));
    *PropertyType = DEVPROP_TYPE_STRING;
    if (RequiredSize) *RequiredSize = required;
    if (PropertyBufferSize < required) return fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(PropertyBuffer, w.c_str(), required);
    return succeed();
}

BOOL WINAPI SetupDiBuildDriverInfoList(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD DriverType) {
    if (fault("win32.SetupDiBuildDriverInfoList")) return FALSE;
    auto set = find_devinfo_set(DeviceInfoSet);
    if (!set) return fail(ERROR_INVALID_HANDLE);
    if (DriverType != SPDIT_COMPATDRIVER || !DeviceInfoData) return fail(ERROR_INVALID_PARAMETER);
    if (DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
    std::lock_guard<std::mutex> lock(set->mutex);
    DevInfoSet::Device* dev = set->device_of(DeviceInfoData->DevInst);
    if (!dev) return fail(ERROR_NO_SUCH_DEVINST);
    dev->drivers = dev->node.compatible;
    dev->drivers_built = true;
    return succeed();
}

BOOL WINAPI SetupDiEnumDriverInfoW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD DriverType,
                                   DWORD MemberIndex, PSP_DRVINFO_DATA_W DriverInfoData) {
    if (fault("win32.SetupDiEnumDriverInfoW")) return FALSE;
    auto set = find_devinfo_set(DeviceInfoSet);
    if (!set) return fail(ERROR_INVALID_HANDLE);
    if (DriverType != SPDIT_COMPATDRIVER || !DeviceInfoData) return fail(ERROR_INVALID_PARAMETER);
    if (DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
    if (!DriverInfoData || DriverInfoData->cbSize != sizeof(SP_DRVINFO_DATA_V2_W)) return fail(ERROR_INVALID_USER_BUFFER);
    std::lock_guard<std::mutex> lock(set->mutex);
    DevInfoSet::Device* dev = set->device_of(DeviceInfoData->DevInst);
    if (!dev) return fail(ERROR_NO_SUCH_DEVINST);
    if (!dev->drivers_built || MemberIndex >= dev->drivers.size()) return fail(ERROR_NO_MORE_ITEMS);
    const DriverDesc& d = dev->drivers[MemberIndex];
    DriverInfoData->DriverType = SPDIT_COMPATDRIVER;
    DriverInfoData->Reserved = MemberIndex + 1;
    put_wide(DriverInfoData->Description, LINE_LEN, d.description);
    put_wide(DriverInfoData->MfgName, LINE_LEN, d.provider);
    put_wide(DriverInfoData->ProviderName, LINE_LEN, d.provider);
    DriverInfoData->DriverDate = FILETIME{0xD53E8000u, 0x01D6E0A0u};  // 2021-01-01
    DriverInfoData->DriverVersion = (uint64_t{10} << 48) | (uint64_t{0} << 32) | (uint64_t{19041} << 16) | 1;
    return succeed();
}

BOOL WINAPI SetupDiGetDriverInfoDetailW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        PSP_DRVINFO_DATA_W DriverInfoData,
                                        PSP_DRVINFO_DETAIL_DATA_W DriverInfoDetailData,
                                        DWORD DriverInfoDetailDataSize, PDWORD RequiredSize) {
    if (fault("win32.SetupDiGetDriverInfoDetailW")) return FALSE;
    auto set = find_devinfo_set(DeviceInfoSet);
    if (!set) return fail(ERROR_INVALID_HANDLE);
    if (!DeviceInfoData || DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
    if (!DriverInfoData || DriverInfoData->cbSize != sizeof(SP_DRVINFO_DATA_V2_W)) return fail(ERROR_INVALID_USER_BUFFER);
    if (DriverInfoDetailData && DriverInfoDetailData->cbSize != sizeof(SP_DRVINFO_DETAIL_DATA_W))
        return fail(ERROR_INVALID_USER_BUFFER);
    std::lock_guard<std::mutex> lock(set->mutex);
    DevInfoSet::Device* dev = set->device_of(DeviceInfoData->DevInst);
    if (!dev) return fail(ERROR_NO_SUCH_DEVINST);
    const DriverDesc* d = dev->driver_of(DriverInfoData);
    if (!d) return fail(ERROR_NO_DRIVER_SELECTED);
    const std::u16string ids = hardware_ids(dev->node);
    const DWORD required =
        static_cast<DWORD>(offsetof(SP_DRVINFO_DETAIL_DATA_W, HardwareID) + ids.size() * sizeof(WCHAR));
    if (RequiredSize) *RequiredSize = required;
    if (!DriverInfoDetailData || DriverInfoDetailDataSize < sizeof(SP_DRVINFO_DETAIL_DATA_W))
        return fail(ERROR_INSUFFICIENT_BUFFER);
    DriverInfoDetailData->InfDate = FILETIME{0xD53E8000u, 0x01D6E0A0u};
    DriverInfoDetailData->CompatIDsOffset = 0;
    DriverInfoDetailData->CompatIDsLength = 0;
    DriverInfoDetailData->Reserved = 0;
    put_wide(DriverInfoDetailData->SectionName, LINE_LEN, "Device_Install");
    put_wide(DriverInfoDetailData->InfFileName, MAX_PATH, d->inf_path);
    put_wide(DriverInfoDetailData->DrvDescription, LINE_LEN, d->description);
    if (DriverInfoDetailDataSize < required) {
        DriverInfoDetailData->HardwareID[0] = 0;
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(DriverInfoDetailData->HardwareID, ids.data(), ids.size() * sizeof(WCHAR));
    return succeed();
}

BOOL WINAPI SetupDiDestroyDriverInfoList(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD) {
    if (fault("win32.SetupDiDestroyDriverInfoList")) return FALSE;
    auto set = find_devinfo_set(DeviceInfoSet);
    if (!set) return fail(ERROR_INVALID_HANDLE);
    std::lock_guard<std::mutex> lock(set->mutex);
    if (DeviceInfoData) {
        if (DevInfoSet::Device* dev = set->device_of(DeviceInfoData->DevInst)) {
            dev->drivers.clear();
            dev->drivers_built = false;
        }
    }
    return succeed();
}
