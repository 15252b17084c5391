// The address mapping of every RAID mode checked by its properties over every member count
// each mode allows, not by restating its formulas.
#include "raid_map.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <utility>
#include <vector>

namespace lumra::dev {
namespace {

// Starting member count and stride for walking the counts a mode allows. RAID10 needs the stride
// of 2 because data_drive_count refuses odd counts; the upper end, 32, is the same for every mode
// and sits in the loop.
struct ModeRange {
    RaidMode mode;
    std::uint32_t min_n, step;
};
constexpr ModeRange kModes[] = {
    {kRaid0, 1, 1}, {kRaid1, 2, 1}, {kRaid10, 2, 2}, {kRaid5, 3, 1}, {kRaid6, 4, 1}};

// Capacity the service gives a group whose smallest member has `c` usable 4 KiB blocks.
std::uint64_t service_blocks(RaidMode mode, std::uint32_t n, std::uint64_t c) {
    const std::uint32_t k = data_drive_count(mode, n);
    return mode == kRaid10 ? n * (c / 16) : k * (c / 8);
}

// Every (member, sector) slot of a group and what it holds: the block and copy number, or
// parity (-1 P, -2 Q) of a row.
struct Slot {
    std::int64_t block;  // -1 for parity
    int what;            // copy number, or -1 P / -2 Q
    std::uint64_t row;
};

// Builds the map by walking forward from blocks and rows to slots, checking each placement as it
// goes. A failed check is recorded but does not stop the walk, and on a collision the first
// occupant keeps the slot.
std::map<std::pair<std::uint32_t, std::uint64_t>, Slot> layout(const Geometry& g) {
    std::map<std::pair<std::uint32_t, std::uint64_t>, Slot> slots;
    auto put = [&](std::uint32_t m, std::uint64_t sector, Slot s) {
        EXPECT_LT(m, g.n);
        EXPECT_EQ(sector % 8, 0u);
        EXPECT_LT(sector, g.member_sectors);
        // emplace refuses a key that is already present, so a false second means two blocks, or a
        // block and a parity, claim the same sector of one member.
        EXPECT_TRUE(slots.emplace(std::make_pair(m, sector), s).second)
            << "mode " << g.mode << " n " << g.n << " member " << m << " sector " << sector;
    };
    for (std::uint64_t b = 0; b < g.usable_blocks; ++b) {
        const BlockPlace pl = place_of(g, b);
        switch (g.mode) {
            case kRaid1:
                // With k = 1 the block number is also the row number, so b serves as both here.
                for (std::uint32_t m = 0; m < g.n; ++m)
                    put(m, row_sector(b), {std::int64_t(b), int(m), b});
                break;
            case kRaid10:
                put(data_member(g, pl.row, pl.j), row_sector(pl.row), {std::int64_t(b), 0, pl.row});
                // With n = 4 and 400 blocks there are 100 rows and half is 800. Block 5 is row 1,
                // index 1: its primary goes to member 1, sector 8, and its copy to member 2,
                // sector 808.
                put(mirror_member(g, pl.j), mirror_sector(g, pl.row), {std::int64_t(b), 1, pl.row});
                break;
            default:
                put(data_member(g, pl.row, pl.j), row_sector(pl.row), {std::int64_t(b), 0, pl.row});
        }
    }
    // Parity goes in after all the data, once per row, so a data block mapped onto a parity member
    // shows up as a collision in put.
    if (g.parity > 0)
        for (std::uint64_t r = 0; r < g.rows; ++r) {
            put(p_member(g, r), row_sector(r), {-1, -1, r});
            if (g.parity == 2) put(q_member(g, r), row_sector(r), {-1, -2, r});
        }
    return slots;
}

TEST(RaidMap, EveryModeFillsItsMembersWithoutCollisionOrHole) {
    for (const ModeRange& m : kModes) {
        for (std::uint32_t n = m.min_n; n <= 32; n += m.step) {
            // A few rows more than the member count, so that the parity rotation wraps.
            const std::uint64_t c = 8 * (2 * n + 3);
            // Geometry has no initialisers and make_geometry writes nothing when it refuses, so
            // the ASSERT must end the test before any field is read.
            Geometry g;
            ASSERT_TRUE(make_geometry(m.mode, n, service_blocks(m.mode, n, c), false, &g));
            EXPECT_EQ(g.usable_blocks, g.total_blocks) << "service-made groups fill whole rows";
            EXPECT_LE(g.member_sectors, c * 8);
            // layout has shown each slot to be distinct, aligned and in range, so comparing the
            // count alone proves there is no hole. For RAID5 with n = 3, 18 data and 9 parity
            // slots fill 3 * 9 places.
            const auto slots = layout(g);
            // No hole: every member's every block-sized sector below member_sectors is used.
            EXPECT_EQ(slots.size(), std::size_t(g.n) * (g.member_sectors / 8))
                << "mode " << m.mode << " n " << n;
            // The k blocks of row r are r*k .. r*k + k - 1, each in its own slot of that row.
            for (const auto& [where, s] : slots)
                if (s.block >= 0 && g.mode != kRaid1) {
                    EXPECT_EQ(std::uint64_t(s.block) / g.k, s.row);
                }
        }
    }
}

TEST(RaidMap, ParityVisitsEveryMemberOnceInNRows) {
    for (RaidMode mode : {kRaid5, kRaid6}) {
        for (std::uint32_t n = mode == kRaid5 ? 3 : 4; n <= 32; ++n) {
            Geometry g;
            ASSERT_TRUE(make_geometry(mode, n, data_drive_count(mode, n) * 4ull * n, false, &g));
            // The group has 4n rows, so even the last window, ending at row 4n - 2, stays inside
            // it. Starting at 3n - 1 puts the wrap of row % n right after the first row.
            for (std::uint64_t start : {0ull, 5ull, 3ull * n - 1}) {
                std::set<std::uint32_t> p, q;
                for (std::uint64_t r = start; r < start + n; ++r) {
                    p.insert(p_member(g, r));
                    // Also computed for RAID5, where this member holds data index 0; hence the
                    // mode checks before it is treated as parity below.
                    q.insert(q_member(g, r));
                    EXPECT_NE(p_member(g, r), q_member(g, r));
                    for (std::uint32_t m = 0; m < n; ++m) {
                        const int j = index_on_member(g, r, m);
                        if (m == p_member(g, r) || (mode == kRaid6 && m == q_member(g, r))) {
                            EXPECT_EQ(j, -1);
                        } else {
                            // Must be an ASSERT: a -1 would become a huge unsigned index in the
                            // next call.
                            ASSERT_GE(j, 0);
                            EXPECT_EQ(data_member(g, r, std::uint32_t(j)), m);
                        }
                    }
                }
                // The window has n rows and a set drops repeats, so size n means that no member
                // held P twice.
                EXPECT_EQ(p.size(), n);
                if (mode == kRaid6) {
                    EXPECT_EQ(q.size(), n);
                }
            }
        }
    }
}

// Fixes the direction of rotation, which the property tests would accept either way round. Row 2
// decides it: P is 2 - 2 % 3 = 0, where an upward rotation would give 2.
TEST(RaidMap, WorkedExampleOfThreeMemberRaid5) {
    Geometry g;
    ASSERT_TRUE(make_geometry(kRaid5, 3, 2 * 100, false, &g));
    // Blocks 2 and 3 are row 1: P on member 1, data on members 2 and 0.
    EXPECT_EQ(place_of(g, 2).row, 1u);
    EXPECT_EQ(p_member(g, 1), 1u);
    EXPECT_EQ(data_member(g, 1, 0), 2u);
    EXPECT_EQ(data_member(g, 1, 1), 0u);
    // Blocks 4 and 5 are row 2: P on member 0, data on members 1 and 2.
    EXPECT_EQ(p_member(g, 2), 0u);
    EXPECT_EQ(data_member(g, 2, 0), 1u);
    EXPECT_EQ(data_member(g, 2, 1), 2u);
    EXPECT_EQ(row_sector(2), 16u);
}

// Index j lives on members j and n - 1 - j only, so with n = 4 the fatal pairs are 0,3 and 1,2.
TEST(RaidMap, Raid10LosesDataExactlyWhenBothMembersOfAPairAreLost) {
    for (std::uint32_t n = 2; n <= 32; n += 2) {
        Geometry g;
        ASSERT_TRUE(make_geometry(kRaid10, n, n * 10ull, false, &g));
        const auto slots = layout(g);
        for (std::uint32_t a = 0; a < n; ++a)
            for (std::uint32_t b = a + 1; b < n; ++b) {
                // Surviving copies per block. A block with none left never gets a key, so the
                // map's size is the number of blocks still readable; RAID10 has no parity slots to
                // add a -1 key.
                std::map<std::int64_t, int> left;
                for (const auto& [where, s] : slots)
                    if (where.first != a && where.first != b) ++left[s.block];
                const bool lost = left.size() < g.usable_blocks;
                EXPECT_EQ(lost, b == n - 1 - a) << "n " << n << " lost " << a << "," << b;
            }
    }
}

TEST(RaidMap, SizesFollowTheHostFormulasAndRefuseBadCounts) {
    struct Case {
        RaidMode mode;
        std::uint32_t n;
        std::uint64_t blocks;
        bool zero_init;
        std::uint64_t member_sectors, sync_total;
    };
    // The two RAID10 rows differ only in zero_init: members hold 400 * 2 / 4 * 8 = 1600 sectors,
    // and the sync covers half of that unless zero_init is set.
    const Case cases[] = {
        {kRaid0, 4, 400, false, 800, 800},   {kRaid1, 3, 100, false, 800, 800},
        {kRaid10, 4, 400, false, 1600, 800}, {kRaid10, 4, 400, true, 1600, 1600},
        {kRaid5, 3, 200, false, 800, 800},   {kRaid6, 6, 400, false, 800, 800},
        {kRaid5, 3, 201, false, 800, 800},  // a hand-made record: block 200 is out of range
    };
    for (const Case& c : cases) {
        Geometry g;
        ASSERT_TRUE(make_geometry(c.mode, c.n, c.blocks, c.zero_init, &g));
        EXPECT_EQ(g.member_sectors, c.member_sectors) << c.mode;
        EXPECT_EQ(g.sync_total_sectors, c.sync_total) << c.mode;
    }
    Geometry g;
    ASSERT_TRUE(make_geometry(kRaid5, 3, 201, false, &g));
    // 201 / 2 gives 100 rows, and 100 * 2 = 200, so the odd block is cut off.
    EXPECT_EQ(g.usable_blocks, 200u);
    // The mode is a plain uint16_t so that 0 and 6, just outside the enum, can be tried. The other
    // pairs sit just past a limit of their mode, or break RAID10's even count.
    for (auto [mode, n] : std::vector<std::pair<std::uint16_t, std::uint32_t>>{{0, 4},
                                                                               {6, 4},
                                                                               {kRaid0, 0},
                                                                               {kRaid0, 33},
                                                                               {kRaid1, 1},
                                                                               {kRaid10, 3},
                                                                               {kRaid5, 2},
                                                                               {kRaid6, 3}})
        EXPECT_FALSE(make_geometry(mode, n, 100, false, &g)) << mode << " " << n;
    // Sector 16 is byte 8192: LBA 16 with 512-byte LBAs, and 16 >> 3 = 2 with 4096-byte ones.
    EXPECT_EQ(member_lba(16, 9), 16u);
    EXPECT_EQ(member_lba(16, 12), 2u);
    EXPECT_EQ(lbas_per_page(12), 1u);
    EXPECT_EQ(lbas_per_page(9), 8u);
}

}  // namespace
}  // namespace lumra::dev
