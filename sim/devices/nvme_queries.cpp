/*
 * Answers NVMe queries, feature changes and trims by translating Windows storage buffers to NVMe
 * terms and back. The entry functions check lengths and fields first, then ask Answers, which
 * sends an admin command to a live controller if an executor is given and otherwise computes the
 * result from the model and saved state. NVMe status values become Win32 errors on the way out.
 * Output and the returned byte count are written only on success, after the request has been read,
 * because both may share one buffer. Trims take a separate path: the caller supplies the function
 * that deallocates the namespace.
 */
#include "nvme_queries.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "device_state.h"
#include "lumrasim/nvme_health.h"
#include "storage_codes.h"

namespace lumra::sim {

using namespace storage;

namespace {

// Atomic because it can be switched while requests are running on other threads.
std::atomic<bool> g_dsm_lenient{false};

constexpr uint32_t kPropertyProtocolSpecific = 49;
constexpr uint32_t kProtocolTypeNvme = 3;
constexpr uint32_t kNvmeDataTypeIdentify = 1;
constexpr uint32_t kNvmeDataTypeLogPage = 2;
constexpr uint32_t kNvmeDataTypeFeature = 3;
// 8 bytes of version and size plus the 40 bytes of protocol-specific data; the payload follows
// directly.
constexpr uint32_t kDescriptorHeader = 48;  // STORAGE_PROTOCOL_DATA_DESCRIPTOR
constexpr uint32_t kSpecificDataOffset = 8;
constexpr uint32_t kDataOffsetInSpecific = 40;  // sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA)
constexpr uint8_t kOpGetLogPage = 0x02, kOpIdentify = 0x06, kOpSetFeatures = 0x09, kOpGetFeatures = 0x0A;
constexpr uint8_t kLogSmartHealth = 0x02;

// The answers of one controller: its live admin commands when it has an executor, else its
// model with the feature values the machine keeps for it.
class Answers {
public:
    // Keeps references only, so the model and the executor must outlive the object; the callers
    // here use it within a single call.
    Answers(const NvmeModelDesc& model, const NvmeAdminExecutor& live) : model_(model), live_(live) {}

    // Fills page and returns the NVMe status. The namespace goes in command dword 1 and the CNS
    // value in dword 10. Without an executor only CNS 0, 1 and 2 are answered; others give Invalid
    // Field and leave page untouched.
    uint16_t identify(uint8_t cns, uint32_t nsid, NvmeIdentifyPage& page) const {
        if (live_) {
            NvmeCommand cmd;
            cmd.set_opcode_cid(kOpIdentify, 0);
            cmd.dw[1] = nsid;
            cmd.dw[10] = cns;
            return live_(cmd, page.data(), kNvmeIdentifyBytes).status;
        }
        if (cns == 1) page = nvme_identify_controller(model_);
        else if (cns == 0) page = nvme_identify_namespace(model_, nsid);
        else if (cns == 2) page = nvme_active_namespace_list(model_, nsid);
        else return nvme_status::kInvalidField;
        return nvme_status::kSuccess;
    }

    uint16_t smart_log(NvmeSmartPage& page) const {
        if (live_) {
            NvmeCommand cmd;
            cmd.set_opcode_cid(kOpGetLogPage, 0);
            // The all-ones namespace id asks for the log of the whole controller.
            cmd.dw[1] = 0xFFFFFFFFu;
            // The length field in the upper half counts dwords from zero: a 512-byte page is 512 /
            // 4 - 1 = 127, giving 0x007F0002 together with the page id.
            cmd.dw[10] = kLogSmartHealth | (kNvmeSmartLogBytes / 4 - 1) << 16;
            return live_(cmd, page.data(), kNvmeSmartLogBytes).status;
        }
        // The counters the controller model keeps in the state directory.
        page = nvme_smart_log(model_, nvme_health_view(model_.name));
        return nvme_status::kSuccess;
    }

    // Gets or sets one feature; cdw11 is the new value on a set. dword0 receives dword 0 of the
    // completion, which carries the current value on a get. No data buffer is passed, so features
    // that transfer a data structure are not served through a live controller.
    uint16_t feature(bool set, uint8_t fid, uint32_t cdw11, uint32_t* dword0) const {
        if (live_) {
            NvmeCommand cmd;
            cmd.set_opcode_cid(set ? kOpSetFeatures : kOpGetFeatures, 0);
            cmd.dw[10] = fid;
            cmd.dw[11] = cdw11;
            const NvmeCompletion done = live_(cmd, nullptr, 0);
            *dword0 = done.dw0;
            return done.status;
        }
        // A working copy: nvme_set_feature changes it, and the change lasts only if it is written
        // back below.
        NvmeFeatureState state = stored_features();
        if (!set) return nvme_get_feature(model_, state, fid, dword0);
        const uint16_t status = nvme_set_feature(model_, state, fid, cdw11, dword0);
        // A rejected set must not alter the saved state. Only the write cache flag is stored,
        // under the model's name, so controllers of the same model share it.
        if (status == nvme_status::kSuccess)
            device_state::update([&](nlohmann::json& j) { j["features"][model_.name]["vwc"] = state.volatile_write_cache; });
        return status;
    }

private:
    // Starts from the model's defaults and overlays the saved write cache flag, so a model whose
    // flag was never set answers with its default.
    NvmeFeatureState stored_features() const {
        NvmeFeatureState s = NvmeFeatureState::defaults(model_);
        const auto all = device_state::get();
        auto it = all["features"].find(model_.name);
        if (it != all["features"].end() && it->contains("vwc")) s.volatile_write_cache = it->at("vwc").get<bool>();
        return s;
    }

    const NvmeModelDesc& model_;
    const NvmeAdminExecutor& live_;
};

// Writes the descriptor: header 48/48 and the request's specific data with the returned
// offset and length. `in` and `out` may be the same buffer, as the service sends them.
void write_descriptor(const void* in, void* out, uint32_t data_length) {
    // memmove, since the buffers may overlap. It must precede the stores at 24 and 28 below, or
    // the request's own offset and length would overwrite the returned ones.
    std::memmove(static_cast<uint8_t*>(out) + kSpecificDataOffset, static_cast<const uint8_t*>(in) + kSpecificDataOffset,
                 40);
    store<uint32_t>(out, 0, kDescriptorHeader);
    store<uint32_t>(out, 4, kDescriptorHeader);
    // Relative to the start of the specific data, not the buffer: 8 + 40 = 48, where the payload
    // begins.
    store<uint32_t>(out, 8 + 16, kDataOffsetInSpecific);
    store<uint32_t>(out, 8 + 20, data_length);
}

}  // namespace

void set_dsm_size_zero_lenient(bool lenient) { g_dsm_lenient = lenient; }

// The request holds the protocol at byte 8, the data type at 12, the value at 16 and the sub-value
// at 20. They are loaded into locals up front because writing the answer may overwrite them.
uint32_t nvme_query_property(const NvmeModelDesc& model, uint32_t nsid_of_disk, const void* in, uint32_t in_len,
                             void* out, uint32_t out_len, uint32_t* bytes_returned, const NvmeAdminExecutor& live) {
    if (in_len < kDescriptorHeader || out_len < kDescriptorHeader) return kInsufficientBuffer;
    if (load<uint32_t>(in, 8) != kProtocolTypeNvme) return kNotSupported;
    const uint32_t data_type = load<uint32_t>(in, 12);
    const uint32_t value = load<uint32_t>(in, 16);
    const uint32_t sub_value = load<uint32_t>(in, 20);
    const Answers answers(model, live);

    if (data_type == kNvmeDataTypeIdentify) {
        // The whole page must fit: 48 + 4096 = 4144 bytes. A shorter buffer is refused, not given
        // a partial page.
        if (out_len < kDescriptorHeader + kNvmeIdentifyBytes) return kInsufficientBuffer;
        uint32_t nsid = sub_value;
        // Value 0 identifies a namespace: sub-value 0 means the disk's own, and one the model
        // lacks is refused before any command is sent. Values 1 (controller) and 2 (active
        // namespace list) pass the sub-value on unchanged.
        if (value == 0) {
            if (nsid == 0) nsid = nsid_of_disk;
            if (!model.find_namespace(nsid)) return kInvalidParameter;
        } else if (value != 1 && value != 2) {
            return kInvalidParameter;
        }
        NvmeIdentifyPage page{};
        // Statuses that blame the request become an invalid parameter; any other failure counts as
        // a device error.
        if (const uint16_t status = answers.identify(static_cast<uint8_t>(value), nsid, page))
            return status == nvme_status::kInvalidField || status == nvme_status::kInvalidNamespace ? kInvalidParameter
                                                                                                    : kIoDevice;
        write_descriptor(in, out, kNvmeIdentifyBytes);
        std::memcpy(static_cast<uint8_t*>(out) + kDescriptorHeader, page.data(), page.size());
        *bytes_returned = kDescriptorHeader + kNvmeIdentifyBytes;
        return kOk;
    }
    if (data_type == kNvmeDataTypeLogPage) {
        if (value != kLogSmartHealth) return kInvalidParameter;  // only the SMART / health page is modelled
        if (out_len < kDescriptorHeader + kNvmeSmartLogBytes) return kInsufficientBuffer;
        NvmeSmartPage page{};
        if (answers.smart_log(page) != nvme_status::kSuccess) return kIoDevice;
        write_descriptor(in, out, kNvmeSmartLogBytes);
        std::memcpy(static_cast<uint8_t*>(out) + kDescriptorHeader, page.data(), page.size());
        *bytes_returned = kDescriptorHeader + kNvmeSmartLogBytes;
        return kOk;
    }
    if (data_type == kNvmeDataTypeFeature) {
        if (out_len < kDescriptorHeader + 4) return kInsufficientBuffer;
        uint32_t dword0 = 0;
        if (answers.feature(false, static_cast<uint8_t>(value), sub_value, &dword0) != nvme_status::kSuccess)
            return kInvalidFunction;
        write_descriptor(in, out, 4);
        // Must follow write_descriptor, whose 40-byte copy covers this field at byte 32. The value
        // is returned twice, here and as the 4-byte payload.
        store<uint32_t>(out, 8 + 24, dword0);  // FixedProtocolReturnData
        store<uint32_t>(out, kDescriptorHeader, dword0);
        *bytes_returned = kDescriptorHeader + 4;
        return kOk;
    }
    return kInvalidParameter;
}

// Applies Set Features: the feature id is at byte 16 and its new value at 20. An NVMe failure of
// any kind is reported as kInvalidFunction.
uint32_t nvme_set_property(const NvmeModelDesc& model, const void* in, uint32_t in_len, void* out, uint32_t out_len,
                           uint32_t* bytes_returned, const NvmeAdminExecutor& live) {
    // STORAGE_PROPERTY_SET {49, 0} with STORAGE_PROTOCOL_SPECIFIC_DATA_EXT at 8: 72 bytes.
    if (in_len < 72) return kInsufficientBuffer;
    if (load<uint32_t>(in, 0) != kPropertyProtocolSpecific || load<uint32_t>(in, 4) != 0) return kNotSupported;
    if (load<uint32_t>(in, 8) != kProtocolTypeNvme || load<uint32_t>(in, 12) != kNvmeDataTypeFeature) return kInvalidParameter;
    uint32_t dword0 = 0;
    if (Answers(model, live).feature(true, static_cast<uint8_t>(load<uint32_t>(in, 16)), load<uint32_t>(in, 20), &dword0) !=
        nvme_status::kSuccess)
        return kInvalidFunction;
    // The feature is already set at this point, so a missing or short output buffer is no error;
    // the caller just gets 0 bytes back.
    if (out && out_len >= 8) {
        store<uint32_t>(out, 0, kDescriptorHeader);
        store<uint32_t>(out, 4, kDescriptorHeader);
        *bytes_returned = 8;
    } else {
        *bytes_returned = 0;
    }
    return kOk;
}

// Trims a whole namespace. Every check precedes the call to trim, so a refused request has
// deallocated nothing.
uint32_t nvme_manage_data_set(const NvmeModelDesc& model, uint32_t nsid, const NvmeNamespaceTrim& trim, const void* in,
                              uint32_t in_len, void* out, uint32_t out_len, uint32_t* bytes_returned) {
    if (in_len < 28) return kInsufficientBuffer;
    const uint32_t size = load<uint32_t>(in, 0);
    // Leniency covers only the Size field: a request with 0 there must still be at least 28 bytes
    // long.
    if (size != 28 && !(size == 0 && g_dsm_lenient)) return kInvalidParameter;
    constexpr uint32_t kTrim = 1;
    constexpr uint32_t kEntireRange = 0x00000001;
    if (load<uint32_t>(in, 4) != kTrim) return kInvalidFunction;
    if ((load<uint32_t>(in, 8) & kEntireRange) == 0) return kInvalidParameter;  // ranges are not modelled
    if ((model.oncs & 0x04) == 0) return kInvalidFunction;              // no Dataset Management
    const NvmeModelNamespace* ns = model.find_namespace(nsid);
    if (!ns) return kInvalidParameter;
    // The callback's Win32 error goes back unchanged, with no output written.
    if (const uint32_t rc = trim(*ns)) return rc;
    if (out && out_len >= 28) {
        // Clears the reply only now that the input has been read and the trim is done, as out may
        // be the same buffer as in.
        std::memset(out, 0, 28);
        store<uint32_t>(out, 0, 28);
        store<uint32_t>(out, 4, kTrim);
        *bytes_returned = 28;
    } else {
        *bytes_returned = 0;
    }
    return kOk;
}

// The low three bits of DLFEAT tell how deallocated blocks read, and 1 means zeros. Any other
// value reports success without touching the file.
uint32_t nvme_punch_namespace(const NvmeModelDesc& model, const NvmeModelNamespace& ns) {
    if ((model.dlfeat & 7) != 1) return kOk;
    const int fd = ::open(ns.backing_file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return kIoDevice;
    // A punched hole reads as zeros, matching DLFEAT. Linux requires KEEP_SIZE with PUNCH_HOLE,
    // and the file keeps its length, so the namespace does not shrink.
    const int rc = ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(ns.bytes));
    ::close(fd);
    return rc == 0 ? kOk : kIoDevice;
}

}  // namespace lumra::sim
