// The dispatcher as the control handler and the console window call it: the running core and
// the storage layer's identifier lookup.
#include "lumraserver/host/device_events.h"
#include "lumraserver/host/service_core.h"
#include "lumraserver/platform/disk_enum.h"

namespace lumra {

void HandleDeviceEvent(DWORD event_type, const DEV_BROADCAST_HDR* record) {
    dispatch_device_event(service_object(), event_type, record,
                          [](const std::string& path, std::string& id) {
                              int32_t kind = 0;
                              return lumra_os_get_disk_id(path, id, kind);
                          });
}

}  // namespace lumra
