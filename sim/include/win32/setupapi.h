// Device installation: device information sets, device interfaces, device properties and the
// compatible-driver lists.
#pragma once

#include <windows.h>
#include <devpropdef.h>

// Errors of the device installation functions (customer bit and facility SETUPAPI).
inline constexpr DWORD ERROR_NO_SUCH_DEVINST = 0xE000020B;
inline constexpr DWORD ERROR_NO_SUCH_DEVICE_INTERFACE = 0xE0000225;
inline constexpr DWORD ERROR_NO_DRIVER_SELECTED = 0xE0000203;
inline constexpr DWORD ERROR_INVALID_DEVINST_NAME = 0xE0000205;

// Counts characters including the null: each such WCHAR field takes 512 bytes, as the offsets 16,
// 528 and 1040 below show.
inline constexpr DWORD LINE_LEN = 256;

inline constexpr DWORD DIGCF_DEFAULT = 0x00000001;
// Without this bit a set also contains devices that are known to the system but not attached now.
inline constexpr DWORD DIGCF_PRESENT = 0x00000002;
inline constexpr DWORD DIGCF_ALLCLASSES = 0x00000004;
inline constexpr DWORD DIGCF_PROFILE = 0x00000008;
// Makes ClassGuid name an interface class instead of a setup class; it is needed before interfaces
// can be enumerated from the set.
inline constexpr DWORD DIGCF_DEVICEINTERFACE = 0x00000010;

// Bits of SP_DEVICE_INTERFACE_DATA::Flags, to be tested with a mask because several can be set
// together.
inline constexpr DWORD SPINT_ACTIVE = 0x00000001;
inline constexpr DWORD SPINT_DEFAULT = 0x00000002;
inline constexpr DWORD SPINT_REMOVED = 0x00000004;

// The list kind. Building, enumerating and destroying a driver list must name the same kind to
// reach the same list.
inline constexpr DWORD SPDIT_NODRIVER = 0x00000000;
inline constexpr DWORD SPDIT_CLASSDRIVER = 0x00000001;
inline constexpr DWORD SPDIT_COMPATDRIVER = 0x00000002;

inline constexpr DWORD DIOD_INHERIT_CLASSDRVS = 0x00000002;
inline constexpr DWORD DIOD_CANCEL_REMOVE = 0x00000004;

// Names one device inside one information set. The caller sets cbSize before passing it in, and
// the contents mean nothing once that set is destroyed.
struct SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
};
typedef SP_DEVINFO_DATA* PSP_DEVINFO_DATA;

struct SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
};
typedef SP_DEVICE_INTERFACE_DATA* PSP_DEVICE_INTERFACE_DATA;

// Header of a variable-length path. cbSize is the size of this fixed struct, 8, even when the
// buffer is longer: a 10-character path needs 4 + 11 * 2 = 26 bytes of buffer.
struct SP_DEVICE_INTERFACE_DETAIL_DATA_W {
    DWORD cbSize;
    WCHAR DevicePath[1];
};
typedef SP_DEVICE_INTERFACE_DETAIL_DATA_W* PSP_DEVICE_INTERFACE_DETAIL_DATA_W;

// One driver candidate. Set cbSize before enumerating; the filled record is then the key for
// asking for its details or for installing it.
struct SP_DRVINFO_DATA_V2_W {
    DWORD cbSize;
    DWORD DriverType;
    ULONG_PTR Reserved;
    WCHAR Description[LINE_LEN];
    WCHAR MfgName[LINE_LEN];
    WCHAR ProviderName[LINE_LEN];
    FILETIME DriverDate;
    DWORDLONG DriverVersion;
};
typedef SP_DRVINFO_DATA_V2_W SP_DRVINFO_DATA_W;
typedef SP_DRVINFO_DATA_V2_W* PSP_DRVINFO_DATA_V2_W;
typedef SP_DRVINFO_DATA_V2_W* PSP_DRVINFO_DATA_W;

// Extended facts on one candidate, including its INF file. The IDs at the end vary in length, so
// the caller sizes the buffer beyond the struct while cbSize keeps the fixed size.
struct SP_DRVINFO_DETAIL_DATA_W {
    DWORD cbSize;
    FILETIME InfDate;
    // Counted in characters from the start of HardwareID, not in bytes from the start of the
    // record.
    DWORD CompatIDsOffset;
    DWORD CompatIDsLength;
    ULONG_PTR Reserved;
    WCHAR SectionName[LINE_LEN];
    WCHAR InfFileName[MAX_PATH];
    WCHAR DrvDescription[LINE_LEN];
    // Start of a run of null-terminated strings: the hardware ID, if there is one, then the
    // compatible IDs.
    WCHAR HardwareID[1];
};
typedef SP_DRVINFO_DETAIL_DATA_W* PSP_DRVINFO_DETAIL_DATA_W;

// 4 + 16 puts DevInst at 20, and the pointer-sized field follows at 24 without padding.
static_assert(sizeof(SP_DEVINFO_DATA) == 32 && offsetof(SP_DEVINFO_DATA, DevInst) == 20 &&
              offsetof(SP_DEVINFO_DATA, Reserved) == 24);
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 32 && offsetof(SP_DEVICE_INTERFACE_DATA, Flags) == 20 &&
              offsetof(SP_DEVICE_INTERFACE_DATA, Reserved) == 24);
// The path starts at 4 and its one declared character ends at 6, rounded up to 8.
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 8 &&
              offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) == 4);
// Three 512-byte strings from 16 end at 1552; the date and the version add 8 bytes each.
static_assert(sizeof(SP_DRVINFO_DATA_V2_W) == 1568 && offsetof(SP_DRVINFO_DATA_V2_W, Reserved) == 8 &&
              offsetof(SP_DRVINFO_DATA_V2_W, Description) == 16 && offsetof(SP_DRVINFO_DATA_V2_W, MfgName) == 528 &&
              offsetof(SP_DRVINFO_DATA_V2_W, ProviderName) == 1040 &&
              offsetof(SP_DRVINFO_DATA_V2_W, DriverDate) == 1552 &&
              offsetof(SP_DRVINFO_DATA_V2_W, DriverVersion) == 1560);
// InfDate can sit at 4 because FILETIME is 4-aligned. The DWORD ending at 20 is followed by
// padding up to 24, InfFileName takes 260 * 2 = 520 bytes, and the tail ends at 1578, rounded up
// to 1584.
static_assert(sizeof(SP_DRVINFO_DETAIL_DATA_W) == 1584 && offsetof(SP_DRVINFO_DETAIL_DATA_W, InfDate) == 4 &&
              offsetof(SP_DRVINFO_DETAIL_DATA_W, CompatIDsOffset) == 12 &&
              offsetof(SP_DRVINFO_DETAIL_DATA_W, CompatIDsLength) == 16 &&
              offsetof(SP_DRVINFO_DETAIL_DATA_W, Reserved) == 24 &&
              offsetof(SP_DRVINFO_DETAIL_DATA_W, SectionName) == 32 &&
              offsetof(SP_DRVINFO_DETAIL_DATA_W, InfFileName) == 544 &&
              offsetof(SP_DRVINFO_DETAIL_DATA_W, DrvDescription) == 1064 &&
              offsetof(SP_DRVINFO_DETAIL_DATA_W, HardwareID) == 1576);

extern "C" {

// Fails with INVALID_HANDLE_VALUE, not null. A returned set belongs to the caller until
// SetupDiDestroyDeviceInfoList.
HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR Enumerator, HWND hwndParent, DWORD Flags);
// A non-null DeviceInfoSet is extended with the devices found instead of a new set being made.
HDEVINFO WINAPI SetupDiGetClassDevsExW(const GUID* ClassGuid, PCWSTR Enumerator, HWND hwndParent, DWORD Flags,
                                       HDEVINFO DeviceInfoSet, PCWSTR MachineName, PVOID Reserved);
// Makes an empty set, to which the two SetupDiOpen calls below add single devices or interfaces.
HDEVINFO WINAPI SetupDiCreateDeviceInfoList(const GUID* ClassGuid, HWND hwndParent);
BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);
// MemberIndex counts up from 0; FALSE with ERROR_NO_MORE_ITEMS marks the end, and other errors are
// real failures.
BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData);
BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
// Usually called twice: first with no buffer, failing with ERROR_INSUFFICIENT_BUFFER but giving
// RequiredSize, then with a buffer of that many bytes.
BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
                                             DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                             PSP_DEVINFO_DATA DeviceInfoData);
BOOL WINAPI SetupDiOpenDeviceInterfaceW(HDEVINFO DeviceInfoSet, PCWSTR DevicePath, DWORD OpenFlags,
                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
// Drops the interface from this set only; the system's registration stays.
BOOL WINAPI SetupDiDeleteDeviceInterfaceData(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
BOOL WINAPI SetupDiOpenDeviceInfoW(HDEVINFO DeviceInfoSet, PCWSTR DeviceInstanceId, HWND hwndParent, DWORD OpenFlags,
                                   PSP_DEVINFO_DATA DeviceInfoData);
// Sizes here count characters, whereas the property call below counts bytes.
BOOL WINAPI SetupDiGetDeviceInstanceIdW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        PWSTR DeviceInstanceId, DWORD DeviceInstanceIdSize, PDWORD RequiredSize);
// Check PropertyType before reading the buffer, since the bytes carry no type of their own.
BOOL WINAPI SetupDiGetDevicePropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                      const DEVPROPKEY* PropertyKey, DEVPROPTYPE* PropertyType, PBYTE PropertyBuffer,
                                      DWORD PropertyBufferSize, PDWORD RequiredSize, DWORD Flags);
// Must succeed before drivers of that kind can be enumerated for the device.
BOOL WINAPI SetupDiBuildDriverInfoList(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD DriverType);
BOOL WINAPI SetupDiEnumDriverInfoW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD DriverType,
                                   DWORD MemberIndex, PSP_DRVINFO_DATA_W DriverInfoData);
BOOL WINAPI SetupDiGetDriverInfoDetailW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        PSP_DRVINFO_DATA_W DriverInfoData,
                                        PSP_DRVINFO_DETAIL_DATA_W DriverInfoDetailData,
                                        DWORD DriverInfoDetailDataSize, PDWORD RequiredSize);
BOOL WINAPI SetupDiDestroyDriverInfoList(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD DriverType);

}  // extern "C"
