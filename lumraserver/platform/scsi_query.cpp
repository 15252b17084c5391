/*
 * Asks Windows about a disk through DeviceIoControl and reduces the replies to a WWID, a model and
 * a length. The queries on an open handle come first; the path-based functions open the device,
 * run those queries on it and choose which failures reach their caller. WWID and model share one
 * property query, whose byte count then bounds the parsing of the reply, while the length has its
 * own control code. Finding a disk by WWID runs the same WWID query over the enumerated disks.
 */
#include "scsi_query.h"

#include <cstring>
#include <new>
#include <set>
#include <vector>

#include "disk_enum.h"
#include "logger.h"
#include "lumra_errno.h"
#include "open_path.h"
#include "scsi_wwid.h"

namespace {

constexpr size_t kQueryBufferBytes = 1036;

// Sends a standard property query in a buffer that serves as input and output.
int property_query(HANDLE device, STORAGE_PROPERTY_ID property, const char* name,
                   std::vector<uint8_t>& buffer, DWORD& returned) {
    try {
        // Request and reply share this storage, so the zero fill clears the request's remaining
        // fields and also any bytes the driver leaves unwritten. The allocation failure is turned
        // into a return code here, so it does not leave as an exception.
        buffer.assign(kQueryBufferBytes, 0);
    } catch (const std::bad_alloc&) {
        lumra::log()->error("{}: allocate buffer failed", name);
        return -lumra::kENOMEM;
    }
    auto* query = reinterpret_cast<STORAGE_PROPERTY_QUERY*>(buffer.data());
    query->PropertyId = property;
    query->QueryType = PropertyStandardQuery;
    if (!DeviceIoControl(device, IOCTL_STORAGE_QUERY_PROPERTY, buffer.data(),
                         static_cast<DWORD>(buffer.size()), buffer.data(),
                         static_cast<DWORD>(buffer.size()), &returned, nullptr)) {
        lumra::log()->error("{}: DeviceIoControl failed: {}", name, GetLastError());
        return -lumra::kEINVAL;
    }
    // The callers use returned as the limit for reading the buffer, so it must not exceed the
    // buffer's size.
    if (returned > buffer.size()) returned = static_cast<DWORD>(buffer.size());
    return 0;
}

}  // namespace

int scsi_get_dev_model(HANDLE device, std::string& model) {
    std::vector<uint8_t> buffer;
    DWORD returned = 0;
    if (int rc = property_query(device, StorageDeviceProperty, "scsi_get_dev_model", buffer,
                                returned);
        rc != 0) {
        return rc;
    }
    const auto* descriptor = reinterpret_cast<const STORAGE_DEVICE_DESCRIPTOR*>(buffer.data());
    // Windows puts the structure's size in Version, so a reply of another layout fails the
    // comparison. The length is tested first, and may be one byte less than the structure.
    if (returned < sizeof(STORAGE_DEVICE_DESCRIPTOR) - 1 ||
        descriptor->Version != sizeof(STORAGE_DEVICE_DESCRIPTOR)) {
        lumra::log()->error("scsi_get_dev_model: data descriptor header not valid.");
        return -lumra::kEINVAL;
    }
    // The offset counts from the start of the descriptor; 0 means the device gave no product id.
    const DWORD offset = descriptor->ProductIdOffset;
    if (offset == 0) {
        lumra::log()->error("scsi_get_dev_model: no product id found");
        return -lumra::kENOENT;
    }
    // The text must lie within what the disk returned.
    if (offset >= returned) {
        lumra::log()->error("scsi_get_dev_model: data descriptor header not valid.");
        return -lumra::kEINVAL;
    }
    const auto* text = reinterpret_cast<const char*>(buffer.data() + offset);
    // A text without a terminator ends with the reply: with offset 60 and 70 bytes returned, at
    // most 10 characters are taken. Blanks that pad the text are kept.
    model.assign(text, strnlen(text, returned - offset));
    return 0;
}

int scsi_get_dev_wwid(HANDLE device, std::string& wwid) {
    std::vector<uint8_t> buffer;
    DWORD returned = 0;
    if (int rc = property_query(device, StorageDeviceIdProperty, "scsi_get_dev_wwid", buffer,
                                returned);
        rc != 0) {
        return rc;
    }
    // A disk without a usable identifier gives -2 and no error line here, since the scan in
    // lumra_os_scsi_get_path can simply move on to the next disk.
    int rc = lumra::select_device_wwid(buffer.data(), returned, wwid);
    if (rc == -lumra::kEINVAL) lumra::log()->error("scsi_get_dev_wwid: data descriptor header not valid.");
    return rc;
}

int scsi_get_dev_size(HANDLE device, uint64_t& length) {
    GET_LENGTH_INFORMATION info{};
    DWORD returned = 0;
    if (!DeviceIoControl(device, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &info, sizeof info,
                         &returned, nullptr)) {
        lumra::log()->error("scsi_get_dev_size: DeviceIoControl failed: {}", GetLastError());
        return -lumra::kEIO;
    }
    length = static_cast<uint64_t>(info.Length.QuadPart);
    return 0;
}

int lumra_os_scsi_get_info(const std::string& path, std::string& wwid, std::string& model,
                           uint64_t& length, bool& flag) {
    lumra::OpenPath device(path);
    if (!device.ok()) return device.error_code();

    if (int rc = scsi_get_dev_wwid(device.get(), wwid); rc != 0)
        lumra::log()->warn("Faid to get WWID of {}: {}", path, rc);
    if (int rc = scsi_get_dev_model(device.get(), model); rc != 0)
        lumra::log()->warn("Faid to get model of {}: {}", path, rc);
    int rc = scsi_get_dev_size(device.get(), length);
    if (rc != 0) lumra::log()->error("Faid to get size of {}: {}", path, rc);
    flag = false;
    return rc;
}

int lumra_os_get_disk_size(const std::string& path, uint64_t& length) {
    lumra::OpenPath device(path);
    // An open failure has one fixed code here, while lumra_os_scsi_get_info passes on the code of
    // the failed open.
    if (!device.ok()) return -lumra::kEACCES;
    if (int rc = scsi_get_dev_size(device.get(), length); rc != 0) {
        lumra::log()->error("Faid to get size of {}: {}", path, rc);
        return rc;
    }
    lumra::log()->debug("Got total size of {} => {}", path, length);
    return 0;
}

// The set is walked in path order, so if two disks report the same WWID, the one whose path sorts
// first is returned. On failure path keeps its old value.
int lumra_os_scsi_get_path(const std::string& wwid, std::string& path) {
    std::set<std::string> disks;
    lumra_os_enum_disks(disks, false, false);
    for (const std::string& candidate : disks) {
        lumra::OpenPath device(candidate, false);
        if (!device.ok()) continue;
        std::string found;
        int rc = scsi_get_dev_wwid(device.get(), found);
        lumra::log()->info("scsi_get_dev_wwid: {}: {}", candidate, found);
        // A failed query leaves found empty, so without the rc test it would match an empty wwid.
        if (rc == 0 && found == wwid) {
            path = candidate;
            return 0;
        }
    }
    return -lumra::kENOENT;
}
