// Configuration manager: device interface lists.
#pragma once

#include <windows.h>

// Declares a two-step query for device interface paths: the caller gets a length from the size
// function, allocates that many WCHARs, then fetches the list with the same GUID, device id and
// flags.
typedef DWORD CONFIGRET;
typedef WCHAR* DEVINSTID_W;
typedef WCHAR* PZZWSTR;

inline constexpr CONFIGRET CR_SUCCESS = 0x00000000;
inline constexpr CONFIGRET CR_INVALID_POINTER = 0x00000003;
inline constexpr CONFIGRET CR_INVALID_FLAG = 0x00000004;
inline constexpr CONFIGRET CR_INVALID_DEVNODE = 0x00000005;
inline constexpr CONFIGRET CR_NO_SUCH_DEVNODE = 0x0000000D;
inline constexpr CONFIGRET CR_FAILURE = 0x00000013;
// Interfaces can arrive between the size call and the fetch, so a caller meeting this asks for the
// size again.
inline constexpr CONFIGRET CR_BUFFER_SMALL = 0x0000001A;
inline constexpr CONFIGRET CR_INVALID_DATA = 0x0000001F;
inline constexpr CONFIGRET CR_NO_SUCH_DEVICE_INTERFACE = 0x00000037;

// Zero, so a bitwise AND cannot detect it.
inline constexpr ULONG CM_GET_DEVICE_INTERFACE_LIST_PRESENT = 0x00000000;
inline constexpr ULONG CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES = 0x00000001;

extern "C" {

CONFIGRET WINAPI CM_Get_Device_Interface_List_SizeW(PULONG pulLen, LPGUID InterfaceClassGuid, DEVINSTID_W pDeviceID,
                                                   ULONG ulFlags);
// BufferLen counts WCHARs, not bytes; an empty string ends the list.
CONFIGRET WINAPI CM_Get_Device_Interface_ListW(LPGUID InterfaceClassGuid, DEVINSTID_W pDeviceID, PZZWSTR Buffer,
                                              ULONG BufferLen, ULONG ulFlags);

}  // extern "C"
