// Where the blocks of a drive group live on its members.
//
// Stripe unit: one 4 KiB group block per data member and row; member sector = row * 8 (RAID10
// copies at half + row * 8). RAID5 rotates P downwards from the last member, the data of a row
// starting right after it; RAID6 puts Q right after P. RAID10 is the "far" layout: the first
// half of member j holds the primaries of index j, the second half of member n-1-j their copies.
// Pure functions, shared by the kernels and by host code that needs the same arithmetic.
#pragma once

#include <cstdint>

#include "simt.h"

namespace lumra::dev {

enum RaidMode : std::uint16_t {
    kRaid0 = 1,
    kRaid1 = 2,
    kRaid10 = 3,
    kRaid5 = 4,
    kRaid6 = 5,
};

inline constexpr std::uint32_t kSectorsPerBlock = 8;  // 512-byte sectors of a 4 KiB block

// Plain data (no initialisers), so that device variables may hold it.
struct Geometry {
    std::uint16_t mode;
    std::uint32_t n;       // members
    std::uint32_t k;       // data blocks per row
    std::uint32_t parity;  // parity blocks per row (RAID5 1, RAID6 2)
    std::uint64_t total_blocks;
    std::uint64_t rows;            // RAID1: blocks; others total_blocks / k
    std::uint64_t usable_blocks;   // rows * k: blocks beyond are out of range
    std::uint64_t member_sectors;  // what each member holds
    std::uint64_t sync_total_sectors;
    std::uint64_t half;  // RAID10: sector of the second half (copies)
};

// Data blocks per row; 0 for a mode or member count the mode does not allow.
SIMT_DEV std::uint32_t data_drive_count(std::uint16_t mode, std::uint32_t n) {
    switch (mode) {
        case kRaid0:
            return n >= 1 && n <= 32 ? n : 0;
        case kRaid1:
            return n >= 2 && n <= 32 ? 1 : 0;
        case kRaid10:
            return n >= 2 && n <= 32 && n % 2 == 0 ? n : 0;
        case kRaid5:
            return n >= 3 && n <= 32 ? n - 1 : 0;
        case kRaid6:
            return n >= 4 && n <= 32 ? n - 2 : 0;
        default:
            return 0;
    }
}

// The geometry of a group; false for a mode or member count that is not allowed. The sector
// counts follow the host's integer formulas so that both sides agree on where a pass ends.
SIMT_DEV bool make_geometry(std::uint16_t mode, std::uint32_t n, std::uint64_t total_blocks,
                            bool zero_init, Geometry* g) {
    const std::uint32_t k = data_drive_count(mode, n);
    if (k == 0) return false;
    g->mode = mode;
    g->n = n;
    g->k = k;
    g->parity = mode == kRaid5 ? 1 : mode == kRaid6 ? 2 : 0;
    g->total_blocks = total_blocks;
    g->rows = total_blocks / k;
    g->usable_blocks = g->rows * k;
    switch (mode) {
        case kRaid0:
            g->member_sectors = total_blocks / n * 8;
            break;
        case kRaid1:
            g->member_sectors = total_blocks * 8;
            break;
        case kRaid10:
            g->member_sectors = total_blocks * 2 / n * 8;
            break;
        case kRaid5:
            g->member_sectors = total_blocks / (n - 1) * 8;
            break;
        default:
            g->member_sectors = total_blocks / (n - 2) * 8;
            break;
    }
    g->sync_total_sectors =
        mode == kRaid10 && !zero_init ? g->member_sectors / 2 : g->member_sectors;
    g->half = mode == kRaid10 ? g->rows * kSectorsPerBlock : 0;
    return true;
}

// Member holding P of a row (RAID5/6).
SIMT_DEV std::uint32_t p_member(const Geometry& g, std::uint64_t row) {
    return (g.n - 1) - std::uint32_t(row % g.n);
}
// Member holding Q of a row (RAID6).
SIMT_DEV std::uint32_t q_member(const Geometry& g, std::uint64_t row) {
    return (p_member(g, row) + 1) % g.n;
}

// Member holding data index j of a row (the primary copy for RAID10, every member for RAID1:
// member j of the mirror is returned for j < n).
SIMT_DEV std::uint32_t data_member(const Geometry& g, std::uint64_t row, std::uint32_t j) {
    switch (g.mode) {
        case kRaid5:
            return (p_member(g, row) + 1 + j) % g.n;
        case kRaid6:
            return (p_member(g, row) + 2 + j) % g.n;
        default:
            return j;
    }
}

// Index in its row of the block a member holds there (-1 for a parity slot): the inverse of
// data_member for the striped modes.
SIMT_DEV int index_on_member(const Geometry& g, std::uint64_t row, std::uint32_t member) {
    if (g.mode != kRaid5 && g.mode != kRaid6) return int(member);
    const std::uint32_t first = (p_member(g, row) + g.parity) % g.n;
    const std::uint32_t j = (member + g.n - first) % g.n;
    return j < g.k ? int(j) : -1;
}

// RAID10: the member and sector of the copy of a primary on member j at row r.
SIMT_DEV std::uint32_t mirror_member(const Geometry& g, std::uint32_t j) { return g.n - 1 - j; }
SIMT_DEV std::uint64_t mirror_sector(const Geometry& g, std::uint64_t row) {
    return g.half + row * kSectorsPerBlock;
}

SIMT_DEV std::uint64_t row_sector(std::uint64_t row) { return row * kSectorsPerBlock; }

struct BlockPlace {
    std::uint64_t row;
    std::uint32_t j;  // index in the row
};

SIMT_DEV BlockPlace place_of(const Geometry& g, std::uint64_t block) {
    return BlockPlace{block / g.k, std::uint32_t(block % g.k)};
}

// Member LBA of a member sector for a member with 2^lba_shift-byte LBAs.
SIMT_DEV std::uint64_t member_lba(std::uint64_t sector, std::uint32_t lba_shift) {
    return lba_shift >= 9 ? sector >> (lba_shift - 9) : sector << (9 - lba_shift);
}
// Member LBAs of one 4 KiB page.
SIMT_DEV std::uint32_t lbas_per_page(std::uint32_t lba_shift) {
    return lba_shift >= 12 ? 1u : 1u << (12 - lba_shift);
}

}  // namespace lumra::dev
