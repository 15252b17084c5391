// The header of a drive's metadata area (region 0) as the drive check reads it; the
// configuration store writes it. All integers little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

inline constexpr char kMetadataMagic[16] = "Quorvelin Magic";  // with its zero byte
inline constexpr uint64_t kMetadataVersion = 1;

inline constexpr size_t kMetaMagicOffset = 0x00;
inline constexpr size_t kMetaLegacyLengthOffset = 0x10;
inline constexpr size_t kMetaVersionOffset = 0x18;
inline constexpr size_t kMetaTimeOffset = 0x20;
inline constexpr size_t kMetaUuidLowOffset = 0x28;
inline constexpr size_t kMetaUuidHighOffset = 0x30;
inline constexpr size_t kMetaConfigLengthOffset = 0x38;
inline constexpr size_t kMetaConfigCrcOffset = 0x3C;
inline constexpr size_t kMetaHeaderCrcOffset = 0x40;
// The header checksum covers bytes 0x00 to 0x3F.
inline constexpr size_t kMetaHeaderCrcBytes = 0x40;

namespace lumra {

inline constexpr size_t kMetadataHeaderBytes = 4096;

struct MetadataHeader {
    uint64_t legacy_length = 0;
    uint64_t version = kMetadataVersion;
    uint64_t write_time = 0;
    uint64_t uuid_low = 0;
    uint64_t uuid_high = 0;
    uint32_t config_length = 0;
    uint32_t config_crc = 0;
    uint32_t header_crc = 0;
};

uint32_t config_crc32(std::string_view bytes);

enum class MetadataHeaderStatus {
    kCurrent,      // version 1 with a matching header checksum
    kLegacy,       // older form: only the magic and the copy's length hold
    kBadMagic,     // no magic with its zero byte, or fewer than 0x44 bytes
    kBadVersion,   // current form with a version other than 1
    kBadChecksum,  // current form whose header checksum does not match
};

// Reads the fields of a header and tells which form it has and whether it holds.
MetadataHeaderStatus parse_metadata_header(std::string_view bytes, MetadataHeader& header);

}  // namespace lumra
