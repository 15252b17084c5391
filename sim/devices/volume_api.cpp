// Volume enumeration and mount points, and the NUMA node of a storage handle.
#include <windows.h>

#include <cstring>
#include <map>
#include <mutex>

#include "disk_device.h"
#include "lumrasim/faults.h"
#include "lumrasim/handles.h"
#include "lumrasim/machine.h"
#include "lumrasim/text.h"
#include "volume_device.h"

namespace lumra::sim {
namespace {

// The cursor of one enumeration. It lives behind the search handle, so two searches over the
// volumes advance independently.
class VolumeSearch : public KernelObject {
public:
    const char* kind() const override { return "volume search"; }
    size_t next = 0;
};

// `capacity` counts WCHARs and must cover the terminator: "C:\" needs 4. A null or short buffer is
// not written to, and the last error is set here, so callers just return their own failure value.
bool copy_out(const std::string& text, LPWSTR buffer, DWORD capacity) {
    const std::u16string w = utf8_to_utf16(text);
    if (!buffer || capacity < w.size() + 1) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    std::memcpy(buffer, w.c_str(), (w.size() + 1) * sizeof(WCHAR));
    return true;
}

// A null string becomes an empty one, which the callers below reject with their own checks.
std::string narrow(LPCWSTR s) {
    std::u16string w;
    if (s)
        for (; *s; ++s) w += *s;
    return utf16_to_utf8(w);
}

}  // namespace
}  // namespace lumra::sim

using namespace lumra::sim;

HANDLE WINAPI FindFirstVolumeW(LPWSTR lpszVolumeName, DWORD cchBufferLength) {
    const auto& volumes = current_machine().windows.volumes;
    if (volumes.empty()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return INVALID_HANDLE_VALUE;
    }
    // The name is copied before the search exists, so a buffer failure leaves no handle behind to
    // close.
    if (!copy_out(volume_name(volumes[0]), lpszVolumeName, cchBufferLength)) return INVALID_HANDLE_VALUE;
    auto search = std::make_shared<VolumeSearch>();
    search->next = 1;
    return insert_handle(search);
}

// With two volumes, FindFirstVolumeW reports index 0 and sets `next` to 1; this call then reports
// index 1, and the one after it ends with ERROR_NO_MORE_FILES.
BOOL WINAPI FindNextVolumeW(HANDLE hFindVolume, LPWSTR lpszVolumeName, DWORD cchBufferLength) {
    auto search = handle_as<VolumeSearch>(hFindVolume);
    if (!search) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const auto& volumes = current_machine().windows.volumes;
    if (search->next >= volumes.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    if (!copy_out(volume_name(volumes[search->next]), lpszVolumeName, cchBufferLength)) return FALSE;
    // Moves on after a successful copy, so a call that failed on a short buffer can be repeated
    // for the same volume.
    ++search->next;
    return TRUE;
}

BOOL WINAPI FindVolumeClose(HANDLE hFindVolume) {
    // The kind is checked first, so a handle that is not a volume search is refused and stays
    // open.
    if (!handle_as<VolumeSearch>(hFindVolume) || !close_handle(hFindVolume)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

// Bit 0 stands for A: a letter "C" or "c" sets 1 << 2 = 4. A volume without a one-letter name sets
// no bit.
DWORD WINAPI GetLogicalDrives() {
    DWORD mask = 0;
    for (const auto& v : current_machine().windows.volumes)
        if (v.letter.size() == 1 && std::isalpha(static_cast<unsigned char>(v.letter[0])))
            mask |= 1u << (std::toupper(static_cast<unsigned char>(v.letter[0])) - 'A');
    return mask;
}

// Reduces a path to its drive root: "\\?\c:\data\x" loses the prefix and gives "C:\". Relative
// paths and volume GUID paths have no colon in second place and fail with ERROR_INVALID_NAME.
BOOL WINAPI GetVolumePathNameW(LPCWSTR lpszFileName, LPWSTR lpszVolumePathName, DWORD cchBufferLength) {
    std::string path = narrow(lpszFileName);
    if (path.rfind("\\\\?\\", 0) == 0) path = path.substr(4);
    if (path.size() < 2 || path[1] != ':' || !std::isalpha(static_cast<unsigned char>(path[0]))) {
        SetLastError(ERROR_INVALID_NAME);
        return FALSE;
    }
    std::string root(1, static_cast<char>(std::toupper(static_cast<unsigned char>(path[0]))));
    root += ":\\";
    // The drive must belong to a described volume; the rest of the path is not looked up.
    if (!find_volume(root)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    return copy_out(root, lpszVolumePathName, cchBufferLength) ? TRUE : FALSE;
}

BOOL WINAPI GetVolumeNameForVolumeMountPointW(LPCWSTR lpszVolumeMountPoint, LPWSTR lpszVolumeName,
                                              DWORD cchBufferLength) {
    const std::string point = narrow(lpszVolumeMountPoint);
    // A mount point names a folder: it ends in a backslash.
    if (point.empty() || point.back() != '\\') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto v = find_volume(point);
    if (!v) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    return copy_out(volume_name(*v), lpszVolumeName, cchBufferLength) ? TRUE : FALSE;
}

BOOL WINAPI GetNumaNodeNumberFromHandle(HANDLE hFile, PUSHORT NodeNumber) {
    auto device = std::dynamic_pointer_cast<StorageDevice>(device_of(hFile));
    if (!device || !NodeNumber) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The fault point follows the argument checks, so an injected failure reaches calls with a
    // valid handle and leaves *NodeNumber unwritten.
    if (auto a = SIM_FAULT_POINT("win32.GetNumaNodeNumberFromHandle", {}); a && a.kind == faults::Kind::fail) {
        SetLastError(static_cast<DWORD>(a.code));
        return FALSE;
    }
    *NodeNumber = static_cast<USHORT>(device->numa_node());
    return TRUE;
}
