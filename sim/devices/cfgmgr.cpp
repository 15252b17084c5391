// CfgMgr device interface lists: double-NUL multi-strings of interface paths, disks in
// disk-number order.
#include <cfgmgr32.h>

#include <algorithm>
#include <cstring>

#include "guid_text.h"
#include "lumrasim/devtree.h"
#include "lumrasim/faults.h"
#include "lumrasim/text.h"

namespace lumra::sim {
namespace {

// Both exported calls build their answer here, so the reported size and the copied text follow the
// same rules. Each call takes a new tree snapshot, so the list can grow between the two. Two paths
// of 10 characters give 11 + 11 + 1 = 23; no match gives a lone NUL, size 1.
std::u16string interface_list(const GUID& cls, DEVINSTID_W device, ULONG flags) {
    const std::string cls_text = guid_to_text(cls);
    std::string only;
    if (device) {
        std::u16string w;
        for (const WCHAR* p = device; *p; ++p) w += *p;
        // An empty device string leaves this empty and so filters nothing, just like a null
        // pointer.
        only = utf16_to_utf8(w);
    }
    std::vector<Devnode> nodes;
    for (auto& n : devtree_snapshot()) {
        if (!(flags & CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES) && !n.present) continue;
        if (!only.empty() && !iequals(only, n.instance_id)) continue;
        // This match ignores whether the interface is active; the loop that builds the text checks
        // that.
        if (n.interface_of(cls_text)) nodes.push_back(std::move(n));
    }
    std::stable_sort(nodes.begin(), nodes.end(), [](const Devnode& a, const Devnode& b) {
        // As unsigned, -1 becomes 4294967295 and sorts after every real number; ties keep their
        // tree order.
        const unsigned x = static_cast<unsigned>(a.disk_number), y = static_cast<unsigned>(b.disk_number);
        return x < y;  // devnodes without a number (-1) go last
    });
    std::u16string multi;
    for (const auto& n : nodes)
        for (const auto& i : n.interfaces)
            if (iequals(i.class_guid, cls_text) && (i.active || (flags & CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES))) {
                multi += utf8_to_utf16(i.path);
                multi.push_back(0);
            }
    multi.push_back(0);
    return multi;
}

// CR_SUCCESS is 0, so callers go on unless an injected failure carries a nonzero code.
CONFIGRET fault_of(const char* point) {
    if (auto a = SIM_FAULT_POINT(point, {}); a && a.kind == faults::Kind::fail) return static_cast<CONFIGRET>(a.code);
    return CR_SUCCESS;
}

}  // namespace
}  // namespace lumra::sim

using namespace lumra::sim;

CONFIGRET WINAPI CM_Get_Device_Interface_List_SizeW(PULONG pulLen, LPGUID InterfaceClassGuid, DEVINSTID_W pDeviceID,
                                                   ULONG ulFlags) {
    // Comes before the argument checks, so an injected failure wins even over null pointers.
    if (CONFIGRET cr = fault_of("win32.CM_Get_Device_Interface_List_SizeW")) return cr;
    if (!pulLen || !InterfaceClassGuid) return CR_INVALID_POINTER;
    if (ulFlags & ~CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES) return CR_INVALID_FLAG;
    *pulLen = static_cast<ULONG>(interface_list(*InterfaceClassGuid, pDeviceID, ulFlags).size());
    return CR_SUCCESS;
}

CONFIGRET WINAPI CM_Get_Device_Interface_ListW(LPGUID InterfaceClassGuid, DEVINSTID_W pDeviceID, PZZWSTR Buffer,
                                              ULONG BufferLen, ULONG ulFlags) {
    if (CONFIGRET cr = fault_of("win32.CM_Get_Device_Interface_ListW")) return cr;
    if (!InterfaceClassGuid || !Buffer) return CR_INVALID_POINTER;
    if (ulFlags & ~CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES) return CR_INVALID_FLAG;
    const std::u16string multi = interface_list(*InterfaceClassGuid, pDeviceID, ulFlags);
    // Both lengths count characters, including the final NUL, not bytes.
    if (BufferLen < multi.size()) {
        if (BufferLen > 0) Buffer[0] = 0;
        return CR_BUFFER_SMALL;
    }
    // Relies on WCHAR being as wide as char16_t; the size already covers the terminators.
    std::memcpy(Buffer, multi.data(), multi.size() * sizeof(WCHAR));
    return CR_SUCCESS;
}
