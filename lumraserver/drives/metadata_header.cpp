/*
 * Decodes the fixed header at the start of a metadata area and grades it, leaving the consequences
 * to the caller. The parser first makes sure that the magic and all fields are there, then reads
 * every field, and only then judges form, version and checksum, where the first objection decides.
 * The same CRC routine serves the header here and can serve the config copy.
 */
#include "lumraserver/drives/metadata_header.h"

#include <cstring>

#include <zlib.h>

namespace lumra {

namespace {

constexpr size_t kFieldsEnd = kMetaHeaderCrcOffset + 4;

// Assembles the value byte by byte, so host order and alignment do not matter: 01 02 gives 0x0201.
// The caller checks the bounds.
template <class T>
T get_le(std::string_view in, size_t offset) {
    uint64_t value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
        value |= uint64_t{static_cast<uint8_t>(in[offset + i])} << (8 * i);
    }
    return static_cast<T>(value);
}

}  // namespace

// Empty input yields 0.
uint32_t config_crc32(std::string_view bytes) {
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes the length as uInt: feed long inputs in pieces.
    while (!bytes.empty()) {
        const size_t piece = bytes.size() > (1u << 30) ? (1u << 30) : bytes.size();
        crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(piece));
        bytes.remove_prefix(piece);
    }
    return static_cast<uint32_t>(crc);
}

MetadataHeaderStatus parse_metadata_header(std::string_view bytes, MetadataHeader& header) {
    if (bytes.size() < kFieldsEnd ||
        std::memcmp(bytes.data(), kMetadataMagic, sizeof kMetadataMagic) != 0) {
        return MetadataHeaderStatus::kBadMagic;
    }
    header.legacy_length = get_le<uint64_t>(bytes, kMetaLegacyLengthOffset);
    header.version = get_le<uint64_t>(bytes, kMetaVersionOffset);
    header.write_time = get_le<uint64_t>(bytes, kMetaTimeOffset);
    header.uuid_low = get_le<uint64_t>(bytes, kMetaUuidLowOffset);
    header.uuid_high = get_le<uint64_t>(bytes, kMetaUuidHighOffset);
    header.config_length = get_le<uint32_t>(bytes, kMetaConfigLengthOffset);
    header.config_crc = get_le<uint32_t>(bytes, kMetaConfigCrcOffset);
    header.header_crc = get_le<uint32_t>(bytes, kMetaHeaderCrcOffset);
    // Tested before version and checksum, which an old header need not hold.
    if (header.legacy_length != 0) return MetadataHeaderStatus::kLegacy;
    if (header.version != kMetadataVersion) return MetadataHeaderStatus::kBadVersion;
    if (config_crc32(bytes.substr(0, kMetaHeaderCrcBytes)) != header.header_crc) {
        return MetadataHeaderStatus::kBadChecksum;
    }
    return MetadataHeaderStatus::kCurrent;
}

}  // namespace lumra
