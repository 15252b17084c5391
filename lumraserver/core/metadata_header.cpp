/*
 * Lays out the configuration header field by field at fixed offsets and checks a copy against the
 * length and checksum a header records.
 */
#include "lumraserver/core/metadata_header.h"

#include <cstring>

namespace lumra {

namespace {

template <class T>
void put_le(std::string& out, size_t offset, T value) {
    // Writes the lowest byte first whatever the host's byte order: a 32-bit 0x1234 becomes 34 12
    // 00 00.
    for (size_t i = 0; i < sizeof(T); ++i) {
        out[offset + i] = static_cast<char>(static_cast<uint64_t>(value) >> (8 * i) & 0xFF);
    }
}

}  // namespace

std::string build_metadata_header(std::string_view config, uint64_t write_time, uint64_t uuid_low,
                                  uint64_t uuid_high) {
    // Starting from zeros fixes the content of every byte no field writes.
    std::string header(kMetadataHeaderBytes, '\0');
    std::memcpy(header.data(), kMetadataMagic, sizeof kMetadataMagic);
    put_le<uint64_t>(header, kMetaLegacyLengthOffset, 0);
    put_le<uint64_t>(header, kMetaVersionOffset, kMetadataVersion);
    put_le<uint64_t>(header, kMetaTimeOffset, write_time);
    put_le<uint64_t>(header, kMetaUuidLowOffset, uuid_low);
    put_le<uint64_t>(header, kMetaUuidHighOffset, uuid_high);
    put_le<uint32_t>(header, kMetaConfigLengthOffset, static_cast<uint32_t>(config.size()));
    put_le<uint32_t>(header, kMetaConfigCrcOffset, config_crc32(config));
    // Must come last: it covers the fields before it, including the configuration's length and
    // CRC.
    put_le<uint32_t>(header, kMetaHeaderCrcOffset,
                     config_crc32(std::string_view(header).substr(0, kMetaHeaderCrcBytes)));
    return header;
}

bool metadata_copy_matches(const MetadataHeader& header, std::string_view copy) {
    // The cheap length comparison comes first, so a copy of the wrong size is never summed.
    return copy.size() == header.config_length && config_crc32(copy) == header.config_crc;
}

}  // namespace lumra
