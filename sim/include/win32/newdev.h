// Driver installation for a single device.
#pragma once

#include <windows.h>
#include <setupapi.h>

// Installs a chosen driver, or the best match when none is given, on one device of an information
// set, and reports through NeedReboot whether a restart is needed.
inline constexpr DWORD DIIDFLAG_SHOWSEARCHUI = 0x00000001;
inline constexpr DWORD DIIDFLAG_NOFINISHINSTALLUI = 0x00000002;
inline constexpr DWORD DIIDFLAG_INSTALLNULLDRIVER = 0x00000004;

extern "C" {

BOOL WINAPI DiInstallDevice(HWND hwndParent, HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                            PSP_DRVINFO_DATA_W DriverInfoData, DWORD Flags, PBOOL NeedReboot);
// Pointer form of the declaration above; the two parameter lists must change together.
typedef BOOL(WINAPI* DiInstallDeviceFunc)(HWND, HDEVINFO, PSP_DEVINFO_DATA, PSP_DRVINFO_DATA_W, DWORD, PBOOL);

}  // extern "C"
