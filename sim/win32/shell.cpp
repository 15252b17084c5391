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
    // The mask drops option bits such as CSIDL_FLAG_CREATE (0x8000), so a folder id matches with
    // or without them.
    switch (csidl & 0xFF) {
        case CSIDL_PROGRAM_FILES: return "C:\\Program Files";
        case CSIDL_WINDOWS: return "C:\\Windows";
        case CSIDL_SYSTEM: return "C:\\Windows\\system32";
        case CSIDL_COMMON_APPDATA: return "C:\\ProgramData";
        default: return nullptr;
    }
}

// No size is passed, so the caller's buffer must hold the name and its terminator. The longest
// name, the system32 one, needs 20 characters.
void copy_folder(const char* folder, LPSTR path) { std::strcpy(path, folder); }

void copy_folder(const char* folder, LPWSTR path) {
    std::u16string w = utf8_to_utf16(folder);
    std::memcpy(path, w.c_str(), (w.size() + 1) * sizeof(WCHAR));
}

// SHGetSpecialFolderPathA/W: FALSE with the last error on failure, the path empty on a fault.
template <class C>
BOOL special_folder_path(const char* point, C* path, int csidl) {
    ensure_runtime();
    if (auto f = SIM_FAULT_POINT(point, {{"csidl", csidl}})) {
        if (path) path[0] = 0;
        return fail_with(f);
    }
    const char* f = folder(csidl);
    if (!f || !path) {
        set_error(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Only reached with both pointers non-null, since the copy reads one and writes the other. The
    // type of path picks the char or WCHAR overload.
    copy_folder(f, path);
    return TRUE;
}

// SHGetFolderPathA/W: the same answers as an HRESULT.
template <class C>
HRESULT folder_path(const char* point, C* path, int csidl) {
    ensure_runtime();
    if (auto f = SIM_FAULT_POINT(point, {{"csidl", csidl}})) {
        if (path) path[0] = 0;
        // A fault without a code becomes E_FAIL, because a zero HRESULT is S_OK and would report
        // success.
        return f.code ? static_cast<HRESULT>(f.code) : E_FAIL;
    }
    const char* f = folder(csidl);
    // The reason travels in the return value alone; the last error is not set here, unlike in
    // special_folder_path.
    if (!f || !path) return E_INVALIDARG;
    copy_folder(f, path);
    return S_OK;
}

}  // namespace

extern "C" {

// The window and create arguments are ignored, so no folder is created.
BOOL WINAPI SHGetSpecialFolderPathW(HWND, LPWSTR path, int csidl, BOOL) {
    return special_folder_path("win32.SHGetSpecialFolderPathW", path, csidl);
}

BOOL WINAPI SHGetSpecialFolderPathA(HWND, LPSTR path, int csidl, BOOL) {
    return special_folder_path("win32.SHGetSpecialFolderPathA", path, csidl);
}

// The token and the flags are ignored, so current and default paths give the same answer.
HRESULT WINAPI SHGetFolderPathW(HWND, int csidl, HANDLE, DWORD, LPWSTR path) {
    return folder_path("win32.SHGetFolderPathW", path, csidl);
}

HRESULT WINAPI SHGetFolderPathA(HWND, int csidl, HANDLE, DWORD, LPSTR path) {
    return folder_path("win32.SHGetFolderPathA", path, csidl);
}

}  // extern "C"
