// The one place where the storage service reaches the Windows API declarations. On Windows
// they come from the SDK; elsewhere from the stand-in's declarations of the same names.
#pragma once

#include <windows.h>

// Wide literals: WCHAR is wchar_t on Windows and a 16-bit char16_t elsewhere.
#ifdef _WIN32
#define LW(s) L##s
#else
#define LW(s) u##s
#endif
