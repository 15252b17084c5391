#include "nvme_queries.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "device_state.h"
#include "lumrasim/machine_nvme.h"
#include "lumrasim/nvme_model.h"
#include "storage_codes.h"

namespace lumra::sim {

using namespace storage;

namespace {

std::atomic<bool> g_dsm_lenient{false};

constexpr uint32_t kPropertyProtocolSpecific = 49;
constexpr uint32_t kProtocolTypeNvme = 3;
constexpr uint32_t kNvmeDataTypeIdentify = 1;
constexpr uint32_t kNvmeDataTypeLogPage = 2;
constexpr uint32_t kNvmeDataTypeFeature = 3;
constexpr uint32_t kDescriptorHeader = 48;  // STORAGE_PROTOCOL_DATA_DESCRIPTOR
constexpr uint32_t kSpecificDataOffset = 8;
constexpr uint32_t kDataOffsetInSpecific = 40;  // sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA)

NvmeFeatureState feature_state(const NvmeControllerDesc& c, const NvmeModelDesc& model) {
    NvmeFeatureState s = NvmeFeatureState::defaults(model);
    const auto all = device_state::get();
    auto it = all["features"].find(c.name);
    if (it != all["features"].end() && it->contains("vwc")) s.volatile_write_cache = it->at("vwc").get<bool>();
    return s;
}

// Writes the descriptor: header 48/48 and the request's specific data with the returned
// offset and length.
void write_descriptor(const void* in, void* out, uint32_t data_length) {
    std::memmove(static_cast<uint8_t*>(out) + kSpecificDataOffset, static_cast<const uint8_t*>(in) + kSpecificDataOffset,
                 40);
    put_u32(out, 0, kDescriptorHeader);
    put_u32(out, 4, kDescriptorHeader);
    put_u32(out, 8 + 16, kDataOffsetInSpecific);
    put_u32(out, 8 + 20, data_length);
}

}  // namespace

void set_dsm_size_zero_lenient(bool lenient) { g_dsm_lenient = lenient; }

uint32_t nvme_query_property(const NvmeControllerDesc& c, uint32_t nsid_of_disk, const void* in, uint32_t in_len,
                             void* out, uint32_t out_len, uint32_t* bytes_returned) {
    if (in_len < kDescriptorHeader || out_len < kDescriptorHeader) return kInsufficientBuffer;
    if (get_u32(in, 8) != kProtocolTypeNvme) return kNotSupported;
    const uint32_t data_type = get_u32(in, 12);
    const uint32_t value = get_u32(in, 16);
    const uint32_t sub_value = get_u32(in, 20);
    const NvmeModelDesc model = nvme_model_desc(c);

    if (data_type == kNvmeDataTypeIdentify) {
        if (out_len < kDescriptorHeader + kNvmeIdentifyBytes) return kInsufficientBuffer;
        NvmeIdentifyPage page{};
        if (value == 1) {
            page = nvme_identify_controller(model);
        } else if (value == 0) {
            const uint32_t nsid = sub_value != 0 ? sub_value : nsid_of_disk;
            if (!model.find_namespace(nsid)) return kInvalidParameter;
            page = nvme_identify_namespace(model, nsid);
        } else if (value == 2) {
            page = nvme_active_namespace_list(model, sub_value);
        } else {
            return kInvalidParameter;
        }
        write_descriptor(in, out, kNvmeIdentifyBytes);
        std::memcpy(static_cast<uint8_t*>(out) + kDescriptorHeader, page.data(), page.size());
        *bytes_returned = kDescriptorHeader + kNvmeIdentifyBytes;
        return kOk;
    }
    if (data_type == kNvmeDataTypeLogPage) {
        if (value != 2) return kInvalidParameter;  // only the SMART / health page is modelled
        if (out_len < kDescriptorHeader + kNvmeSmartLogBytes) return kInsufficientBuffer;
        const NvmeSmartPage page = nvme_smart_log(model, NvmeHealthCounters{});
        write_descriptor(in, out, kNvmeSmartLogBytes);
        std::memcpy(static_cast<uint8_t*>(out) + kDescriptorHeader, page.data(), page.size());
        *bytes_returned = kDescriptorHeader + kNvmeSmartLogBytes;
        return kOk;
    }
    if (data_type == kNvmeDataTypeFeature) {
        if (out_len < kDescriptorHeader + 4) return kInsufficientBuffer;
        uint32_t dword0 = 0;
        const NvmeFeatureState state = feature_state(c, model);
        if (nvme_get_feature(model, state, static_cast<uint8_t>(value), &dword0) != 0) return kInvalidFunction;
        write_descriptor(in, out, 4);
        put_u32(out, 8 + 24, dword0);  // FixedProtocolReturnData
        put_u32(out, kDescriptorHeader, dword0);
        *bytes_returned = kDescriptorHeader + 4;
        return kOk;
    }
    return kInvalidParameter;
}

uint32_t nvme_set_property(const NvmeControllerDesc& c, const void* in, uint32_t in_len, void* out, uint32_t out_len,
                           uint32_t* bytes_returned) {
    // STORAGE_PROPERTY_SET {49, 0} with STORAGE_PROTOCOL_SPECIFIC_DATA_EXT at 8: 72 bytes.
    if (in_len < 72) return kInsufficientBuffer;
    if (get_u32(in, 0) != kPropertyProtocolSpecific || get_u32(in, 4) != 0) return kNotSupported;
    if (get_u32(in, 8) != kProtocolTypeNvme || get_u32(in, 12) != kNvmeDataTypeFeature) return kInvalidParameter;
    const NvmeModelDesc model = nvme_model_desc(c);
    NvmeFeatureState state = feature_state(c, model);
    uint32_t dword0 = 0;
    if (nvme_set_feature(model, state, static_cast<uint8_t>(get_u32(in, 16)), get_u32(in, 20), &dword0) != 0)
        return kInvalidFunction;
    device_state::update([&](nlohmann::json& j) { j["features"][c.name]["vwc"] = state.volatile_write_cache; });
    if (out && out_len >= 8) {
        put_u32(out, 0, kDescriptorHeader);
        put_u32(out, 4, kDescriptorHeader);
        *bytes_returned = 8;
    } else {
        *bytes_returned = 0;
    }
    return kOk;
}

uint32_t nvme_manage_data_set(const NvmeControllerDesc& c, uint32_t nsid, const void* in, uint32_t in_len, void* out,
                              uint32_t out_len, uint32_t* bytes_returned) {
    if (in_len < 28) return kInsufficientBuffer;
    const uint32_t size = get_u32(in, 0);
    if (size != 28 && !(size == 0 && g_dsm_lenient)) return kInvalidParameter;
    constexpr uint32_t kTrim = 1;
    constexpr uint32_t kEntireRange = 0x00000001, kNotFsAllocated = 0x80000000;
    if (get_u32(in, 4) != kTrim) return kInvalidFunction;
    if ((get_u32(in, 8) & kEntireRange) == 0) return kInvalidParameter;  // ranges are not modelled
    (void)kNotFsAllocated;
    if ((c.oncs & 0x04) == 0) return kInvalidFunction;  // no Dataset Management
    const NvmeNamespaceDesc* ns = nullptr;
    for (const auto& n : c.namespaces)
        if (n.nsid == nsid) ns = &n;
    if (!ns) return kInvalidParameter;
    // Deallocated blocks read as zeros only when DLFEAT says so; otherwise the data stays.
    if ((c.dlfeat & 7) == 1) {
        const std::string path = nvme_model_desc(c).find_namespace(nsid)->backing_file;
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return kIoDevice;
        const int rc = ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(ns->bytes));
        ::close(fd);
        if (rc != 0) return kIoDevice;
    }
    if (out && out_len >= 28) {
        std::memset(out, 0, 28);
        put_u32(out, 0, 28);
        put_u32(out, 4, kTrim);
        *bytes_returned = 28;
    } else {
        *bytes_returned = 0;
    }
    return kOk;
}

}  // namespace lumra::sim
