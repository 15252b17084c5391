// The Windows API subset of the stand-in: our own declarations with the SDK's names,
// signatures, constants and x64 layouts. Only the explicit A/W names exist (CreateFileW,
// never a CreateFile macro), so no SDK macro renames members of other libraries' classes.
#pragma once

#include <minwindef.h>
#include <winerror.h>
#include <winbase.h>
#include <winreg.h>
#include <winsvc.h>
#include <wincrypt.h>
#include <crt/msvc_crt.h>

#if __has_include(<winuser.h>)
#include <winuser.h>
#endif
