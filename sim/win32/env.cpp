// Module file name, environment, system folders, pseudo modules, system messages, local memory.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include <windows.h>

#include "lumrasim/modules.h"
#include "lumrasim/runtime.h"
#include "lumrasim/state.h"
#include "lumrasim/text.h"
#include "win32_internal.h"

using namespace lumra::sim;

// The device-installation export of newdev.dll, when the device side of the stand-in is linked.
extern "C" BOOL WINAPI DiInstallDevice(HWND, HDEVINFO, void*, void*, DWORD, PBOOL) __attribute__((weak));

namespace {

// Copies `text` with its NUL when it fits: returns the length without NUL; otherwise the size
// needed with the NUL (the convention of GetEnvironmentVariable and the folder queries).
template <class C>
DWORD copy_out(const std::basic_string<C>& text, C* buf, DWORD size) {
    // `size` counts characters including the NUL: a text of 10 needs 11, and a size of 10 returns
    // 11 with the buffer untouched. A result below `size` therefore means the text was copied.
    if (!buf || size <= text.size()) return static_cast<DWORD>(text.size() + 1);
    std::memcpy(buf, text.data(), text.size() * sizeof(C));
    buf[text.size()] = 0;
    return static_cast<DWORD>(text.size());
}

// GetModuleFileName's copy: a path that does not fit is cut, keeps its NUL and gives the
// buffer's size with ERROR_INSUFFICIENT_BUFFER, as Windows does.
template <class C>
DWORD copy_truncated(const std::basic_string<C>& text, C* buf, DWORD size) {
    // There is no room even for the NUL here, and `size - 1` further down would wrap round to a
    // huge count.
    if (size == 0) {
        set_error(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // For "abcdef" and a size of 4 the buffer receives "abc" and the NUL, and the result is 4. A
    // full copy returns less than `size`, so the two cases can be told apart.
    if (size <= text.size()) {
        std::memcpy(buf, text.data(), (size - 1) * sizeof(C));
        buf[size - 1] = 0;
        set_error(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::memcpy(buf, text.data(), text.size() * sizeof(C));
    buf[text.size()] = 0;
    return static_cast<DWORD>(text.size());
}

// Finds the Windows path this process claims to run from. An environment override wins, then the
// programs table of machine.json is searched backwards from binary to image, and last a path is
// made up from the executable's own name.
std::string image_path() {
    // A variable that is set but empty counts as not set.
    if (const char* img = std::getenv("LUMRA_SIM_IMAGE"); img && *img) return img;
    // The error_code overloads turn a failed lookup into an empty path instead of an exception.
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    auto machine = read_json("machine.json", nullptr);
    if (machine.is_object() && machine.contains("windows") && machine["windows"].contains("programs")) {
        for (auto& [image, binary] : machine["windows"]["programs"].items()) {
            // The link in /proc/self/exe is already resolved, so the configured path has to be
            // made canonical too; one that runs through a symlink would otherwise not match.
            if (binary.is_string() &&
                std::filesystem::weakly_canonical(binary.get<std::string>(), ec) == exe)
                return image;
        }
    }
    std::string name = exe.filename().string();
    // The length test keeps `size() - 4` from wrapping on short names. "tool" becomes "tool.exe",
    // while "Tool.EXE" stays as it is.
    if (name.size() < 4 || ascii_lower(name.substr(name.size() - 4)) != ".exe") name += ".exe";
    return "C:\\Program Files\\Vantorix\\bin\\" + name;
}

// The address of a Module serves as its HMODULE. The map holds it through a unique_ptr, so the
// address stays the same while other modules come and go.
struct Module {
    std::string name;
    std::map<std::string, FARPROC> exports;
};

struct Modules {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<Module>> by_name;  // guarded by mutex, lower-case
};

Modules& modules() {
    static Modules* m = [] {
        auto* t = new Modules;
        // A weak function that nothing defines has a null address. newdev.dll is therefore listed
        // only when its export is linked in, and loading it fails with ERROR_MOD_NOT_FOUND
        // otherwise, unless it is registered later.
        if (DiInstallDevice) {
            auto mod = std::make_unique<Module>();
            mod->name = "newdev.dll";
            mod->exports["DiInstallDevice"] = reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&DiInstallDevice));
            t->by_name["newdev.dll"] = std::move(mod);
        }
        return t;
    }();
    return *m;
}

// Never destroyed: FormatMessage may run in exit-time destructors.
const std::map<DWORD, std::string>& messages() {
    static const auto* table = new std::map<DWORD, std::string>{
        {0, "The operation completed successfully."},
        {1, "Incorrect function."},
        {2, "The system cannot find the file specified."},
        {3, "The system cannot find the path specified."},
        {5, "Access is denied."},
        {6, "The handle is invalid."},
        {13, "The data is invalid."},
        {19, "The media is write protected."},
        {21, "The device is not ready."},
        {32, "The process cannot access the file because it is being used by another process."},
        {50, "The request is not supported."},
        {87, "The parameter is incorrect."},
        {112, "There is not enough space on the disk."},
        {122, "The data area passed to a system call is too small."},
        {126, "The specified module could not be found."},
        {127, "The specified procedure could not be found."},
        {131, "An attempt was made to move the file pointer before the beginning of the file."},
        {183, "Cannot create a file when that file already exists."},
        {234, "More data is available."},
        {259, "No more data is available."},
        {1060, "The specified service does not exist as an installed service."},
        {1063, "The service process could not connect to the service controller."},
        {1073, "The specified service already exists."},
        {1167, "The device is not connected."},
        {1168, "Element not found."},
    };
    return *table;
}

// Shared by the A and W entry points, with C chosen by the buffer's type. Only system messages
// from the table above are served, and a failure returns 0 with the last error set.
template <class C>
DWORD format_message(DWORD flags, DWORD id, C* buffer, DWORD size) {
    ensure_runtime();
    if (auto f = SIM_FAULT_POINT("win32.FormatMessageW", {{"id", id}})) {
        fail_with(f);
        return 0;
    }
    if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM)) {
        set_error(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto it = messages().find(id);
    if (it == messages().end()) {
        set_error(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    // System messages end in a line break on Windows, and callers may strip it. Id 5 thus gives 19
    // characters and needs a buffer of 20.
    std::string utf8 = it->second + "\r\n";
    std::basic_string<C> text;
    if constexpr (sizeof(C) == 2)
        text = utf8_to_utf16(utf8);
    else
        text = utf8;
    // With this flag `buffer` is really the address of the caller's pointer, and `size` plays no
    // part. The caller owns the block and gives it back with LocalFree.
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // The zeroed extra character is the terminating NUL; the copy below does not write one.
        auto* out = static_cast<C*>(LocalAlloc(LMEM_ZEROINIT, (text.size() + 1) * sizeof(C)));
        std::memcpy(out, text.data(), text.size() * sizeof(C));
        *reinterpret_cast<C**>(buffer) = out;
        return static_cast<DWORD>(text.size());
    }
    // Unlike copy_out, a buffer that is too small returns 0 and not the size needed.
    if (!buffer || size <= text.size()) {
        set_error(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(buffer, text.data(), text.size() * sizeof(C));
    buffer[text.size()] = 0;
    return static_cast<DWORD>(text.size());
}

}  // namespace

namespace lumra::sim {

// The first export creates the module, and registering the same name again replaces the earlier
// function. The key is lower-cased because LoadLibraryExW looks names up that way.
void register_module_export(const std::string& module, const std::string& name, FARPROC proc) {
    auto& m = modules();
    std::lock_guard<std::mutex> g(m.mutex);
    auto& slot = m.by_name[ascii_lower(module)];
    if (!slot) {
        slot = std::make_unique<Module>();
        slot->name = module;
    }
    slot->exports[name] = proc;
}

// This destroys the Module whose address was handed out as an HMODULE, so handles obtained earlier
// must not be used afterwards.
void unregister_module(const std::string& module) {
    auto& m = modules();
    std::lock_guard<std::mutex> g(m.mutex);
    m.by_name.erase(ascii_lower(module));
}

}  // namespace lumra::sim

extern "C" {

DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR buf, DWORD size) {
    ensure_runtime();
    if (auto f = SIM_FAULT_POINT("win32.GetModuleFileNameW")) {
        fail_with(f);
        return 0;
    }
    // Only a null module, meaning the program itself, has a file name here; handles from
    // LoadLibraryExW are refused.
    if (module) {
        set_error(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    return copy_truncated(utf8_to_utf16(image_path()), buf, size);
}

DWORD WINAPI GetModuleFileNameA(HMODULE module, LPSTR buf, DWORD size) {
    WCHAR wide[MAX_PATH * 4];
    DWORD n = GetModuleFileNameW(module, wide, MAX_PATH * 4);
    if (n == 0) return 0;
    // The size is checked again in bytes, because UTF-8 can be longer than UTF-16: "é" is one
    // WCHAR but two bytes.
    return copy_truncated(utf16_to_utf8(std::u16string_view(wide, n)), buf, size);
}

DWORD WINAPI GetEnvironmentVariableA(LPCSTR name, LPSTR buf, DWORD size) {
    ensure_default_environment();
    const char* v = name ? std::getenv(name) : nullptr;
    if (!v) {
        set_error(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    // A variable with an empty value also returns 0 when the buffer has room. Only a missing one
    // sets ERROR_ENVVAR_NOT_FOUND.
    return copy_out(std::string(v), buf, size);
}

DWORD WINAPI GetEnvironmentVariableW(LPCWSTR name, LPWSTR buf, DWORD size) {
    ensure_default_environment();
    const char* v = name ? std::getenv(utf16_to_utf8(name).c_str()) : nullptr;
    if (!v) {
        set_error(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    return copy_out(utf8_to_utf16(v), buf, size);
}

BOOL WINAPI SetEnvironmentVariableA(LPCSTR name, LPCSTR value) {
    if (!name) {
        set_error(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A null value deletes the variable. setenv and unsetenv reject a name that is empty or
    // contains '=', which becomes ERROR_INVALID_PARAMETER.
    int rc = value ? ::setenv(name, value, 1) : ::unsetenv(name);
    return rc == 0 ? TRUE : (set_error(ERROR_INVALID_PARAMETER), FALSE);
}

BOOL WINAPI SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
    if (!name) {
        set_error(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string n = utf16_to_utf8(name);
    std::string v = value ? utf16_to_utf8(value) : std::string();
    // Null has to be passed on as null: an empty string would set an empty variable instead of
    // deleting it.
    return SetEnvironmentVariableA(n.c_str(), value ? v.c_str() : nullptr);
}

// The path has 19 characters, so a null buffer returns 20.
UINT WINAPI GetSystemDirectoryW(LPWSTR buf, UINT size) {
    return copy_out(std::u16string(u"C:\\Windows\\system32"), buf, size);
}
UINT WINAPI GetSystemDirectoryA(LPSTR buf, UINT size) {
    return copy_out(std::string("C:\\Windows\\system32"), buf, size);
}
UINT WINAPI GetWindowsDirectoryW(LPWSTR buf, UINT size) {
    return copy_out(std::u16string(u"C:\\Windows"), buf, size);
}
UINT WINAPI GetWindowsDirectoryA(LPSTR buf, UINT size) {
    return copy_out(std::string("C:\\Windows"), buf, size);
}

// Size comes before buffer here, as in the Windows signature. The host's directory is returned as
// it stands, without a drive letter.
DWORD WINAPI GetCurrentDirectoryW(DWORD size, LPWSTR buf) {
    std::error_code ec;
    return copy_out(utf8_to_utf16(std::filesystem::current_path(ec).string()), buf, size);
}

HMODULE WINAPI LoadLibraryExW(LPCWSTR name, HANDLE, DWORD) {
    ensure_runtime();
    std::string n = name ? ascii_lower(utf16_to_utf8(name)) : std::string();
    // The fault point sees the lower-cased name with its folder still attached, since the path is
    // cut off only afterwards.
    if (auto f = SIM_FAULT_POINT("win32.LoadLibraryExW", {{"module", n}})) {
        fail_with(f);
        return nullptr;
    }
    // Modules are found by file name alone: "c:\drv\newdev.dll" is looked up as "newdev.dll". No
    // extension is added, so plain "newdev" is a different name.
    size_t cut = n.find_last_of("\\/");
    if (cut != std::string::npos) n = n.substr(cut + 1);
    auto& m = modules();
    std::lock_guard<std::mutex> g(m.mutex);
    auto it = m.by_name.find(n);
    if (it == m.by_name.end()) {
        set_error(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<HMODULE>(it->second.get());
}

HMODULE WINAPI LoadLibraryW(LPCWSTR name) { return LoadLibraryExW(name, nullptr, 0); }

FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR name) {
    ensure_runtime();
    if (auto f = SIM_FAULT_POINT("win32.GetProcAddress", {{"name", name ? name : ""}})) {
        fail_with(f);
        return nullptr;
    }
    auto& m = modules();
    std::lock_guard<std::mutex> g(m.mutex);
    for (auto& [key, mod] : m.by_name) {
        // The handle is only compared with the known addresses and never dereferenced, so a
        // foreign value ends in ERROR_MOD_NOT_FOUND.
        if (reinterpret_cast<HMODULE>(mod.get()) != module) continue;
        // Export names are matched with their case, unlike module names. A null name counts as not
        // found.
        auto it = name ? mod->exports.find(name) : mod->exports.end();
        if (it == mod->exports.end()) {
            set_error(ERROR_PROC_NOT_FOUND);
            return nullptr;
        }
        return it->second;
    }
    set_error(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

// Loads are not counted, so there is nothing to release; a module stays until unregister_module
// removes it.
BOOL WINAPI FreeLibrary(HMODULE) { return TRUE; }

DWORD WINAPI FormatMessageW(DWORD flags, LPCVOID, DWORD id, DWORD, LPWSTR buf, DWORD size, void*) {
    return format_message(flags, id, buf, size);
}

DWORD WINAPI FormatMessageA(DWORD flags, LPCVOID, DWORD id, DWORD, LPSTR buf, DWORD size, void*) {
    return format_message(flags, id, buf, size);
}

HLOCAL WINAPI LocalAlloc(UINT flags, SIZE_T bytes) {
    // malloc(0) may return null, so at least one byte is requested and null can only mean a lack
    // of memory.
    void* p = (flags & LMEM_ZEROINIT) ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
    if (!p) set_error(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

// Null is accepted, as free ignores it, and the null result is the Windows sign of success.
HLOCAL WINAPI LocalFree(HLOCAL mem) {
    std::free(mem);
    return nullptr;
}

}  // extern "C"
