// The header of a drive's metadata area (region 0) as the drive check reads it; the
// configuration store writes it. All integers little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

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
