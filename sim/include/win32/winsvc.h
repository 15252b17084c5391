// The service control manager subset (advapi32) and the event log.
#pragma once

#include <minwindef.h>
#include <winerror.h>

// Declares the service control manager and event log calls, with the numbers and structures they
// exchange. A controlling program opens the manager, then creates or opens a service through it,
// and starts, queries, configures or stops that service. The service side runs the other way:
// StartServiceCtrlDispatcherW takes a table of entry points, the service main registers a control
// handler, and the handle from that registration is what SetServiceStatus needs. Event reporting
// is separate and runs from RegisterEventSourceW through ReportEventW to DeregisterEventSource.
inline constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
inline constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
inline constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
// Service rights reuse the numbers of the manager rights above. 0x0001 means connect on a manager
// handle but query configuration on a service handle, so a mask has meaning only together with the
// kind of handle it is requested for.
inline constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
inline constexpr DWORD SERVICE_START = 0x0010;
inline constexpr DWORD SERVICE_STOP = 0x0020;
inline constexpr DWORD SERVICE_INTERROGATE = 0x0080;
inline constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

inline constexpr DWORD SERVICE_KERNEL_DRIVER = 0x1;
inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x20;
// Zero is a real start type and, below, a real error control, so zero cannot be used to mean "not
// given".
inline constexpr DWORD SERVICE_BOOT_START = 0;
inline constexpr DWORD SERVICE_SYSTEM_START = 1;
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_DISABLED = 4;
inline constexpr DWORD SERVICE_ERROR_IGNORE = 0;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;
inline constexpr DWORD SERVICE_ERROR_SEVERE = 2;
inline constexpr DWORD SERVICE_ERROR_CRITICAL = 3;
// Passed to ChangeServiceConfigW for a DWORD setting that must keep its present value. All bits
// set is used because 0 is already a valid start type and error control.
inline constexpr DWORD SERVICE_NO_CHANGE = 0xFFFFFFFF;

// States are plain consecutive numbers and must be compared for equality. A bit test would
// mislead: SERVICE_STOP_PENDING is 3, which contains the bits of both SERVICE_STOPPED and
// SERVICE_START_PENDING.
inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
inline constexpr DWORD SERVICE_PAUSE_PENDING = 6;
inline constexpr DWORD SERVICE_PAUSED = 7;

// These are bits to be combined in dwControlsAccepted, unlike the control codes below. The two
// sets agree for stop (both 1) but not in general: accepting preshutdown is 0x100, while the
// control that then arrives is 15.
inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x001;
inline constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x002;
inline constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x004;
inline constexpr DWORD SERVICE_ACCEPT_PARAMCHANGE = 0x008;
inline constexpr DWORD SERVICE_ACCEPT_NETBINDCHANGE = 0x010;
inline constexpr DWORD SERVICE_ACCEPT_HARDWAREPROFILECHANGE = 0x020;
inline constexpr DWORD SERVICE_ACCEPT_POWEREVENT = 0x040;
inline constexpr DWORD SERVICE_ACCEPT_SESSIONCHANGE = 0x080;
inline constexpr DWORD SERVICE_ACCEPT_PRESHUTDOWN = 0x100;

inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
inline constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr DWORD SERVICE_CONTROL_DEVICEEVENT = 11;
inline constexpr DWORD SERVICE_CONTROL_HARDWAREPROFILECHANGE = 12;
inline constexpr DWORD SERVICE_CONTROL_POWEREVENT = 13;
inline constexpr DWORD SERVICE_CONTROL_SESSIONCHANGE = 14;
inline constexpr DWORD SERVICE_CONTROL_PRESHUTDOWN = 15;

// Power events arrive as the dwEventType argument of the handler when dwControl is
// SERVICE_CONTROL_POWEREVENT. A window gets the same numbers in wParam of WM_POWERBROADCAST.
inline constexpr DWORD PBT_APMSUSPEND = 4;
inline constexpr DWORD PBT_APMRESUMESUSPEND = 7;
inline constexpr DWORD PBT_APMPOWERSTATUSCHANGE = 10;
inline constexpr DWORD PBT_APMRESUMEAUTOMATIC = 18;

// The level tells ChangeServiceConfig2W how to read its untyped lpInfo: 1 goes with
// SERVICE_DESCRIPTIONW and 7 with SERVICE_PRESHUTDOWN_INFO. The compiler cannot catch a mismatched
// pair.
inline constexpr DWORD SERVICE_CONFIG_DESCRIPTION = 1;
inline constexpr DWORD SERVICE_CONFIG_FAILURE_ACTIONS = 2;
inline constexpr DWORD SERVICE_CONFIG_PRESHUTDOWN_INFO = 7;

enum SC_STATUS_TYPE { SC_STATUS_PROCESS_INFO = 0 };

// The state record a service reports through SetServiceStatus and a controller reads back. Its
// seven fields open SERVICE_STATUS_PROCESS in the same order, so a field added to one has to be
// matched in the other.
struct SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    // Meaningful only when dwWin32ExitCode holds ERROR_SERVICE_SPECIFIC_ERROR.
    DWORD dwServiceSpecificExitCode;
    // Progress counter for the pending states: a service raises it during a long start or stop to
    // show that it is still moving. dwWaitHint gives the expected time to the next update in
    // milliseconds.
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
};
typedef SERVICE_STATUS* LPSERVICE_STATUS;
static_assert(sizeof(SERVICE_STATUS) == 28);

struct SERVICE_STATUS_PROCESS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
    DWORD dwProcessId;
    DWORD dwServiceFlags;
};
typedef SERVICE_STATUS_PROCESS* LPSERVICE_STATUS_PROCESS;
// Nine DWORDs of 4 bytes each. This is also the smallest cbBufSize that can hold the result of
// QueryServiceStatusEx.
static_assert(sizeof(SERVICE_STATUS_PROCESS) == 36);

struct SERVICE_PRESHUTDOWN_INFO {
    // In milliseconds.
    DWORD dwPreshutdownTimeout;
};
typedef SERVICE_PRESHUTDOWN_INFO* LPSERVICE_PRESHUTDOWN_INFO;

struct SERVICE_DESCRIPTIONW {
    LPWSTR lpDescription;
};

typedef void(WINAPI* LPSERVICE_MAIN_FUNCTIONW)(DWORD dwNumServicesArgs, LPWSTR* lpServiceArgVectors);
// lpContext is the pointer given to RegisterServiceCtrlHandlerExW, which lets a handler reach its
// state without a global. The object behind it must therefore live as long as controls can arrive.
typedef DWORD(WINAPI* LPHANDLER_FUNCTION_EX)(DWORD dwControl, DWORD dwEventType,
                                             LPVOID lpEventData, LPVOID lpContext);

// One row of the dispatcher's table. The table carries no count, so it must end with a row whose
// two members are null.
struct SERVICE_TABLE_ENTRYW {
    LPWSTR lpServiceName;
    LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};
typedef SERVICE_TABLE_ENTRYW* LPSERVICE_TABLE_ENTRYW;
// Two 8-byte pointers, so this check also restricts the header to 64-bit builds.
static_assert(sizeof(SERVICE_TABLE_ENTRYW) == 16);

// Event log.
inline constexpr WORD EVENTLOG_SUCCESS = 0x0000;
inline constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
inline constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
inline constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
inline constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
inline constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;
typedef void* PSID;

extern "C" {
SC_HANDLE WINAPI OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName,
                                DWORD dwDesiredAccess);
SC_HANDLE WINAPI OpenSCManagerA(LPCSTR lpMachineName, LPCSTR lpDatabaseName, DWORD dwDesiredAccess);
// lpDependencies is a list of strings packed one after another, with an extra terminator after the
// last one, so an ordinary single-terminated string is not enough.
SC_HANDLE WINAPI CreateServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, LPCWSTR lpDisplayName,
                                DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType,
                                DWORD dwErrorControl, LPCWSTR lpBinaryPathName,
                                LPCWSTR lpLoadOrderGroup, LPDWORD lpdwTagId, LPCWSTR lpDependencies,
                                LPCWSTR lpServiceStartName, LPCWSTR lpPassword);
SC_HANDLE WINAPI OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD dwDesiredAccess);
BOOL WINAPI DeleteService(SC_HANDLE hService);
BOOL WINAPI CloseServiceHandle(SC_HANDLE hSCObject);
BOOL WINAPI QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus);
// The buffer is passed as bytes, so callers cast a SERVICE_STATUS_PROCESS pointer and give its
// size.
BOOL WINAPI QueryServiceStatusEx(SC_HANDLE hService, SC_STATUS_TYPE InfoLevel, LPBYTE lpBuffer,
                                 DWORD cbBufSize, LPDWORD pcbBytesNeeded);
BOOL WINAPI ChangeServiceConfigW(SC_HANDLE hService, DWORD dwServiceType, DWORD dwStartType,
                                 DWORD dwErrorControl, LPCWSTR lpBinaryPathName,
                                 LPCWSTR lpLoadOrderGroup, LPDWORD lpdwTagId, LPCWSTR lpDependencies,
                                 LPCWSTR lpServiceStartName, LPCWSTR lpPassword,
                                 LPCWSTR lpDisplayName);
BOOL WINAPI ChangeServiceConfig2W(SC_HANDLE hService, DWORD dwInfoLevel, LPVOID lpInfo);
BOOL WINAPI StartServiceW(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCWSTR* lpServiceArgVectors);
BOOL WINAPI ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus);
BOOL WINAPI StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* lpServiceStartTable);
// The result is a SERVICE_STATUS_HANDLE, not an SC_HANDLE, and does not go to CloseServiceHandle.
SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerExW(LPCWSTR lpServiceName,
                                                           LPHANDLER_FUNCTION_EX lpHandlerProc,
                                                           LPVOID lpContext);
BOOL WINAPI SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus);

HANDLE WINAPI RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName);
HANDLE WINAPI RegisterEventSourceA(LPCSTR lpUNCServerName, LPCSTR lpSourceName);
// wNumStrings must match the number of pointers in lpStrings, while dwDataSize counts the bytes at
// lpRawData.
BOOL WINAPI ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID lpUserSid,
                         WORD wNumStrings, DWORD dwDataSize, LPCWSTR* lpStrings, LPVOID lpRawData);
BOOL WINAPI ReportEventA(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID lpUserSid,
                         WORD wNumStrings, DWORD dwDataSize, LPCSTR* lpStrings, LPVOID lpRawData);
BOOL WINAPI DeregisterEventSource(HANDLE hEventLog);
}  // extern "C"
