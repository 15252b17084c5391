// Device broadcast records of WM_DEVICECHANGE and of the service control SERVICE_CONTROL_DEVICEEVENT.
#pragma once

#include <windows.h>

// These codes and records carry a device-change notification to its handler. The event code says
// what happened. A record passed along with it begins with the three fields of DEV_BROADCAST_HDR,
// so a handler reads the device type there before it casts to the interface or handle record. The
// assertions at the end pin the byte layouts.
inline constexpr DWORD DBT_DEVNODES_CHANGED = 0x0007;
inline constexpr DWORD DBT_DEVICEARRIVAL = 0x8000;
inline constexpr DWORD DBT_DEVICEQUERYREMOVE = 0x8001;
inline constexpr DWORD DBT_DEVICEQUERYREMOVEFAILED = 0x8002;
inline constexpr DWORD DBT_DEVICEREMOVEPENDING = 0x8003;
inline constexpr DWORD DBT_DEVICEREMOVECOMPLETE = 0x8004;
inline constexpr DWORD DBT_DEVICETYPESPECIFIC = 0x8005;
inline constexpr DWORD DBT_CUSTOMEVENT = 0x8006;

inline constexpr DWORD DBT_DEVTYP_OEM = 0x00000000;
inline constexpr DWORD DBT_DEVTYP_DEVNODE = 0x00000001;
inline constexpr DWORD DBT_DEVTYP_VOLUME = 0x00000002;
inline constexpr DWORD DBT_DEVTYP_PORT = 0x00000003;
inline constexpr DWORD DBT_DEVTYP_NET = 0x00000004;
inline constexpr DWORD DBT_DEVTYP_DEVICEINTERFACE = 0x00000005;
inline constexpr DWORD DBT_DEVTYP_HANDLE = 0x00000006;

struct DEV_BROADCAST_HDR {
    DWORD dbch_size;
    DWORD dbch_devicetype;
    DWORD dbch_reserved;
};
typedef DEV_BROADCAST_HDR* PDEV_BROADCAST_HDR;

struct DEV_BROADCAST_DEVICEINTERFACE_W {
    DWORD dbcc_size;
    DWORD dbcc_devicetype;
    DWORD dbcc_reserved;
    GUID dbcc_classguid;
    // First element of text that runs on past the struct, so the record's extent comes from
    // dbcc_size and not from sizeof.
    WCHAR dbcc_name[1];
};
typedef DEV_BROADCAST_DEVICEINTERFACE_W* PDEV_BROADCAST_DEVICEINTERFACE_W;

struct DEV_BROADCAST_HANDLE {
    DWORD dbch_size;
    DWORD dbch_devicetype;
    DWORD dbch_reserved;
    HANDLE dbch_handle;
    HDEVNOTIFY dbch_hdevnotify;
    GUID dbch_eventguid;
    LONG dbch_nameoffset;
    BYTE dbch_data[1];
};
typedef DEV_BROADCAST_HANDLE* PDEV_BROADCAST_HANDLE;

static_assert(sizeof(DEV_BROADCAST_HDR) == 12);
// The name starts at 12 + 16 = 28; one WCHAR ends at 30 and DWORD alignment rounds the size to 32,
// so sizeof includes two bytes of padding.
static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) == 32 &&
              offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_classguid) == 12 &&
              offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) == 28);
// The pointer after three DWORDs moves from 12 to 16 for its 8-byte alignment; the data byte at 52
// ends at 53, rounded up to 56.
static_assert(sizeof(DEV_BROADCAST_HANDLE) == 56 && offsetof(DEV_BROADCAST_HANDLE, dbch_handle) == 16 &&
              offsetof(DEV_BROADCAST_HANDLE, dbch_hdevnotify) == 24 &&
              offsetof(DEV_BROADCAST_HANDLE, dbch_eventguid) == 32 &&
              offsetof(DEV_BROADCAST_HANDLE, dbch_nameoffset) == 48 &&
              offsetof(DEV_BROADCAST_HANDLE, dbch_data) == 52);
