/*
 * Talks to NVMe drives through Windows storage requests. The lower functions work on an open
 * handle: a shared helper builds a protocol query, and its reply is checked for a valid header and
 * then for data bounds before anything is copied out. The upper functions take a path, open it for
 * the length of the call, and combine these queries with the Identify decoders. Setting a feature
 * and deallocating build requests of their own. Results are 0 or a negative status.
 */
#include "nvme_query.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "logger.h"
#include "lumra_errno.h"
#include "nvme_identify.h"
#include "open_path.h"

namespace {

// The protocol-specific data follows the property id and query type.
constexpr size_t kSpecificOffset = offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters);
constexpr uint32_t kSpecificBytes = sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA);
constexpr uint32_t kDescriptorBytes = sizeof(STORAGE_PROTOCOL_DATA_DESCRIPTOR);
// DEVICE_DSM_FLAG_ENTIRE_DATA_SET_RANGE | DEVICE_DSM_FLAG_TRIM_NOT_FS_ALLOCATED
constexpr DWORD kTrimWholeDevice = 0x80000001;
// The sizes serve as wire values: 48 is compared with the reply's Version and Size, and 40 is sent
// as the data offset. A header with another layout must therefore stop the build.
static_assert(kSpecificOffset == 8 && kSpecificBytes == 40 && kDescriptorBytes == 48);

// One buffer carries the request out and the reply back. Check header_valid() before data(),
// because data() trusts the descriptor to have been filled in by the device.
struct QueryReply {
    std::vector<uint8_t> buffer;
    DWORD returned = 0;

    // Points into the buffer, so it is valid only while the buffer is neither resized nor
    // destroyed.
    const STORAGE_PROTOCOL_DATA_DESCRIPTOR* descriptor() const {
        return reinterpret_cast<const STORAGE_PROTOCOL_DATA_DESCRIPTOR*>(buffer.data());
    }
    // Both fields must be 48, and at least that many bytes must have come back, or the
    // descriptor's fields could be leftovers of the request.
    bool header_valid() const {
        return returned >= kDescriptorBytes && descriptor()->Version == kDescriptorBytes &&
               descriptor()->Size == kDescriptorBytes;
    }
    // The data the reply points at, when length bytes of it lie inside what the device
    // returned; null otherwise.
    const uint8_t* data(size_t min_offset, size_t length) const {
        const auto& specific = descriptor()->ProtocolSpecificData;
        // The offset counts from the protocol-specific part, not from the start of the buffer: 40
        // means byte 8 + 40 = 48. Widening to 64 bits keeps a huge offset from wrapping round to a
        // small one.
        const uint64_t start = kSpecificOffset + uint64_t{specific.ProtocolDataOffset};
        // For Identify at offset 40, the end is 48 + 4096 = 4144, which must not exceed the
        // returned count. Checking the buffer's size too guards against a count larger than the
        // buffer.
        if (specific.ProtocolDataOffset < min_offset || specific.ProtocolDataLength < length ||
            start + length > returned || start + length > buffer.size()) {
            return nullptr;
        }
        return buffer.data() + start;
    }
};

// Sends a protocol-specific query; false when the allocation or the call fails (logged by
// the caller with its own text; the system error is kept in *error).
enum class QueryStatus { kOk, kNoMemory, kFailed };

// The meaning of value and sub_value depends on type: for Identify, the structure wanted and the
// namespace id; for a log page, its id; for a feature, its id and dword 11. The error is set only
// with kFailed.
QueryStatus protocol_query(HANDLE device, STORAGE_PROTOCOL_NVME_DATA_TYPE type, uint32_t value,
                           uint32_t sub_value, uint32_t data_length, QueryReply& reply,
                           DWORD& error) {
    // Identify needs 8 + 40 + 4096 = 4144 bytes, the SMART log 560 and a feature 52.
    const size_t size = kSpecificOffset + kSpecificBytes + data_length;
    try {
        // Zeroing matters, since fields not set below are sent to the driver as they are.
        reply.buffer.assign(size, 0);
    } catch (const std::bad_alloc&) {
        lumra::log()->error("DeviceNVMeQueryProtocolDataTest: allocate buffer failed");
        return QueryStatus::kNoMemory;
    }
    auto* query = reinterpret_cast<STORAGE_PROPERTY_QUERY*>(reply.buffer.data());
    query->PropertyId = StorageAdapterProtocolSpecificProperty;
    query->QueryType = PropertyStandardQuery;
    auto* specific =
        reinterpret_cast<STORAGE_PROTOCOL_SPECIFIC_DATA*>(reply.buffer.data() + kSpecificOffset);
    specific->ProtocolType = ProtocolTypeNvme;
    specific->DataType = type;
    specific->ProtocolDataRequestValue = value;
    specific->ProtocolDataRequestSubValue = sub_value;
    // Places the data directly behind this structure, at byte 48 of the buffer.
    specific->ProtocolDataOffset = kSpecificBytes;
    specific->ProtocolDataLength = data_length;

    // Input and output are the same buffer, so the request is overwritten and cannot be read back
    // afterwards.
    if (!DeviceIoControl(device, IOCTL_STORAGE_QUERY_PROPERTY, reply.buffer.data(),
                         static_cast<DWORD>(size), reply.buffer.data(), static_cast<DWORD>(size),
                         &reply.returned, nullptr)) {
        error = GetLastError();
        return QueryStatus::kFailed;
    }
    return QueryStatus::kOk;
}

}  // namespace

// The buffer at out must hold 4096 bytes. It is written only after every check has passed, so a
// failure leaves it unchanged.
int nvme_identify_ctrl(HANDLE device, uint8_t* out) {
    QueryReply reply;
    DWORD error = 0;
    switch (
        protocol_query(device, NVMeDataTypeIdentify, 1, 0, lumra::kIdentifyBytes, reply, error)) {
        case QueryStatus::kNoMemory:
            return -lumra::kENOMEM;
        case QueryStatus::kFailed:
            lumra::log()->error("Identify Controller: DeviceIoControl failed: {}", error);
            return -lumra::kEINVAL;
        case QueryStatus::kOk:
            break;
    }
    if (!reply.header_valid()) {
        lumra::log()->error("Get Identify Controller Data - data descriptor header not valid.");
        return -lumra::kEINVAL;
    }
    // Any offset is accepted here as long as the data stays within the reply, whereas the
    // namespace query insists on at least 40.
    const uint8_t* data = reply.data(0, lumra::kIdentifyBytes);
    if (data == nullptr) {
        lumra::log()->error("Get Identify Controller Data - ProtocolData Offset/Length not valid.");
        return -lumra::kEINVAL;
    }
    // A reply can be well formed and still carry no usable content, such as all zeros, so the
    // content is checked as well.
    if (!lumra::identify_controller_usable(data)) {
        lumra::log()->error("Get Identify Controller Data not valid.");
        return -lumra::kEINVAL;
    }
    std::memcpy(out, data, lumra::kIdentifyBytes);
    return 0;
}

// Value 0 asks for the namespace structure, with the namespace chosen by the sub-value. The same
// rule holds for out: 4096 bytes, untouched on failure.
int nvme_identify_ns(HANDLE device, uint32_t nsid, uint8_t* out) {
    QueryReply reply;
    DWORD error = 0;
    switch (protocol_query(device, NVMeDataTypeIdentify, 0, nsid, lumra::kIdentifyBytes, reply,
                           error)) {
        case QueryStatus::kNoMemory:
            return -lumra::kENOMEM;
        case QueryStatus::kFailed:
            lumra::log()->error("Identify Namespace: DeviceIoControl failed");
            return -lumra::kEINVAL;
        case QueryStatus::kOk:
            break;
    }
    if (!reply.header_valid()) {
        lumra::log()->error("Get Identify Namespace Data - data descriptor header not valid.");
        return -lumra::kEINVAL;
    }
    // A minimum offset of 40 keeps the data from overlapping the descriptor itself.
    const uint8_t* data = reply.data(kSpecificBytes, lumra::kIdentifyBytes);
    if (data == nullptr) {
        lumra::log()->error("Get Identify Namespace Data - ProtocolData Offset/Length not valid.");
        return -lumra::kEINVAL;
    }
    std::memcpy(out, data, lumra::kIdentifyBytes);
    return 0;
}

// Log page 2 is the SMART / Health log. The buffer at out must hold 512 bytes.
int nvme_get_smart_log(HANDLE device, uint8_t* out) {
    QueryReply reply;
    DWORD error = 0;
    switch (
        protocol_query(device, NVMeDataTypeLogPage, 2, 0, lumra::kSmartLogBytes, reply, error)) {
        case QueryStatus::kNoMemory:
            return -lumra::kENOMEM;
        case QueryStatus::kFailed:
            lumra::log()->error("Get SMART: DeviceIoControl failed: {}", error);
            return -lumra::kEINVAL;
        case QueryStatus::kOk:
            break;
    }
    if (!reply.header_valid()) {
        lumra::log()->error("Get SMART Data - data descriptor header not valid.");
        return -lumra::kEINVAL;
    }
    const uint8_t* data = reply.data(0, lumra::kSmartLogBytes);
    if (data == nullptr) {
        lumra::log()->error("Get SMART Data - ProtocolData Offset/Length not valid.");
        return -lumra::kEINVAL;
    }
    std::memcpy(out, data, lumra::kSmartLogBytes);
    return 0;
}

// A failed device call gives -5 here, as in nvme_set_feature, while the Identify and SMART queries
// give -22; callers can thus tell it from a malformed reply. The value is assigned only on
// success.
int nvme_get_feature(HANDLE device, uint32_t feature, uint32_t dword11, uint32_t& value) {
    QueryReply reply;
    DWORD error = 0;
    switch (protocol_query(device, NVMeDataTypeFeature, feature, dword11, 4, reply, error)) {
        case QueryStatus::kNoMemory:
            return -lumra::kENOMEM;
        case QueryStatus::kFailed:
            lumra::log()->error("nvme_get_feature: DeviceIoControl failed: {}", error);
            return -lumra::kEIO;
        case QueryStatus::kOk:
            break;
    }
    if (!reply.header_valid()) {
        lumra::log()->error("nvme_get_featulre: Data descriptor header not valid.");
        return -lumra::kEINVAL;
    }
    // This only tests that the reply is well formed; the four data bytes themselves are not used.
    if (reply.data(kSpecificBytes, 4) == nullptr) {
        lumra::log()->error(
            "nvme_get_featulre: ProtocolSpecificData got invalid NVME_CDW11_FEATURES data size "
            "and offset.");
        return -lumra::kEINVAL;
    }
    // The feature's current setting comes back in the descriptor's fixed return field, not in the
    // data area.
    value = reply.descriptor()->ProtocolSpecificData.FixedProtocolReturnData;
    return 0;
}

int nvme_set_feature(HANDLE device, uint32_t feature, uint32_t value) {
    constexpr size_t kSize = 76;
    std::vector<uint8_t> buffer;
    try {
        buffer.assign(kSize, 0);
    } catch (const std::bad_alloc&) {
        lumra::log()->error("nvme_set_feature: failed to alloc buffer: {}", GetLastError());
        return -lumra::kENOMEM;
    }
    auto* set = reinterpret_cast<STORAGE_PROPERTY_SET*>(buffer.data());
    set->PropertyId = StorageAdapterProtocolSpecificProperty;
    set->SetType = PropertyStandardSet;
    auto* specific = reinterpret_cast<STORAGE_PROTOCOL_SPECIFIC_DATA_EXT*>(
        buffer.data() + offsetof(STORAGE_PROPERTY_SET, AdditionalParameters));
    specific->ProtocolType = ProtocolTypeNvme;
    specific->DataType = NVMeDataTypeFeature;
    // The feature id goes into the value and the new setting into the sub-value.
    specific->ProtocolDataValue = feature;
    specific->ProtocolDataSubValue = value;
    specific->ProtocolDataOffset = kSpecificBytes;
    specific->ProtocolDataLength = 4;

    DWORD returned = 0;
    if (!DeviceIoControl(device, IOCTL_STORAGE_SET_PROPERTY, buffer.data(), kSize, buffer.data(),
                         kSize, &returned, nullptr)) {
        lumra::log()->error("nvme_set_feature: DeviceIoControl failed: {}", GetLastError());
        return -lumra::kEIO;
    }
    // The reply has replaced the request in the buffer, and its first two words are the
    // descriptor's Version and Size. A request left as it was would fail this test, since its
    // second word is the set type.
    uint32_t words[2];
    std::memcpy(words, buffer.data(), sizeof words);
    if (words[0] != kDescriptorBytes || words[1] != kDescriptorBytes) {
        lumra::log()->error("nvme_set_featulre: Data descriptor header not valid.");
        return -lumra::kEINVAL;
    }
    return 0;
}

// Destroys data: the trim covers the entire device, so callers must be certain that nothing on it
// is still needed.
int nvme_dealloc(HANDLE device) {
    static_assert(sizeof(DEVICE_MANAGE_DATA_SET_ATTRIBUTES) == 28);
    std::unique_ptr<DEVICE_MANAGE_DATA_SET_ATTRIBUTES> buffer;
    try {
        // make_unique zeroes the structure, so the parameter block and range list offsets and
        // lengths are all 0.
        buffer = std::make_unique<DEVICE_MANAGE_DATA_SET_ATTRIBUTES>();
    } catch (const std::bad_alloc&) {
        lumra::log()->error("nvme_dealloc: failed to alloc buffer: {}", GetLastError());
        return -lumra::kENOMEM;
    }
    DEVICE_MANAGE_DATA_SET_ATTRIBUTES& request = *buffer;
    request.Size = sizeof request;  // Windows requires the structure's size here
    request.Action = DeviceDsmAction_Trim;
    // The entire-device flag stands in for a list of ranges, which is why none follows the
    // structure.
    request.Flags = kTrimWholeDevice;
    DWORD returned = 0;
    if (!DeviceIoControl(device, IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES, &request, sizeof request,
                         &request, sizeof request, &returned, nullptr)) {
        lumra::log()->error("nvme_dealloc: DeviceIoControl failed");
        return -lumra::kEINVAL;
    }
    return 0;
}

// Outputs are filled as the steps succeed. When only the namespace query fails, the names and
// transport are already set while size_bytes keeps its old value, so the result must be checked
// before any of them is used.
int lumra_os_nvme_get_info(const std::string& path, std::string& nqn, std::string& model,
                           std::string& serial, std::string& firmware, uint64_t& size_bytes,
                           std::string& transport, NVMeCtrlLimits* limits) {
    // Done before the open, so the caller finds the limits marked as not probed even when the
    // device cannot be opened. Nothing later in this function fills them in.
    if (limits != nullptr) {
        *limits = NVMeCtrlLimits{};
        limits->queue_len = kNvmeLimitsNotProbed;
    }
    lumra::OpenPath device(path);
    if (!device.ok()) return device.error_code();

    // The buffer is used for both structures. The controller's fields must be parsed out before
    // the namespace query overwrites it.
    std::vector<uint8_t> identify(lumra::kIdentifyBytes);
    if (int rc = nvme_identify_ctrl(device.get(), identify.data()); rc != 0) return rc;
    lumra::NvmeControllerIdentity identity = lumra::parse_identify_controller(identify.data());
    nqn = identity.nqn;
    model = identity.model;
    serial = identity.serial;
    firmware = identity.firmware;
    transport = "pcie";

    // Only namespace 1 is looked at, so the reported size leaves out further namespaces.
    if (int rc = nvme_identify_ns(device.get(), 1, identify.data()); rc != 0) {
        lumra::log()->error("Failed to identify {} ns: {}", path, rc);
        return rc;
    }
    size_bytes = lumra::namespace_size_bytes(identify.data());
    return 0;
}

// Merges controller and namespace bits into one mask. After a failed open caps is unchanged; after
// a failed namespace query it holds the controller bits alone, with a nonzero result.
// namespace_bytes may be null.
int lumra_os_nvme_get_caps(const std::string& path, uint64_t& caps, uint64_t* namespace_bytes) {
    lumra::OpenPath device(path);
    if (!device.ok()) return device.error_code();
    caps = 0;

    std::vector<uint8_t> identify(lumra::kIdentifyBytes);
    if (int rc = nvme_identify_ctrl(device.get(), identify.data()); rc != 0) {
        lumra::log()->error("Failed to identify {}: {}", path, rc);
        return rc;
    }
    // Has to come before the next query, which reuses the buffer.
    caps = lumra::controller_capabilities(identify.data());
    if (int rc = nvme_identify_ns(device.get(), 1, identify.data()); rc != 0) {
        lumra::log()->error("Failed to identify {} ns: {}", path, rc);
        return rc;
    }
    // Added with OR: the namespace contributes only 0x4, which the controller part never sets.
    caps |= lumra::namespace_capabilities(identify.data());
    if (namespace_bytes) *namespace_bytes = lumra::namespace_size_bytes(identify.data());
    return 0;
}

// The caller provides at least 512 bytes at log; they stay unchanged on failure.
int lumra_os_nvme_get_smart_log(const std::string& path, uint8_t* log) {
    lumra::OpenPath device(path);
    if (!device.ok()) return device.error_code();
    return nvme_get_smart_log(device.get(), log);
}

int lumra_os_nvme_get_vwc(const std::string& path, bool& enabled) {
    lumra::OpenPath device(path);
    if (!device.ok()) return device.error_code();
    uint32_t value = 0;
    int rc = nvme_get_feature(device.get(), kNvmeFeatureVolatileWriteCache, 0, value);
    // On failure enabled keeps its old value, so a caller cannot mistake an unreadable setting for
    // a disabled cache.
    if (rc == 0) enabled = value != 0;
    return rc;
}

// Does not read the setting back; success means that the request was accepted with a valid reply
// header.
int lumra_os_nvme_set_vwc(const std::string& path, bool enabled) {
    lumra::OpenPath device(path);
    if (!device.ok()) return device.error_code();
    return nvme_set_feature(device.get(), kNvmeFeatureVolatileWriteCache, enabled ? 1 : 0);
}

// Opens the path and trims the whole device without asking whether it is in use or holds data.
int lumra_os_nvme_dealloc(const std::string& path) {
    lumra::OpenPath device(path);
    if (!device.ok()) return device.error_code();
    return nvme_dealloc(device.get());
}
