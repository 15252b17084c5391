// The one place where the storage service reaches the Windows API declarations. On Windows
// they come from the SDK; elsewhere from the stand-in's declarations of the same names.
#pragma once

#include <windows.h>

// Device installation, device properties and storage control codes. While the stand-in grows,
// a header it does not have yet is left out on non-Windows builds.
#if defined(_WIN32) || __has_include(<setupapi.h>)
#include <setupapi.h>
#endif
#if defined(_WIN32) || __has_include(<devpkey.h>)
#include <devpkey.h>
#endif
#if defined(_WIN32) || __has_include(<winioctl.h>)
#include <winioctl.h>
#endif
#if defined(_WIN32) || __has_include(<ntddstor.h>)
#include <ntddstor.h>
#endif
#if defined(_WIN32) || __has_include(<newdev.h>)
#include <newdev.h>
#endif
#if defined(_WIN32) || __has_include(<shlobj.h>)
#include <shlobj.h>
#endif

// Device notifications (disk interface arrivals and removals, the driver's custom event).
#if defined(_WIN32) || __has_include(<dbt.h>)
#include <dbt.h>
#endif

// Wide literals: WCHAR is wchar_t on Windows and a 16-bit char16_t elsewhere.
#ifdef _WIN32
#define LW(s) L##s
#else
#define LW(s) u##s
#endif
