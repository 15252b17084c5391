// Small helpers for the device tests: they call the Win32 functions the service calls.
#pragma once

#include <windows.h>
#include <cfgmgr32.h>
#include <dbt.h>
#include <devpkey.h>
#include <newdev.h>
#include <setupapi.h>
#include <winioctl.h>

#include <cstring>
#include <string>
#include <vector>

#include "lumrasim/text.h"

namespace lumra::sim::testing {

inline std::u16string w(const std::string& s) { return utf8_to_utf16(s); }
// Copies up to the first terminator, so leftovers in a reused buffer are ignored; a null pointer
// gives an empty string.
inline std::string n(const WCHAR* s) {
    std::u16string t;
    for (; s && *s; ++s) t += *s;
    return utf16_to_utf8(t);
}

struct Ioctl {
    bool ok = false;
    // 0 whenever ok is true, so a test can compare this field alone.
    DWORD error = 0;
    DWORD bytes = 0;
};

inline Ioctl ioctl(HANDLE h, DWORD code, void* in, DWORD in_len, void* out, DWORD out_len) {
    Ioctl r;
    // Clears a code left by an earlier call, which would otherwise be reported if the request
    // failed without setting one.
    SetLastError(0);
    // The byte count is kept on failure too, because a request may fail with "more data" after
    // filling part of the buffer.
    r.ok = DeviceIoControl(h, code, in, in_len, out, out_len, &r.bytes, nullptr) != FALSE;
    r.error = r.ok ? 0 : GetLastError();
    return r;
}

// The path of a physical drive by its disk number.
inline std::string drive(int n) { return "\\\\.\\PHYSICALDRIVE" + std::to_string(n); }

// The string a storage descriptor points at through the offset field at `offset_field`; empty
// where the offset is 0.
inline std::string descriptor_string(const std::vector<uint8_t>& buf, size_t offset_field) {
    // Copied rather than read through a cast, since the field need not be aligned in the byte
    // buffer. The buffer must reach at least 4 bytes past `offset_field`, and the string must end
    // inside it.
    uint32_t off;
    std::memcpy(&off, buf.data() + offset_field, 4);
    return off ? std::string(reinterpret_cast<const char*>(buf.data() + off)) : std::string();
}

// An open device handle, closed at the end of the scope.
class Device {
public:
    // A failed open does not throw: the handle stays invalid, so callers check ok() before using
    // it.
    explicit Device(const std::string& path, DWORD access = GENERIC_READ | GENERIC_WRITE) {
        SetLastError(0);
        h_ = CreateFileW(w(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                         nullptr);
        // Saved at once, because later calls on the thread replace the last error.
        error_ = h_ == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    }
    ~Device() {
        if (ok()) CloseHandle(h_);
    }
    // A copy would close the same handle a second time.
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
    DWORD error() const { return error_; }
    HANDLE get() const { return h_; }

    // The reply is limited to the current size of `out`, which is not resized here, so the caller
    // must size it first.
    Ioctl query_property(uint32_t property, std::vector<uint8_t>& out) {
        STORAGE_PROPERTY_QUERY q{};
        q.PropertyId = static_cast<STORAGE_PROPERTY_ID>(property);
        q.QueryType = PropertyStandardQuery;
        return ioctl(h_, IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof q, out.data(), static_cast<DWORD>(out.size()));
    }
    // Property 49 with NVMe protocol data; `buffer` is in and out, as the service sends it.
    Ioctl nvme_query(uint32_t data_type, uint32_t value, uint32_t sub_value, uint32_t data_length,
                     std::vector<uint8_t>& buffer) {
        // Drops the old contents and zeroes the rest. The size counts from offsetof because the
        // sizeof of the query includes its placeholder array and padding: for 4096 data bytes it
        // is 8 + 40 + 4096 = 4144.
        buffer.assign(offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters) +
                          sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA) + data_length,
                      0);
        auto* q = reinterpret_cast<STORAGE_PROPERTY_QUERY*>(buffer.data());
        q->PropertyId = StorageAdapterProtocolSpecificProperty;
        q->QueryType = PropertyStandardQuery;
        auto* p = reinterpret_cast<STORAGE_PROTOCOL_SPECIFIC_DATA*>(q->AdditionalParameters);
        p->ProtocolType = ProtocolTypeNvme;
        p->DataType = data_type;
        p->ProtocolDataRequestValue = value;
        p->ProtocolDataRequestSubValue = sub_value;
        // Counted from the start of the protocol structure, not of the buffer: 40 here means byte
        // 48 of the buffer.
        p->ProtocolDataOffset = sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA);
        p->ProtocolDataLength = data_length;
        return ioctl(h_, IOCTL_STORAGE_QUERY_PROPERTY, buffer.data(), static_cast<DWORD>(buffer.size()),
                     buffer.data(), static_cast<DWORD>(buffer.size()));
    }
    bool read(uint64_t offset, void* buf, DWORD len, DWORD* done, DWORD* error) {
        return io(offset, buf, len, done, error, false);
    }
    bool write(uint64_t offset, const void* buf, DWORD len, DWORD* done, DWORD* error) {
        // The cast only lets both directions share io(); WriteFile does not change the data.
        return io(offset, const_cast<void*>(buf), len, done, error, true);
    }

private:
    // Seeks, then transfers at the handle's file pointer. The two steps are separate calls, so one
    // Device must not be used for I/O by several threads at once. A true result can come with
    // `done` below `len`, so callers check both.
    bool io(uint64_t offset, void* buf, DWORD len, DWORD* done, DWORD* error, bool writing) {
        LARGE_INTEGER to{};
        to.QuadPart = static_cast<LONGLONG>(offset);
        *done = 0;
        if (!SetFilePointerEx(h_, to, nullptr, FILE_BEGIN)) {
            *error = GetLastError();
            return false;
        }
        SetLastError(0);
        const BOOL ok = writing ? WriteFile(h_, buf, len, done, nullptr) : ReadFile(h_, buf, len, done, nullptr);
        *error = ok ? 0 : GetLastError();
        return ok != FALSE;
    }

    HANDLE h_ = INVALID_HANDLE_VALUE;
    DWORD error_ = 0;
};

// The interface paths of a class, as SetupAPI enumerates them, with the devinfo of each.
struct Enumerated {
    // Left empty when the path could not be read; the entry is listed all the same.
    std::string path;
    SP_DEVINFO_DATA devinfo{};
    DWORD flags = 0;
};

inline std::vector<Enumerated> enumerate_interfaces(HDEVINFO set, const GUID& cls) {
    std::vector<Enumerated> out;
    // The number of interfaces is not known ahead, so the index grows until the enumeration call
    // fails.
    for (DWORD i = 0;; ++i) {
        SP_DEVICE_INTERFACE_DATA itf{};
        itf.cbSize = sizeof itf;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &cls, i, &itf)) break;
        DWORD required = 0;
        Enumerated e;
        e.devinfo.cbSize = sizeof e.devinfo;
        e.flags = itf.Flags;
        // Called without a buffer, this is expected to fail; it is made for the required size and
        // for the devinfo, which the second call no longer requests.
        SetupDiGetDeviceInterfaceDetailW(set, &itf, nullptr, 0, &required, &e.devinfo);
        std::vector<uint8_t> buf(required);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buf.data());
        // SetupAPI wants the size of the fixed structure here, not that of the whole buffer, and
        // rejects the call otherwise.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (SetupDiGetDeviceInterfaceDetailW(set, &itf, detail, required, nullptr, nullptr)) e.path = n(detail->DevicePath);
        out.push_back(e);
    }
    return out;
}

// An empty result can mean an empty property or a failed call; pass `error` to tell them apart.
// The property type is not checked, and of a string list only the first string is returned.
inline std::string string_property(HDEVINFO set, SP_DEVINFO_DATA& devinfo, const DEVPROPKEY& key, DWORD* error = nullptr) {
    DEVPROPTYPE type = 0;
    // There is no retry with a larger buffer: a property above 8192 bytes ends in the error
    // branch.
    std::vector<uint8_t> buf(8192);
    DWORD required = 0;
    if (!SetupDiGetDevicePropertyW(set, &devinfo, &key, &type, buf.data(), static_cast<DWORD>(buf.size()), &required,
                                   0)) {
        if (error) *error = GetLastError();
        return {};
    }
    if (error) *error = 0;
    return n(reinterpret_cast<const WCHAR*>(buf.data()));
}

// Lists present devices only. The caller owns the set and must release it with
// SetupDiDestroyDeviceInfoList.
inline HDEVINFO interface_set(const GUID& cls) {
    return SetupDiGetClassDevsW(&cls, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
}

// The interface path of the storage port whose location text is `location`, found as the
// service finds a controller's port; empty where there is none.
inline std::string storage_port_at(const std::string& location) {
    HDEVINFO set = interface_set(GUID_DEVINTERFACE_STORAGEPORT);
    std::string path;
    // The search does not stop at a match, so the last of several wins. The properties are read
    // while the set is still open, as the devinfo entries belong to it.
    for (auto& p : enumerate_interfaces(set, GUID_DEVINTERFACE_STORAGEPORT))
        if (string_property(set, p.devinfo, DEVPKEY_Device_LocationInfo) == location) path = p.path;
    SetupDiDestroyDeviceInfoList(set);
    return path;
}

}  // namespace lumra::sim::testing
