// Device-event dispatch: disk interface arrivals and removals and the kernel driver's custom
// event, decoded from the broadcast records Windows delivers and handed to the service core.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "lumraserver/platform/win_api.h"

namespace lumra {

class ServiceCore;

// The event GUID with which the kernel driver raises its custom event on its device handle.
// The custom data is an int32 little-endian code followed by NUL-terminated single-byte text
// (the NQN of the drive concerned).
inline constexpr GUID kLumraDriverEventGuid = {
    0x9D2104EF, 0x8E64, 0x4B61, {0xB1, 0xBE, 0x8A, 0x0A, 0x7E, 0xD8, 0x52, 0x39}};
// Disk device interface class.
inline constexpr GUID kDiskInterfaceClassGuid = {
    0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

enum class DriverEventCode : int32_t {
    kDriveAdded = 0,
    kDriveRemoved = 1,
    kDriveReset = 2,
    kDriveError = 3,
    kIdleCheck = 4,
};

// Resolves a disk interface path to its drive identifier (NQN or SCSI identifier); 0 on
// success.
using DiskIdResolver = std::function<int(const std::string& path, std::string& id)>;

// Decodes one record and calls the core's handlers. Records that are not of the kinds the
// service registered for, and records whose contents run past their stated size, are
// dropped. Does nothing without a core.
void dispatch_device_event(ServiceCore* core, uint32_t event_type, const DEV_BROADCAST_HDR* record,
                           const DiskIdResolver& resolve_disk_id);

// The dispatcher the control handler and the console window call: the running core and the
// storage layer's identifier lookup.
void HandleDeviceEvent(DWORD event_type, const DEV_BROADCAST_HDR* record);

// Registers for disk interface arrivals and removals and for the driver's events on its
// device handle; the recipient is the service status handle in service mode, else the
// console window. True when both registrations succeeded.
bool register_device_notifications(HANDLE driver_handle);
// Releases the driver-handle registration, then the disk-interface one. Each is released
// once; later calls find nothing to do.
void unregister_device_notifications();

// Console mode: a hidden window whose message loop delivers the device events. The thread
// ends when WM_QUIT is posted to it.
DWORD WINAPI console_device_event_thread(LPVOID driver_handle);
LRESULT CALLBACK console_wnd_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
HWND console_window();

}  // namespace lumra
