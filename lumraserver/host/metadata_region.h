// Where the on-drive header and the on-drive copy of the configuration lie inside the
// metadata area that every member drive reserves at its end. The drive subsystem reads and
// writes through this table, the configuration store fills it and the client reads it back,
// so the numbers are part of the on-disk format.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace lumra {

struct MetadataRegion {
    const char* name;
    uint64_t offset;    // bytes from the start of the drive's metadata area
    uint64_t max_size;  // largest number of bytes a write into the region may carry
};

enum MetadataRegionIndex : size_t {
    kMetaHeaderRegion = 0,
    kMetaConfigRegion = 1,
};

// Constant-initialised: usable from static initialisers of any translation unit.
inline constexpr std::array<MetadataRegion, 2> kMetadataRegions{{
    {"LUMRA_META_HEADER", 0, 4096},
    {"LUMRA_META_CONFIG", 4096, 2097152},
}};

}  // namespace lumra
