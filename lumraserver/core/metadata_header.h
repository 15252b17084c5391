// The 4 KiB header in front of every on-drive copy of the configuration. All integers are
// little-endian; both checksums are zlib's CRC-32 started from 0.
//
//   0x00  16  magic "Quorvelin Magic" and a zero byte
//   0x10   8  legacy length: 0; non-zero only in the older form, where it is the copy's length
//   0x18   8  version 1
//   0x20   8  write time, seconds since 1970-01-01 UTC
//   0x28   8  configuration UUID, low half
//   0x30   8  configuration UUID, high half
//   0x38   4  length of the configuration copy
//   0x3C   4  CRC-32 of the configuration copy
//   0x40   4  CRC-32 of bytes 0x00 to 0x3F
//   0x44      zero to the end
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lumraserver/drives/metadata_header.h"

namespace lumra {

// The 4096 header bytes of a copy of config written at write_time.
std::string build_metadata_header(std::string_view config, uint64_t write_time, uint64_t uuid_low,
                                  uint64_t uuid_high);

// True when copy is the configuration the header of the current form describes.
bool metadata_copy_matches(const MetadataHeader& header, std::string_view copy);

}  // namespace lumra
