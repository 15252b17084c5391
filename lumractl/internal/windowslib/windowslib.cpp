/*
 * Wraps Windows storage, device-setup and service calls, turning failures into a WinError or, in
 * the unbind functions, into a printed line only. One path lists disks: each present disk
 * interface is opened and asked for its device number, which becomes the "\\.\PhysicalDrive<n>"
 * name. Another walks the storage-port devices, picks those with a given driver description and
 * installs the system's NVMe driver from their compatible drivers. Texts are UTF-8 outside and
 * UTF-16 at the system calls. A last error must be saved before the next system call, so cleanup
 * comes after it.
 */
#include "internal/windowslib/windowslib.h"

#include <cfgmgr32.h>
#include <devpkey.h>
#include <winioctl.h>
#include <winsvc.h>

#include <cctype>

#include <fmt/format.h>

#include "internal/luoutput/streams.h"
#include "internal/winsys/wide_text.h"

namespace lumractl::windowslib {
namespace {

using winsys::to_utf8;
using winsys::to_wide;
using winsys::wide_ptr;

// GUID_DEVINTERFACE_DISK, GUID_DEVINTERFACE_STORAGEPORT and DEVPKEY_Device_DriverDesc.
constexpr GUID kDiskInterface = {
    0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
constexpr GUID kStoragePortInterface = {
    0x2ACCFE60, 0xC130, 0x11D2, {0xB0, 0x82, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
constexpr DEVPROPKEY kDriverDescKey = {
    {0xA8B865DD, 0x2E3D, 0x4094, {0xAD, 0x97, 0xE5, 0x93, 0xA7, 0x0C, 0x75, 0xD6}}, 4};

constexpr DWORD kGetDeviceNumber = 0x2D1080;  // IOCTL_STORAGE_GET_DEVICE_NUMBER
constexpr DWORD kReadCapacity = 0x2D5140;     // IOCTL_STORAGE_READ_CAPACITY
// The system's NVMe driver: the one the storage service itself gives controllers back to.
constexpr const char* kSystemNvmeInf = "stornvme.inf";

WinError last_error() { return WinError{GetLastError()}; }

bool equal_ignoring_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // tolower is undefined for negative values, and UTF-8 bytes above 0x7F are negative where
        // char is signed, hence the casts.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// The last element of a Windows path.
std::string file_name(const std::string& path) {
    std::size_t cut = path.find_last_of("\\/");
    // "C:\Windows\INF\stornvme.inf" gives "stornvme.inf"; a text without a separator is already a
    // file name and comes back whole.
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Text up to the first NUL of a fixed wide buffer.
std::string buffer_text(const WCHAR* buffer, std::size_t units) {
    std::u16string text;
    // The units bound comes first, so a buffer filled to the end without a NUL is not read past.
    for (std::size_t i = 0; i < units && buffer[i] != 0; ++i)
        text.push_back(static_cast<char16_t>(buffer[i]));
    return to_utf8(text);
}

std::ostream& print() { return luoutput::out(); }

// A device's driver description; false when the property cannot be read as text.
bool driver_description(HDEVINFO set, SP_DEVINFO_DATA* device, std::string* text) {
    WCHAR buffer[512] = {};
    DEVPROPTYPE type = 0;
    if (!SetupDiGetDevicePropertyW(set, device, &kDriverDescKey, &type,
                                   reinterpret_cast<PBYTE>(buffer), sizeof buffer, nullptr, 0)) {
        return false;
    }
    if (type != DEVPROP_TYPE_STRING) {
        // The read itself succeeded, so the system has set no error for this case;
        // FindAndUnbindDriver prints the last error after a false and needs one that fits.
        SetLastError(ERROR_INVALID_DATA);
        return false;
    }
    *text = buffer_text(buffer, sizeof buffer / sizeof buffer[0]);
    return true;
}

// The INF file of a driver record ("C:\Windows\INF\stornvme.inf"); empty when unreadable.
std::string driver_inf(HDEVINFO set, SP_DEVINFO_DATA* device, SP_DRVINFO_DATA_V2_W* driver) {
    DWORD required = 0;
    // Called without a buffer just to learn the size; it is expected to fail, so its result is not
    // looked at.
    SetupDiGetDriverInfoDetailW(set, device, driver, nullptr, 0, &required);
    // The record has a variable tail, so it lives in raw storage. 64-bit words give it the
    // alignment it needs, and the size is rounded up to whole words: 1570 bytes take 197 words, or
    // 1576 bytes. If no size was reported, the fixed structure is the minimum.
    std::vector<std::uint64_t> storage(
        (std::max<std::size_t>(required, sizeof(SP_DRVINFO_DETAIL_DATA_W)) + 7) / 8, 0);
    auto* detail = reinterpret_cast<PSP_DRVINFO_DETAIL_DATA_W>(storage.data());
    // cbSize is the size of the fixed structure, by which the system tells its layout; the size of
    // the whole buffer goes in as an argument.
    detail->cbSize = sizeof(SP_DRVINFO_DETAIL_DATA_W);
    if (!SetupDiGetDriverInfoDetailW(set, device, driver, detail,
                                     static_cast<DWORD>(storage.size() * 8), nullptr)) {
        return {};
    }
    return buffer_text(detail->InfFileName, MAX_PATH);
}

// The Win32 error of a configuration-manager result, as the system maps the common ones.
WinError config_manager_error(CONFIGRET cr) {
    // For failures only: CR_SUCCESS has no case and would come out as ERROR_GEN_FAILURE, so
    // callers rule it out first. Unlisted results lose their detail but still count as errors.
    switch (cr) {
        case CR_INVALID_POINTER: return WinError{ERROR_INVALID_USER_BUFFER};
        case CR_INVALID_FLAG: return WinError{ERROR_INVALID_FLAGS};
        case CR_INVALID_DATA: return WinError{ERROR_INVALID_DATA};
        case CR_BUFFER_SMALL: return WinError{ERROR_INSUFFICIENT_BUFFER};
        default: return WinError{ERROR_GEN_FAILURE};
    }
}

using DiInstallDeviceFn = BOOL(WINAPI*)(HWND, HDEVINFO, PSP_DEVINFO_DATA, PSP_DRVINFO_DATA_W,
                                        DWORD, PBOOL);

}  // namespace

std::string error_text(DWORD code) {
    WCHAR buffer[1024] = {};
    // Some system messages hold placeholders such as %1. No arguments are passed for them, so the
    // inserts must be left unexpanded.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, buffer, sizeof buffer / sizeof buffer[0], nullptr);
    if (n == 0) return fmt::format("winapi error #{}", code);
    std::string text = buffer_text(buffer, n);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

std::string WinError::text() const { return error_text(code); }

// Names are appended and the vector is not cleared. An error is returned only when the interface
// list itself cannot be had; a single disk that fails is skipped and the result is still success.
WinError EnumPhysicalDrives(std::vector<std::string>* names) {
    GUID klass = kDiskInterface;
    std::vector<WCHAR> list;
    for (;;) {
        ULONG length = 0;
        CONFIGRET cr = CM_Get_Device_Interface_List_SizeW(&length, &klass, nullptr,
                                                          CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
        if (cr != CR_SUCCESS) return config_manager_error(cr);
        // One unit more than reported, all zero, so the walk below finds an end even when the list
        // comes back empty.
        list.assign(length + 1, 0);
        cr = CM_Get_Device_Interface_ListW(&klass, nullptr, list.data(), length,
                                           CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
        // A disk that arrived between the two calls makes the list longer: ask again.
        if (cr == CR_BUFFER_SMALL) continue;
        if (cr != CR_SUCCESS) return config_manager_error(cr);
        break;
    }
    // The list is a run of NUL-terminated paths closed by an empty one. For "A", NUL, "BC", NUL,
    // NUL, the first path is units 0 to 1, the next starts at 2 and ends at 4, and the NUL at 5
    // stops the loop.
    for (std::size_t at = 0; at < list.size() && list[at] != 0;) {
        std::size_t end = at;
        while (end < list.size() && list[end] != 0) ++end;
        std::string path = buffer_text(&list[at], end - at);
        std::string name;
        if (!QueryPhysicalDriveByName(path, &name)) names->push_back(name);
        at = end + 1;
    }
    return {};
}

WinError QueryPhysicalDriveByName(const std::string& interface_path, std::string* name) {
    std::u16string wide = to_wide(interface_path);
    // Sharing both reading and writing lets the open succeed while others, such as a mounted
    // volume, hold the disk open for writing.
    HANDLE handle = CreateFileW(wide_ptr(wide), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        // Saved before printing, as output may itself change the last error.
        WinError err = last_error();
        print() << "CreateFile() failed, errmsg = " << err.text() << "\n";
        return err;
    }
    WinError err = QueryPhysicalDriveByHandle(handle, name);
    CloseHandle(handle);
    return err;
}

WinError QueryPhysicalDriveByHandle(HANDLE handle, std::string* name) {
    // The three words follow the layout of STORAGE_DEVICE_NUMBER. Only the middle one is used: a
    // device number of 2 gives "\\.\PhysicalDrive2".
    std::uint32_t number[3] = {};  // device type, device number, partition number
    DWORD returned = 0;
    if (!DeviceIoControl(handle, kGetDeviceNumber, nullptr, 0, number, sizeof number, &returned,
                         nullptr)) {
        return last_error();
    }
    *name = fmt::format("\\\\.\\PhysicalDrive{}", number[1]);
    return {};
}

// Both outputs are zeroed before the request, so they read 0 after a failure and not some earlier
// value.
WinError QueryDiskSizeByHandle(HANDLE handle, std::uint64_t* blocks, std::uint32_t* block_length) {
    unsigned char record[32] = {};
    record[0] = 32;  // the record's version word
    DWORD returned = 0;
    *blocks = 0;
    *block_length = 0;
    if (!DeviceIoControl(handle, kReadCapacity, nullptr, 0, record, sizeof record, &returned,
                         nullptr)) {
        WinError err = last_error();
        print() << "IOCTL_STORAGE_READ_CAPACITY failed. errmsg=" << err.text() << "\n";
        return err;
    }
    std::uint32_t length = 0;
    std::uint64_t count = 0;
    // The fields are little-endian and are put together from the highest byte down: bytes 00 02 00
    // 00 at offset 8 give 0x200, a block length of 512. The block count starts at 16, since an
    // 8-byte field is aligned and bytes 12 to 15 are padding.
    for (int i = 3; i >= 0; --i) length = (length << 8) | record[8 + i];
    for (int i = 7; i >= 0; --i) count = (count << 8) | record[16 + i];
    *blocks = count;
    *block_length = length;
    return {};
}

WinError SeekFile(HANDLE handle, std::uint64_t offset) {
    // The offset travels in two halves: 6 GiB is 0x180000000, so high is 1 and the low half is
    // 0x80000000. The casts keep the bits, although that low half is negative as a LONG.
    LONG high = static_cast<LONG>(static_cast<std::uint32_t>(offset >> 32));
    // INVALID_SET_FILE_POINTER is 0xFFFFFFFF, which is also the proper low half of an offset such
    // as 0x1FFFFFFFF. Only the last error tells the two apart, so it is cleared beforehand.
    SetLastError(ERROR_SUCCESS);
    DWORD low = SetFilePointer(handle, static_cast<LONG>(static_cast<std::uint32_t>(offset)), &high,
                               FILE_BEGIN);
    if (low == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS) return last_error();
    return {};
}

WinError DiInstallDevice(HDEVINFO set, SP_DEVINFO_DATA* device, SP_DRVINFO_DATA_V2_W* driver,
                         DWORD flags, bool* need_reboot) {
    // Looked up once, on the first call, and kept for the life of the process; the module is not
    // freed because the pointer leads into it. A failed lookup is kept too, so later calls also
    // return ERROR_PROC_NOT_FOUND.
    static DiInstallDeviceFn install = []() -> DiInstallDeviceFn {
        HMODULE module = LoadLibraryExW(wide_ptr(u"newdev.dll"), nullptr,
                                        LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (module == nullptr) return nullptr;
        return reinterpret_cast<DiInstallDeviceFn>(
            reinterpret_cast<void*>(GetProcAddress(module, "DiInstallDevice")));
    }();
    *need_reboot = false;
    if (install == nullptr) return WinError{ERROR_PROC_NOT_FOUND};
    BOOL reboot = FALSE;
    // The result says whether it worked; a last error left by an earlier call says nothing.
    BOOL ok = install(nullptr, set, device, reinterpret_cast<PSP_DRVINFO_DATA_W>(driver), flags,
                      &reboot);
    *need_reboot = reboot != FALSE;
    if (!ok) {
        DWORD code = GetLastError();
        // A WinError of 0 means success, so a failure that left no last error is given a general
        // code.
        return WinError{code != ERROR_SUCCESS ? code : ERROR_GEN_FAILURE};
    }
    return {};
}

void UnbindDriverByDevice(HDEVINFO set, SP_DEVINFO_DATA* device, const std::string& avoid) {
    // The compatible-driver list belongs to this device in the set. It must be built before it can
    // be enumerated, and is destroyed at the end whichever way the loop stops.
    if (!SetupDiBuildDriverInfoList(set, device, SPDIT_COMPATDRIVER)) {
        print() << "SetupDiBuildDriverInfoList() failed, err=" << last_error().text() << "\n";
        return;
    }
    for (DWORD index = 0;; ++index) {
        SP_DRVINFO_DATA_V2_W driver{};
        driver.cbSize = sizeof driver;
        if (!SetupDiEnumDriverInfoW(set, device, SPDIT_COMPATDRIVER, index, &driver)) break;
        // A driver with the description to get away from is passed over, even if its INF file
        // would match.
        if (equal_ignoring_case(buffer_text(driver.Description, LINE_LEN), avoid)) continue;
        // Only the system's NVMe driver is one the service can take the controller back from.
        if (!equal_ignoring_case(file_name(driver_inf(set, device, &driver)), kSystemNvmeInf))
            continue;
        bool reboot = false;
        if (WinError err = DiInstallDevice(set, device, &driver, 0, &reboot)) {
            print() << "DiInstallDevice() failed. errmsg=" << err.text() << "\n";
        }
        // One attempt for each device: the first matching driver ends the search, whether or not
        // its installation worked.
        break;
    }
    SetupDiDestroyDriverInfoList(set, device, SPDIT_COMPATDRIVER);
}

void FindAndUnbindDriver(const std::string& description) {
    // DIGCF_DEVICEINTERFACE makes the GUID count as an interface class; without it, it would be
    // taken for a setup class.
    HDEVINFO set = SetupDiGetClassDevsExW(&kStoragePortInterface, nullptr, nullptr,
                                          DIGCF_PRESENT | DIGCF_DEVICEINTERFACE, nullptr, nullptr,
                                          nullptr);
    if (set == INVALID_HANDLE_VALUE) {
        print() << "SetupDiGetClassDevsEx() failed, err=" << last_error().text() << "\n";
        return;
    }
    DWORD index = 0;
    for (;; ++index) {
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        if (!SetupDiEnumDeviceInfo(set, index, &device)) break;
        std::string current;
        if (!driver_description(set, &device, &current)) {
            print() << "SetupDiGetDeviceProperty() failed. err=" << last_error().text() << "\n";
            // A device whose description cannot be read is left as it is, and the walk goes on
            // with the next.
            continue;
        }
        if (equal_ignoring_case(current, description))
            UnbindDriverByDevice(set, &device, description);
    }
    // The loop is left only through the failed enumeration, and no call comes between, so this is
    // still its error. ERROR_NO_MORE_ITEMS is the normal end; a new call placed before this line
    // could hide it.
    if (DWORD code = GetLastError(); code != ERROR_NO_MORE_ITEMS) {
        print() << "SetupDiEnumDeviceInfo() failed. err=" << error_text(code) << "\n";
    }
    SetupDiDestroyDeviceInfoList(set);
}

// The state is preset to stopped and stays so on failure as well, so a caller must look at the
// returned error before trusting it. A service that is not installed gives no error.
WinError QueryServiceState(const std::string& service, DWORD* state) {
    *state = SERVICE_STOPPED;
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) return last_error();
    std::u16string name = to_wide(service);
    SC_HANDLE handle = OpenServiceW(manager, wide_ptr(name), SERVICE_QUERY_STATUS);
    if (handle == nullptr) {
        // Saved before the manager handle is closed, since closing may replace the last error.
        WinError err = last_error();
        CloseServiceHandle(manager);
        return err.code == ERROR_SERVICE_DOES_NOT_EXIST ? WinError{} : err;
    }
    SERVICE_STATUS status{};
    WinError err;
    if (QueryServiceStatus(handle, &status)) {
        *state = status.dwCurrentState;
    } else {
        err = last_error();
    }
    CloseServiceHandle(handle);
    CloseServiceHandle(manager);
    return err;
}

}  // namespace lumractl::windowslib
