// Shell folder queries.
#include <cstring>
#include <string>

#include <windows.h>
#include <shlobj.h>

#include "lumrasim/runtime.h"
#include "lumrasim/text.h"
#include "win32_internal.h"

using namespace lumra::sim;

namespace {

const char* folder(int csidl) {
    switch (csidl & 0xFF) {
        case CSIDL_PROGRAM_FILES: return "C:\\Program Files";
        case CSIDL_WINDOWS: return "C:\\Windows";
        case CSIDL_SYSTEM: return "C:\\Windows\\system32";
        case CSIDL_COMMON_APPDATA: return "C:\\ProgramData";
        default: return nullptr;
    }
}

}  // namespace

extern "C" {

BOOL WINAPI SHGetSpecialFolderPathW(HWND, LPWSTR path, int csidl, BOOL) {
    ensure_runtime();
    if (auto f = SIM_FAULT_POINT("win32.SHGetSpecialFolderPathW", {{"csidl", csidl}})) {
        if (path) path[0] = 0;
        return fail_with(f);
    }
    const char* f = folder(csidl);
    if (!f || !path) {
        set_error(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::u16string w = utf8_to_utf16(f);
    std::memcpy(path, w.c_str(), (w.size() + 1) * sizeof(WCHAR));
    return TRUE;
}

BOOL WINAPI SHGetSpecialFolderPathA(HWND, LPSTR path, int csidl, BOOL) {
    ensure_runtime();
    if (auto f = SIM_FAULT_POINT("win32.SHGetSpecialFolderPathA", {{"csidl", csidl}})) {
        if (path) path[0] = 0;
        return fail_with(f);
    }
    const char* f = folder(csidl);
    if (!f || !path) {
        set_error(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::strcpy(path, f);
    return TRUE;
}

HRESULT WINAPI SHGetFolderPathW(HWND, int csidl, HANDLE, DWORD, LPWSTR path) {
    ensure_runtime();
    if (auto f = SIM_FAULT_POINT("win32.SHGetFolderPathW", {{"csidl", csidl}})) {
        if (path) path[0] = 0;
        return f.code ? static_cast<HRESULT>(f.code) : E_FAIL;
    }
    const char* f = folder(csidl);
    if (!f || !path) return E_INVALIDARG;
    std::u16string w = utf8_to_utf16(f);
    std::memcpy(path, w.c_str(), (w.size() + 1) * sizeof(WCHAR));
    return S_OK;
}

HRESULT WINAPI SHGetFolderPathA(HWND, int csidl, HANDLE, DWORD, LPSTR path) {
    ensure_runtime();
    if (auto f = SIM_FAULT_POINT("win32.SHGetFolderPathA", {{"csidl", csidl}})) {
        if (path) path[0] = 0;
        return f.code ? static_cast<HRESULT>(f.code) : E_FAIL;
    }
    const char* f = folder(csidl);
    if (!f || !path) return E_INVALIDARG;
    std::strcpy(path, f);
    return S_OK;
}

}  // extern "C"
