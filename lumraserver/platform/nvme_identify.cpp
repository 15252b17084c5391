/*
 * Decodes raw Identify structures by fixed byte offsets into names, sizes and capability bits. No
 * function keeps state or checks a length, so the caller must pass a full 4096-byte buffer of the
 * right kind, controller or namespace.
 */
#include "nvme_identify.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace lumra {

namespace {

// Copies instead of casting because the fields need not be aligned for T. Bytes are not swapped,
// so the result is right on little-endian hosts.
template <class T>
T read_le(const uint8_t* data, size_t offset) {
    T value{};
    std::memcpy(&value, data + offset, sizeof value);
    return value;
}

// The explicit size keeps blanks and NULs inside the field.
std::string field(const uint8_t* data, size_t offset, size_t size) {
    return std::string(reinterpret_cast<const char*>(data + offset), size);
}

// Without a NUL, find gives npos and substr returns the whole text.
std::string up_to_nul(const std::string& text) { return text.substr(0, text.find('\0')); }

// A text of blanks alone becomes empty.
void trim_trailing_blanks(std::string& text) {
    size_t end = text.find_last_not_of(' ');
    text.erase(end == std::string::npos ? 0 : end + 1);
}

// Byte offsets in the Identify Controller structure; those in the next group belong to Identify
// Namespace.
constexpr size_t kVid = 0, kSsvid = 2, kSn = 4, kMn = 24, kFr = 64, kVer = 80, kOacs = 256,
                 kNn = 516, kOncs = 520, kVwc = 525, kSubnqn = 768;
constexpr size_t kNsze = 0, kFlbas = 26, kDlfeat = 33, kLbaFormats = 128;

}  // namespace

bool identify_controller_usable(const uint8_t* identify) {
    return read_le<uint16_t>(identify, kVid) != 0 && read_le<uint32_t>(identify, kNn) != 0;
}

NvmeControllerIdentity parse_identify_controller(const uint8_t* identify) {
    NvmeControllerIdentity identity;
    identity.nqn = up_to_nul(field(identify, kSubnqn, 256));
    trim_trailing_blanks(identity.nqn);
    identity.model = field(identify, kMn, 40);
    identity.serial = field(identify, kSn, 20);
    identity.firmware = field(identify, kFr, 8);

    if (identity.nqn.empty() || read_le<uint32_t>(identify, kVer) == 0) {
        char ids[16];
        std::snprintf(ids, sizeof ids, "%04x%04x", read_le<uint16_t>(identify, kVid),
                      read_le<uint16_t>(identify, kSsvid));
        // Only the end is trimmed, so the serial's padding stays inside the name: "80868086",
        // "ABC", 17 blanks, "Model X". A NUL within the serial or model ends the name there.
        identity.nqn = up_to_nul("nqn.2014.08.org.nvmexpress:" + std::string(ids) +
                                 identity.serial + identity.model);
        trim_trailing_blanks(identity.nqn);
    }
    return identity;
}

uint64_t namespace_size_bytes(const uint8_t* identify_namespace) {
    const uint64_t blocks = read_le<uint64_t>(identify_namespace, kNsze);
    // The low four bits select the format: 0x11 gives 1.
    const unsigned format = identify_namespace[kFlbas] & 0x0F;
    // Format entries are 4 bytes long with LBADS in the third, so format 1 is read at 128 + 4 + 2
    // = 134.
    unsigned lbads = identify_namespace[kLbaFormats + format * 4 + 2];
    if (lbads == 0) lbads = 9;
    // A shift past the width of the size would be undefined; no real format comes near it.
    if (lbads >= 64) return 0;
    // Nor may the size wrap: it would pass for a smaller namespace than the blocks make.
    if (blocks > (~uint64_t{0} >> lbads)) return 0;
    // For example, 1000 blocks with an LBADS of 12 make 4096000 bytes.
    return blocks << lbads;
}

uint64_t controller_capabilities(const uint8_t* identify) {
    const uint16_t oacs = read_le<uint16_t>(identify, kOacs);
    const uint16_t oncs = read_le<uint16_t>(identify, kOncs);
    uint64_t caps = 0;
    if (oacs & 0x8) caps |= kNvmeCapNamespaceManagement;
    if (oncs & 0x4) caps |= kNvmeCapDatasetManagement;
    if (oncs & 0x8) caps |= kNvmeCapWriteZeroes;
    if (oncs & 0x1) caps |= kNvmeCapCompare;
    if (identify[kVwc] & 0x1) caps |= kNvmeCapVolatileWriteCache;
    return caps;
}

uint64_t namespace_capabilities(const uint8_t* identify_namespace) {
    // Only the low three bits count, so a DLFEAT of 9 qualifies as well as 1.
    return (identify_namespace[kDlfeat] & 0x7) == 1 ? kNvmeCapDeallocReadsZero : 0;
}

}  // namespace lumra
