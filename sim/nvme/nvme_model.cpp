// Builders of the Identify pages, the health log and the feature values of a simulated
// NVMe controller.
#include "lumrasim/nvme_model.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "lumrasim/byte_order.h"

namespace lumra::sim {
namespace {

// The array's size is not passed on to le::put, so the caller must keep offset + width within N.
template <size_t N>
void put_le(std::array<uint8_t, N>& page, size_t offset, uint64_t value, size_t width) {
    le::put(page.data(), offset, value, width);
}

// Identify text fields are ASCII, blank-padded, never NUL-terminated.
template <size_t N>
void put_padded(std::array<uint8_t, N>& page, size_t offset, const std::string& text,
                size_t width) {
    // Text longer than the field is cut and shorter text filled up: "AB" in a width of 4 is stored
    // as 'A', 'B', blank, blank.
    for (size_t i = 0; i < width; ++i) page[offset + i] = i < text.size() ? uint8_t(text[i]) : ' ';
}

std::string padded(const std::string& text, size_t width) {
    std::string out = text.substr(0, width);
    out.resize(width, ' ');
    return out;
}

// Text of nothing but blanks comes back empty, which nvme_effective_nqn relies on to detect an
// unset name.
std::string strip_trailing_blanks(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// The highest id, not the number of namespaces: ids 1 and 5 give 5, and an empty list gives 0.
uint32_t highest_nsid(const NvmeModelDesc& desc) {
    uint32_t nn = 0;
    for (const auto& ns : desc.namespaces) nn = std::max(nn, ns.nsid);
    return nn;
}

}  // namespace

// The result points into this description's own list, so it must not outlive the description or a
// change to that list. With duplicate ids the first entry wins.
const NvmeModelNamespace* NvmeModelDesc::find_namespace(uint32_t nsid) const {
    for (const auto& ns : namespaces)
        if (ns.nsid == nsid) return &ns;
    return nullptr;
}

void NvmeHealthCounters::count_read(uint64_t bytes) {
    ++host_read_commands;
    bytes_read += bytes;
    // Rounded up from the running byte total rather than per command, so small reads do not each
    // cost a unit: two reads of 4096 bytes make 1 unit, and a total of 512001 bytes makes 2.
    data_units_read = (bytes_read + 512000 - 1) / 512000;
}

void NvmeHealthCounters::count_busy(uint64_t ns) {
    busy_ns += ns;
    // Derived from the nanosecond total so that parts of a minute are not lost: 90 s of work shows
    // 1 minute, and 30 s more shows 2.
    controller_busy_minutes = busy_ns / 60000000000ull;
}

void NvmeHealthCounters::count_write(uint64_t bytes) {
    ++host_write_commands;
    bytes_written += bytes;
    data_units_written = (bytes_written + 512000 - 1) / 512000;
}

std::string nvme_default_nqn(const NvmeModelDesc& desc) {
    char ids[9];
    // Four hex digits for each id, so vid 0x1234 with ssvid 0xabcd gives "1234abcd"; the ninth
    // byte holds the terminator.
    std::snprintf(ids, sizeof ids, "%04x%04x", desc.vid, desc.ssvid);
    std::string nqn = "nqn.2014.08.org.nvmexpress:";
    nqn += ids;
    // The serial number keeps its padding here so that the model number starts at a fixed column;
    // only blanks at the very end are stripped below.
    nqn += padded(desc.sn, 20);
    nqn += padded(desc.mn, 40);
    auto nul = nqn.find('\0');
    if (nul != std::string::npos) nqn.resize(nul);
    return strip_trailing_blanks(nqn);
}

std::string nvme_effective_nqn(const NvmeModelDesc& desc) {
    std::string subnqn = desc.subnqn.substr(0, 256);
    auto nul = subnqn.find('\0');
    if (nul != std::string::npos) subnqn.resize(nul);
    subnqn = strip_trailing_blanks(subnqn);
    // A name that is empty after the cut at the first NUL and the stripping gives way to the
    // generated one, and so does any name when ver is 0.
    if (subnqn.empty() || desc.ver == 0) return nvme_default_nqn(desc);
    return subnqn;
}

NvmeIdentifyPage nvme_identify_controller(const NvmeModelDesc& desc) {
    NvmeIdentifyPage page{};
    put_le(page, 0, desc.vid, 2);
    put_le(page, 2, desc.ssvid, 2);
    put_padded(page, 4, desc.sn, 20);
    put_padded(page, 24, desc.mn, 40);
    put_padded(page, 64, desc.fr, 8);
    page[72] = desc.rab;
    std::copy(desc.ieee.begin(), desc.ieee.end(), page.begin() + 73);
    page[77] = desc.mdts;
    put_le(page, 78, desc.cntlid, 2);
    put_le(page, 80, desc.ver, 4);
    put_le(page, 256, desc.oacs, 2);
    page[512] = 0x66;  // SQES: 64-byte entries required and maximum
    page[513] = 0x44;  // CQES: 16-byte entries
    // NN bounds the namespace ids a host may use, so with sparse ids it must be the highest id and
    // not the count.
    put_le(page, 516, highest_nsid(desc), 4);
    put_le(page, 520, desc.oncs, 2);
    page[525] = desc.vwc_present ? 1 : 0;
    // At most 255 bytes are copied, so the 256-byte field always keeps a terminating zero from the
    // cleared page.
    const size_t nqn_bytes = std::min<size_t>(desc.subnqn.size(), 255);
    std::memcpy(page.data() + 768, desc.subnqn.data(), nqn_bytes);
    return page;
}

NvmeIdentifyPage nvme_identify_namespace(const NvmeModelDesc& desc, uint32_t nsid,
                                         int64_t nuse_blocks) {
    NvmeIdentifyPage page{};
    const NvmeModelNamespace* ns = desc.find_namespace(nsid);
    // An unknown id yields an all-zero page rather than an error.
    if (!ns) return page;
    const uint64_t nsze = ns->nsze();
    put_le(page, 0, nsze, 8);
    put_le(page, 8, nsze, 8);
    // A negative nuse_blocks means that the usage is not known, and the namespace is then reported
    // as fully used.
    put_le(page, 16, nuse_blocks < 0 ? nsze : uint64_t(nuse_blocks), 8);
    page[25] = 0;  // NLBAF: one format (0-based)
    page[26] = 0;  // FLBAS: format 0, metadata not at the end of the LBA
    page[33] = desc.dlfeat & 0x1F;
    std::copy(ns->nguid.begin(), ns->nguid.end(), page.begin() + 104);
    std::copy(ns->eui64.begin(), ns->eui64.end(), page.begin() + 120);
    // LBA format 0: MS 0, LBADS, RP 0 (best performance)
    page[128 + 2] = ns->lbads;
    return page;
}

// Lists ids strictly above after_nsid, so a host continues a long list by passing the last id it
// got. Ids 3, 1, 2 after 1 give 2, 3 and then zeros, which end the list.
NvmeIdentifyPage nvme_active_namespace_list(const NvmeModelDesc& desc,
                                            uint32_t after_nsid) {
    std::vector<uint32_t> ids;
    for (const auto& ns : desc.namespaces)
        if (ns.nsid > after_nsid) ids.push_back(ns.nsid);
    std::sort(ids.begin(), ids.end());
    NvmeIdentifyPage page{};
    for (size_t i = 0; i < ids.size() && i < kNvmeIdentifyBytes / 4; ++i)
        put_le(page, 4 * i, ids[i], 4);
    return page;
}

NvmeSmartPage nvme_smart_log(const NvmeModelDesc& desc, const NvmeHealthCounters& counters) {
    const NvmeModelSmart& s = desc.smart;
    NvmeSmartPage page{};
    page[0] = s.critical_warning;
    put_le(page, 1, s.temperature_kelvin, 2);
    page[3] = s.available_spare;
    page[4] = s.spare_threshold;
    page[5] = s.percentage_used;
    page[6] = s.endurance_group_warning;
    // The 128-bit counters; their high halves stay zero at these magnitudes.
    put_le(page, 32, counters.data_units_read, 8);
    put_le(page, 48, counters.data_units_written, 8);
    put_le(page, 64, counters.host_read_commands, 8);
    put_le(page, 80, counters.host_write_commands, 8);
    put_le(page, 96, counters.controller_busy_minutes, 8);
    put_le(page, 112, counters.power_cycles, 8);
    put_le(page, 128, s.power_on_hours, 8);
    put_le(page, 144, counters.unsafe_shutdowns, 8);
    // Errors preset in the description are a base to which the counted ones are added.
    put_le(page, 160, s.media_errors + counters.media_errors, 8);
    put_le(page, 176, s.error_log_entries, 8);
    put_le(page, 192, s.warning_temperature_minutes, 4);
    put_le(page, 196, s.critical_temperature_minutes, 4);
    put_le(page, 200, s.temperature_kelvin, 2);  // sensor 1 follows the composite
    // Applied last so that an override wins over any field built above; offsets past the log are
    // ignored.
    for (const auto& [offset, value] : s.byte_overrides)
        if (offset < kNvmeSmartLogBytes) page[offset] = value;
    return page;
}

uint64_t nvme_cap_register(const NvmeModelDesc& desc) {
    uint64_t cap = desc.mqes;
    cap |= uint64_t(1) << 16;  // CQR: queues must be physically contiguous
    cap |= uint64_t(desc.to) << 24;
    cap |= uint64_t(desc.dstrd & 0xF) << 32;
    cap |= uint64_t(1) << 37;  // CSS: NVM command set
    cap |= uint64_t(desc.mpsmin & 0xF) << 48;
    // The maximum page size is never reported below the minimum: mpsmin 4 with mpsmax 0 gives 4 in
    // both fields.
    cap |= uint64_t(std::max(desc.mpsmin, desc.mpsmax) & 0xF) << 52;
    return cap;
}

NvmeFeatureState NvmeFeatureState::defaults(const NvmeModelDesc& desc) {
    NvmeFeatureState state;
    // The cache can start enabled only on a controller that has one.
    state.volatile_write_cache = desc.vwc_present && desc.vwc_default_enabled;
    return state;
}

namespace {
// The NVMe generic status "Invalid Field in Command"; the feature functions return 0 for success.
constexpr uint16_t kInvalidField = 0x02;
}

uint16_t nvme_get_feature(const NvmeModelDesc& desc, const NvmeFeatureState& state,
                          uint8_t fid, uint32_t* value) {
    *value = 0;
    switch (fid) {
    case kNvmeFeatureVolatileWriteCache:
        if (!desc.vwc_present) return kInvalidField;
        *value = state.volatile_write_cache ? 1 : 0;
        return 0;
    case kNvmeFeatureNumberOfQueues: {
        // Queue counts are zero-based, submission in the low half and completion in the high half:
        // 8 granted queues give 0x00070007. The test for 0 keeps the subtraction from wrapping.
        const uint32_t n = desc.granted_io_queues ? desc.granted_io_queues - 1u : 0u;
        *value = n | n << 16;
        return 0;
    }
    default:
        return kInvalidField;
    }
}

uint16_t nvme_set_feature(const NvmeModelDesc& desc, NvmeFeatureState& state, uint8_t fid,
                          uint32_t cdw11, uint32_t* value) {
    *value = 0;
    switch (fid) {
    case kNvmeFeatureVolatileWriteCache:
        if (!desc.vwc_present) return kInvalidField;
        // Only bit 0 counts; the other bits of cdw11 are ignored.
        state.volatile_write_cache = (cdw11 & 1) != 0;
        return 0;
    case kNvmeFeatureNumberOfQueues:
        // 0xFFFF in either half asks for 65536 queues, which NVM Express forbids.
        if ((cdw11 & 0xFFFF) == 0xFFFF || (cdw11 >> 16) == 0xFFFF) return kInvalidField;
        // The requested number changes nothing: the answer is the fixed grant, whether the host
        // asked for more or fewer.
        return nvme_get_feature(desc, state, fid, value);
    default:
        return kInvalidField;
    }
}

// Returns the first problem found, or an empty string when the description is usable.
std::string nvme_validate_description(const NvmeModelDesc& desc) {
    std::string mn_lower = desc.mn.substr(0, 5);
    // The cast matters because std::tolower is undefined for negative char values.
    for (auto& c : mn_lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (mn_lower == "lumra") return "model number must not begin with \"lumra\"";
    if (desc.sn.size() > 20 || desc.mn.size() > 40 || desc.fr.size() > 8)
        return "identity text longer than its Identify field";
    if (desc.subnqn.size() > 255) return "SUBNQN longer than 255 bytes";
    if (desc.vid == 0) return "VID must be non-zero";
    if (desc.namespaces.empty()) return "a controller needs at least one namespace";
    for (const auto& ns : desc.namespaces) {
        // 0 names no namespace and 0xFFFFFFFF is the broadcast id, so neither can identify one.
        if (ns.nsid == 0 || ns.nsid == 0xFFFFFFFFu) return "invalid namespace id";
        if (ns.lbads != 9 && ns.lbads != 12) return "LBADS must be 9 or 12";
        if (ns.bytes == 0 || ns.bytes % ns.lba_bytes() != 0)
            return "namespace size must be a non-zero multiple of its LBA size";
    }
    if (desc.granted_io_queues == 0) return "a controller grants at least one I/O queue";
    // The miniport uses qid 1..min(granted, 65); every doorbell of those queues must lie in
    // the doorbell page of BAR0.
    const uint32_t top_qid = std::min<uint32_t>(desc.granted_io_queues, 65);
    // Queue q has its completion doorbell at slot 2q + 1, the last one needed, and 4 is its width.
    // With 65 queues a stride of 4 ends at 0x1210 and fits, while a stride of 32 ends at 0x2064
    // and is refused.
    const uint32_t last_doorbell_end = 0x1000 + (2 * top_qid + 1) * desc.doorbell_stride_bytes() + 4;
    if (last_doorbell_end > 0x2000) return "doorbells do not fit in BAR0";
    return {};
}

}  // namespace lumra::sim
