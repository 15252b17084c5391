// The device seam: openers registered by the device models, and the handle side of a device.
#include "lumrasim/device_object.h"

#include <mutex>
#include <vector>

#include "win32_internal.h"

namespace lumra::sim {
namespace {

struct Openers {
    std::mutex mutex;
    std::vector<std::pair<int, DeviceOpener>> list;  // guarded by mutex
    int next = 1;                                    // guarded by mutex
};

// The registry is allocated once and never deleted, so openers can be added or removed during
// static initialisation or exit without meeting a destroyed mutex.
Openers& openers() {
    static Openers* o = new Openers;
    return *o;
}

// An OVERLAPPED carries the offset in two halves: OffsetHigh 1 with Offset 0x10 gives 0x100000010.
// Without one, the handle's own position is used.
uint64_t offset_of(const OVERLAPPED* ov, uint64_t position) {
    return ov ? (uint64_t(ov->OffsetHigh) << 32) | ov->Offset : position;
}

}  // namespace

uint32_t DeviceObject::read(uint64_t, void*, uint32_t, uint32_t*) { return ERROR_INVALID_FUNCTION; }

uint32_t DeviceObject::write(uint64_t, const void*, uint32_t, uint32_t*) {
    return ERROR_INVALID_FUNCTION;
}

// Ids start at 1 and are handed out under the lock, so each registration gets its own. The id is
// the key for remove_device_opener.
int add_device_opener(DeviceOpener opener) {
    auto& o = openers();
    std::lock_guard<std::mutex> g(o.mutex);
    o.list.emplace_back(o.next, std::move(opener));
    return o.next++;
}

// An unknown id removes nothing. open_device works on a copy of the list, so an opener removed
// while an open is under way may still be called by it.
void remove_device_opener(int id) {
    auto& o = openers();
    std::lock_guard<std::mutex> g(o.mutex);
    std::erase_if(o.list, [id](const auto& e) { return e.first == id; });
}

// Openers are tried in order of registration. ERROR_FILE_NOT_FOUND passes the request on to the
// next one; any other result, success or failure, ends the search.
uint32_t open_device(const DeviceOpenRequest& request, std::shared_ptr<DeviceObject>& out) {
    std::vector<DeviceOpener> list;
    {
        auto& o = openers();
        std::lock_guard<std::mutex> g(o.mutex);
        for (auto& e : o.list) list.push_back(e.second);
    }
    // Openers run without the registry lock: they may open other devices themselves.
    for (auto& opener : list) {
        uint32_t rc = opener(request, out);
        if (rc != ERROR_FILE_NOT_FOUND) return rc;
    }
    return ERROR_FILE_NOT_FOUND;
}

DWORD DeviceHandle::read(void* buf, DWORD len, DWORD* done, const OVERLAPPED* ov) {
    if (!(access & (GENERIC_READ | FILE_READ_DATA | GENERIC_ALL))) return ERROR_ACCESS_DENIED;
    uint64_t offset = offset_of(ov, position);
    uint32_t n = 0;
    DWORD rc = device->read(offset, buf, len, &n);
    // The position follows the transfer even when the offset came from an OVERLAPPED: 512 bytes
    // read at 4096 leave it at 4608. A failed read leaves it alone.
    if (rc == 0) position = offset + n;
    *done = n;
    return rc;
}

DWORD DeviceHandle::write(const void* buf, DWORD len, DWORD* done, const OVERLAPPED* ov) {
    if (!(access & (GENERIC_WRITE | FILE_WRITE_DATA | GENERIC_ALL))) return ERROR_ACCESS_DENIED;
    uint64_t offset = offset_of(ov, position);
    uint32_t n = 0;
    DWORD rc = device->write(offset, buf, len, &n);
    if (rc == 0) position = offset + n;
    *done = n;
    return rc;
}

DWORD DeviceHandle::ioctl(DWORD code, const void* in, DWORD in_len, void* out, DWORD out_len,
                          DWORD* returned) {
    uint32_t n = 0;
    DWORD rc = device->ioctl(code, in, in_len, out, out_len, &n);
    *returned = n;
    return rc;
}

DWORD DeviceHandle::ioctl_overlapped(DWORD code, const void* in, DWORD in_len, void* out,
                                     DWORD out_len, DWORD* returned, OVERLAPPED* ov) {
    uint32_t n = 0;
    // The callback keeps only the pointer, so the caller's OVERLAPPED must stay alive until the
    // device has reported completion.
    DWORD rc = device->ioctl_overlapped(code, in, in_len, out, out_len, &n,
                                        [ov](uint32_t error, uint32_t bytes) { complete_overlapped(ov, error, bytes); });
    *returned = n;
    return rc;
}

DWORD DeviceHandle::flush() { return device->flush(); }

DWORD DeviceHandle::seek(LONGLONG distance, DWORD method, LONGLONG* result) {
    LONGLONG base = 0;
    if (method == FILE_CURRENT) {
        base = static_cast<LONGLONG>(position);
    } else if (method == FILE_END) {
        base = static_cast<LONGLONG>(device->size_bytes());
    } else if (method != FILE_BEGIN) {
        return ERROR_INVALID_PARAMETER;
    }
    LONGLONG target = base + distance;
    // With a size of 1000, FILE_END and -24 give 976. A target beyond the end is accepted; a
    // negative one is refused with the position unchanged.
    if (target < 0) return ERROR_NEGATIVE_SEEK;
    position = static_cast<uint64_t>(target);
    *result = target;
    return 0;
}

DWORD DeviceHandle::size(LONGLONG* result) {
    *result = static_cast<LONGLONG>(device->size_bytes());
    return 0;
}

void DeviceHandle::on_close() { device->close(); }

}  // namespace lumra::sim
