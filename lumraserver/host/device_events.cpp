#include "lumraserver/host/device_events.h"

#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstring>

#include "lumraserver/host/service_core.h"

namespace lumra {

namespace {

constexpr size_t kHandleDataOffset = offsetof(DEV_BROADCAST_HANDLE, dbch_data);
constexpr size_t kInterfaceNameOffset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);

bool same_guid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// The driver's record: code, then text that must end inside the record. A record whose text
// runs past its size is dropped rather than read beyond it.
void dispatch_driver_event(ServiceCore* core, uint32_t event_type,
                           const DEV_BROADCAST_HANDLE* record) {
    if (event_type != DBT_CUSTOMEVENT) return;
    if (record->dbch_size < kHandleDataOffset + sizeof(int32_t)) {
        spdlog::warn("HandleDeviceEvent: driver event of {} bytes dropped", record->dbch_size);
        return;
    }
    if (!same_guid(record->dbch_eventguid, kLumraDriverEventGuid)) return;

    const auto* data = reinterpret_cast<const unsigned char*>(record) + kHandleDataOffset;
    int32_t code = static_cast<int32_t>(
        static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
        static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24);
    const char* text = reinterpret_cast<const char*>(data + sizeof(int32_t));
    size_t text_room = record->dbch_size - kHandleDataOffset - sizeof(int32_t);
    const void* nul = std::memchr(text, '\0', text_room);
    if (nul == nullptr) {
        spdlog::warn("HandleDeviceEvent: driver event {} without terminated text dropped", code);
        return;
    }
    core->handle_driver_event(code, std::string(text, static_cast<const char*>(nul) - text));
}

// Interface paths are plain ASCII, so keeping the low byte of each unit is exact.
std::string interface_path(const DEV_BROADCAST_DEVICEINTERFACE_W* record) {
    size_t room = record->dbcc_size > kInterfaceNameOffset
                      ? (record->dbcc_size - kInterfaceNameOffset) / sizeof(WCHAR)
                      : 0;
    std::string path;
    for (size_t i = 0; i < room && record->dbcc_name[i] != 0; ++i) {
        path.push_back(static_cast<char>(record->dbcc_name[i] & 0xFF));
    }
    return path;
}

void dispatch_interface_event(ServiceCore* core, uint32_t event_type,
                              const DEV_BROADCAST_DEVICEINTERFACE_W* record,
                              const DiskIdResolver& resolve_disk_id) {
    std::string path = interface_path(record);
    spdlog::debug("HandleDeviceEvent: evType {} devpath {}", event_type, path);
    if (event_type == DBT_DEVICEREMOVECOMPLETE) {
        core->handle_disk_removed(path);
    } else if (event_type == DBT_DEVICEARRIVAL) {
        // The NVMe subsystem handler must see the drive before the disk handler does, so a
        // drive coming back on the system driver is rebound first.
        std::string id;
        if (resolve_disk_id && resolve_disk_id(path, id) == 0) core->handle_nvme_subsys_added(id);
        core->handle_disk_added(path);
    }
}

}  // namespace

void dispatch_device_event(ServiceCore* core, uint32_t event_type, const DEV_BROADCAST_HDR* record,
                           const DiskIdResolver& resolve_disk_id) {
    if (core == nullptr || record == nullptr) return;
    switch (record->dbch_devicetype) {
        case DBT_DEVTYP_HANDLE:
            dispatch_driver_event(core, event_type,
                                  reinterpret_cast<const DEV_BROADCAST_HANDLE*>(record));
            break;
        case DBT_DEVTYP_DEVICEINTERFACE:
            dispatch_interface_event(
                core, event_type, reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(record),
                resolve_disk_id);
            break;
        default:
            break;
    }
}

}  // namespace lumra
