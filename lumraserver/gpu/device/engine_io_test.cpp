// The kernels serving group commands on the SIMT executor, checked against a reference layout
// written here and ISA-L parity: member contents byte for byte after random writes, reads of
// what was written, with every member present and with the members a mode can lose absent.
#include <isa-l/raid.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <random>

#include "engine_fixture.h"
#include "engine_state.h"

namespace lumra::engine_test {
namespace {

constexpr std::uint16_t kR0 = 1, kR1 = 2, kR10 = 3, kR5 = 4, kR6 = 5;

struct Layout {
    std::uint16_t mode;
    std::uint32_t n, k;
    std::uint64_t total;  // group blocks
    std::uint64_t rows() const { return mode == kR1 ? total : total / k; }
};

std::uint32_t data_count(std::uint16_t mode, std::uint32_t n) {
    return mode == kR1 ? 1 : mode == kR5 ? n - 1 : mode == kR6 ? n - 2 : n;
}

// Where the copies of group block b lie: (member, byte offset).
std::vector<std::pair<std::uint32_t, std::uint64_t>> copies_of(const Layout& l, std::uint64_t b) {
    switch (l.mode) {
        case kR0:
            return {{std::uint32_t(b % l.n), b / l.n * 4096}};
        case kR1: {
            std::vector<std::pair<std::uint32_t, std::uint64_t>> v;
            for (std::uint32_t m = 0; m < l.n; ++m) v.push_back({m, b * 4096});
            return v;
        }
        case kR10: {
            const std::uint64_t half = l.total / l.n;
            const std::uint32_t j = std::uint32_t(b % l.n);
            return {{j, b / l.n * 4096}, {l.n - 1 - j, (half + b / l.n) * 4096}};
        }
        default: {
            const std::uint64_t r = b / l.k;
            const std::uint32_t p = l.n - 1 - std::uint32_t(r % l.n);
            const std::uint32_t first = l.mode == kR5 ? p + 1 : p + 2;
            return {{(first + std::uint32_t(b % l.k)) % l.n, r * 4096}};
        }
    }
}

// Checks every present member against the shadow copy of the group's data.
void check_members(const Layout& l, const std::vector<Drive*>& drives, std::uint32_t absent,
                   const Bytes& shadow) {
    for (std::uint64_t b = 0; b < l.total; ++b)
        for (auto [m, off] : copies_of(l, b)) {
            if (absent >> m & 1u) continue;
            ASSERT_EQ(std::memcmp(drives[m]->media.data() + off, shadow.data() + b * 4096, 4096), 0)
                << "mode " << l.mode << " block " << b << " on member " << m;
        }
    if (l.mode != kR5 && l.mode != kR6) return;
    std::vector<std::uint8_t*> bufs(l.k + 2);
    Bytes p(4096), q(4096);
    for (std::uint64_t r = 0; r < l.rows(); ++r) {
        std::vector<void*> v;
        for (std::uint32_t j = 0; j < l.k; ++j)
            v.push_back(const_cast<std::uint8_t*>(shadow.data()) + (r * l.k + j) * 4096);
        v.push_back(p.data());
        if (l.mode == kR6) {
            v.push_back(q.data());
            ASSERT_EQ(pq_gen_base(int(l.k + 2), 4096, v.data()), 0);
        } else {
            ASSERT_EQ(xor_gen_base(int(l.k + 1), 4096, v.data()), 0);
        }
        const std::uint32_t pm = l.n - 1 - std::uint32_t(r % l.n), qm = (pm + 1) % l.n;
        if (!(absent >> pm & 1u)) {
            ASSERT_EQ(std::memcmp(drives[pm]->media.data() + r * 4096, p.data(), 4096), 0)
                << "P of row " << r;
        }
        if (l.mode == kR6 && !(absent >> qm & 1u)) {
            ASSERT_EQ(std::memcmp(drives[qm]->media.data() + r * 4096, q.data(), 4096), 0)
                << "Q of row " << r;
        }
    }
}

struct Case {
    const char* name;
    std::uint16_t mode;
    std::uint32_t n;
    std::uint32_t absent;  // members missing from the start
    // Primary blocks. The rig's members have few queues: four blocks have room for more I/O
    // warps than the run has (six), and some blocks have none or fewer than others.
    int blocks = 1;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class EngineIo : public ::testing::TestWithParam<Case> {
  protected:
    lumra::sim::TempHost host_;
};

TEST_P(EngineIo, RandomWritesLandOnTheMembersAndReadBack) {
    const Case c = GetParam();
    const std::uint32_t k = data_count(c.mode, c.n);
    const Layout l{c.mode, c.n, k, c.mode == kR10 ? c.n * 12ull : k * 24ull};
    EngineRig rig;
    std::vector<Drive*> drives;
    std::vector<EngineRig::MemberSpec> members;
    for (std::uint32_t m = 0; m < c.n; ++m) {
        drives.push_back(&rig.add_drive(m, l.rows() * 8 * (c.mode == kR10 ? 2 : 1) + 64));
        members.push_back({m, std::uint8_t(c.absent >> m & 1u ? 6 : 1)});
    }
    rig.set_group(0, c.mode, l.total, members, c.absent ? 3 : 2);
    rig.upload_queues();
    rig.start(c.blocks);

    std::mt19937 rng(c.mode * 100 + c.n * 7 + c.absent);
    Bytes shadow(l.total * 4096, 0);
    for (int op = 0; op < 36; ++op) {
        const std::uint32_t blocks = 1 + rng() % 24;
        const std::uint64_t slba = rng() % (l.total - blocks + 1);
        Bytes data(blocks * 4096ull);
        if (op % 3 != 2) {
            for (auto& x : data) x = std::uint8_t(rng());
            ASSERT_EQ(rig.io(0, 0x01, slba, blocks, data.data(), 1 + op % 2), 0) << "write " << op;
            std::memcpy(shadow.data() + slba * 4096, data.data(), data.size());
        } else {
            ASSERT_EQ(rig.io(0, 0x02, slba, blocks, data.data(), 1 + op % 2), 0) << "read " << op;
            ASSERT_EQ(std::memcmp(data.data(), shadow.data() + slba * 4096, data.size()), 0)
                << "read " << op;
        }
    }
    Bytes all(l.total * 4096);
    for (std::uint64_t b = 0; b < l.total; b += 32) {
        const std::uint32_t n = std::uint32_t(std::min<std::uint64_t>(32, l.total - b));
        ASSERT_EQ(rig.io(0, 0x02, b, n, all.data() + b * 4096), 0);
    }
    EXPECT_EQ(all, shadow);
    rig.stop();
    check_members(l, drives, c.absent, shadow);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, EngineIo,
    ::testing::Values(Case{"Raid0OfThree", kR0, 3, 0}, Case{"Raid1OfTwo", kR1, 2, 0},
                      Case{"Raid1OfThreeWithoutItsFirst", kR1, 3, 0b001},
                      Case{"Raid10OfFour", kR10, 4, 0},
                      Case{"Raid10OfFourLessOneOfEachPair", kR10, 4, 0b0011},
                      Case{"Raid5OfThree", kR5, 3, 0}, Case{"Raid5OfFourLessOne", kR5, 4, 0b0100},
                      Case{"Raid6OfFive", kR6, 5, 0}, Case{"Raid6OfFiveLessOne", kR6, 5, 0b00010},
                      Case{"Raid6OfFiveLessTwo", kR6, 5, 0b01001},
                      Case{"Raid0OfThreeOnFourBlocks", kR0, 3, 0, 4},
                      Case{"Raid5OfFourLessOneOnFourBlocks", kR5, 4, 0b0010, 4},
                      Case{"Raid6OfFiveOnFourBlocks", kR6, 5, 0, 4}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// A group filled with random data through the kernels, and its shadow copy.
struct FilledGroup {
    Layout l;
    EngineRig rig;
    std::vector<Drive*> drives;
    Bytes shadow;

    FilledGroup(std::uint16_t mode, std::uint32_t n, std::uint64_t rows, std::uint32_t absent = 0)
        : l{mode, n, data_count(mode, n),
            mode == kR1    ? rows
            : mode == kR10 ? n * rows
                           : data_count(mode, n) * rows} {
        std::vector<EngineRig::MemberSpec> members;
        for (std::uint32_t m = 0; m < n; ++m) {
            drives.push_back(&rig.add_drive(m, l.rows() * 8 * (mode == kR10 ? 2 : 1) + 64));
            members.push_back({m, std::uint8_t(absent >> m & 1u ? 6 : 1)});
        }
        rig.set_group(0, mode, l.total, members, absent ? 3 : 2);
        rig.upload_queues();
        rig.start();
        std::mt19937 rng(mode * 31 + n);
        shadow.resize(l.total * 4096);
        for (auto& x : shadow) x = std::uint8_t(rng() | 1);  // never a zero page by chance
        for (std::uint64_t b = 0; b < l.total; b += 32) {
            const std::uint32_t c = std::uint32_t(std::min<std::uint64_t>(32, l.total - b));
            EXPECT_EQ(rig.io(0, 0x01, b, c, shadow.data() + b * 4096), 0);
        }
    }

    void read_all_and_check(std::uint32_t absent = 0) {
        Bytes all(l.total * 4096);
        for (std::uint64_t b = 0; b < l.total; b += 32) {
            const std::uint32_t c = std::uint32_t(std::min<std::uint64_t>(32, l.total - b));
            ASSERT_EQ(rig.io(0, 0x02, b, c, all.data() + b * 4096), 0);
        }
        EXPECT_TRUE(all == shadow);
        rig.stop();
        check_members(l, drives, absent, shadow);
    }

    // The kernels' own consistency check of the whole group, stopping at a first finding,
    // reaches the group's end with nothing to report. Leaves the kernels stopped.
    void expect_check_finds_nothing() {
        rig.stop();
        std::vector<EngineRig::MemberSpec> members;
        for (std::uint32_t m = 0; m < l.n; ++m) members.push_back({m, 1});
        rig.set_group(0, l.mode, l.total, members, 2, 0);
        IPCPage* ipc = rig.ipc();
        ipc->active[0].cc_policy = kCcpStopOnError;
        store(&ipc->rebuilding_dg_id, std::int16_t(-1));
        rig.start();
        ASSERT_TRUE(eventually([&] {
            return load(&ipc->cc_events_pending) != 0 ||
                   (load(&ipc->rebuilding_dg_id) == 0 && load(&ipc->bg_pos) == load(&ipc->bg_end));
        })) << "bg_pos "
            << load(&ipc->bg_pos) << " of " << load(&ipc->bg_end);
        rig.stop();
        EXPECT_EQ(load(&ipc->cc_events_pending), 0) << "the check found rows that disagree";
        std::uint32_t events = 0;
        EXPECT_EQ(cudaMemcpyFromSymbol(&events, cc_event_nr, sizeof events), cudaSuccess);
        EXPECT_EQ(events, 0u);
    }
};

// The scratch pages the prologue gave every I/O warp of the running kernels (or the preset).
std::uint32_t warp_scratch_pages() {
    // Only the field the prologue set: the running kernels write others of the record.
    decltype(lumra::dev::EngineRun::scratch_pages) pages = 0;
    EXPECT_EQ(cudaMemcpyFromSymbol(&pages, g_run, sizeof pages,
                                   offsetof(lumra::dev::EngineRun, scratch_pages)),
              cudaSuccess);
    return pages;
}

// Member write commands of the drives so far.
std::uint64_t write_commands(const std::vector<Drive*>& drives) {
    std::uint64_t n = 0;
    for (const Drive* d : drives) n += d->writes;
    return n;
}

class EngineReads : public ::testing::Test {
  protected:
    lumra::sim::TempHost host_;
};

// A sequential 1 MiB read: every member's part of a step is one run of pages from its first
// data block to its last (the parity pages between read along), so the member commands are
// one per 32 pages of each run, where reads that stop at every parity page take one per
// stretch of data pages between them. A step of reads is not held to the rows the warp's
// scratch pages could compute: the rig's warps have scratch for 21 rows of a RAID5 of five,
// whose 64 rows would otherwise take four steps and so a command per member and step.
TEST_F(EngineReads, ASequentialReadTakesOneMemberCommandPerRun) {
    for (auto [mode, n] : {std::pair{kR5, 3u}, std::pair{kR6, 4u}, std::pair{kR5, 5u},
                           std::pair{kR6, 6u}}) {
        const std::uint32_t k = data_count(mode, n);
        const std::uint64_t rows = 256 / k;  // 1 MiB of group blocks
        FilledGroup f(mode, n, rows);
        if (HasFatalFailure()) return;
        // Only the field the prologue set: the running kernels write others of the record.
        decltype(lumra::dev::EngineRun::scratch_pages) scratch_pages = 0;
        ASSERT_EQ(cudaMemcpyFromSymbol(&scratch_pages, g_run, sizeof scratch_pages,
                                       offsetof(lumra::dev::EngineRun, scratch_pages)),
                  cudaSuccess);
        ASSERT_LT(scratch_pages / (k + 2), std::min<std::uint64_t>(rows, lumra::dev::kMaxBatchRows))
            << "the rig's scratch pages hold every row of a step of mode " << mode << " of " << n;
        const std::uint64_t step_rows = lumra::dev::kMaxBatchRows;
        std::uint64_t expected = 0;  // one command per 32 pages of each member's run in a step
        for (std::uint64_t r0 = 0; r0 < rows; r0 += step_rows) {
            const std::uint64_t r1 = std::min(rows, r0 + step_rows);
            for (std::uint32_t m = 0; m < n; ++m) {
                std::uint64_t first = r1, last = 0;
                for (std::uint64_t r = r0; r < r1; ++r) {
                    const std::uint32_t pm = n - 1 - std::uint32_t(r % n);
                    if (m == pm || (mode == kR6 && m == (pm + 1) % n)) continue;
                    first = std::min(first, r);
                    last = r;
                }
                if (first < r1) expected += (last - first + 1 + 31) / 32;
            }
        }
        std::uint64_t before = 0;
        for (Drive* d : f.drives) before += d->reads;
        Bytes all(f.l.total * 4096);
        ASSERT_EQ(f.rig.io(0, 0x02, 0, std::uint32_t(f.l.total), all.data()), 0);
        EXPECT_TRUE(all == f.shadow) << "mode " << mode;
        std::uint64_t commands = 0;
        for (Drive* d : f.drives) commands += d->reads;
        commands -= before;
        EXPECT_EQ(commands, expected) << "mode " << mode << " of " << n;
        f.read_all_and_check();
    }
}

// Long reads of groups that lost members: the rows that must be recovered take the scratch
// rows of a step, the rows read straight none, and a step ends at a row to recover that finds
// no scratch row left, the next one going on from it. Every block reads back as written, for
// a 1 MiB read from the first block and for one that starts and ends inside rows.
TEST_F(EngineReads, LongReadsOfAGroupThatLostMembersRecoverEveryRow) {
    struct Lost {
        std::uint16_t mode;
        std::uint32_t n, absent;
    };
    for (const Lost c : {Lost{kR5, 3, 0b001}, Lost{kR5, 5, 0b00100}, Lost{kR6, 4, 0b0010},
                         Lost{kR6, 4, 0b1001}}) {
        const std::uint32_t k = data_count(c.mode, c.n);
        FilledGroup f(c.mode, c.n, 256 / k, c.absent);
        if (HasFatalFailure()) return;
        for (auto [slba, blocks] : {std::pair<std::uint64_t, std::uint64_t>{0, f.l.total},
                                    std::pair<std::uint64_t, std::uint64_t>{1, f.l.total - 2}}) {
            Bytes got(blocks * 4096);
            ASSERT_EQ(f.rig.io(0, 0x02, slba, std::uint32_t(blocks), got.data()), 0)
                << "mode " << c.mode << " of " << c.n << " less " << c.absent;
            EXPECT_EQ(std::memcmp(got.data(), f.shadow.data() + slba * 4096, got.size()), 0)
                << "mode " << c.mode << " of " << c.n << " less " << c.absent << " from " << slba;
        }
        f.read_all_and_check(c.absent);
    }
}

class EngineWrites : public ::testing::Test {
  protected:
    lumra::sim::TempHost host_;
};

// Groups whose writes a warp's scratch pages hold few whole scratch rows of: wide ones, and
// warps with fewer pages (0: as many as the rig's pool gives them).
struct ScratchCase {
    const char* name;
    std::uint16_t mode;
    std::uint32_t n;
    std::uint32_t scratch;
    std::uint32_t absent = 0;
};

// A sequential 1 MiB write of whole rows: such a row takes only its P (and Q) pages of scratch,
// so that a step covers as many rows as kMaxBatchRows and the pages allow, and every member's
// part of a step is one run of pages, written by one command per 32 pages of it. Had each row
// a whole scratch row of k + 2 pages, a RAID 6 of 18 would write 10 rows a step on the rig's
// 188 pages and one on 18 pages, each member a command per step.
TEST_F(EngineWrites, ASequentialWriteOfWholeRowsTakesOneMemberCommandPerRun) {
    for (const ScratchCase c : {ScratchCase{"Raid6OfEighteen", kR6, 18, 0},
                                ScratchCase{"Raid6OfEighteenOnFortyPages", kR6, 18, 40},
                                ScratchCase{"Raid6OfEighteenOnEighteenPages", kR6, 18, 18},
                                ScratchCase{"Raid5OfFive", kR5, 5, 0},
                                ScratchCase{"Raid5OfThreeOnFortyPages", kR5, 3, 40}}) {
        SCOPED_TRACE(c.name);
        const std::uint32_t k = data_count(c.mode, c.n);
        const std::uint64_t rows = 256 / k;
        FilledGroup f(c.mode, c.n, rows);
        if (HasFatalFailure()) return;
        if (c.scratch != 0) {
            f.rig.stop();
            f.rig.preset_scratch_pages(c.scratch);
            f.rig.start();
        }
        const std::uint32_t parity = c.mode == kR6 ? 2 : 1;
        const std::uint64_t step_rows =
            std::min<std::uint64_t>(lumra::dev::kMaxBatchRows, warp_scratch_pages() / parity);
        std::uint64_t expected = 0;  // every member: one command per 32 pages of a step
        for (std::uint64_t r0 = 0; r0 < rows; r0 += step_rows)
            expected += c.n * ((std::min(rows, r0 + step_rows) - r0 + 31) / 32);

        Bytes data(f.l.total * 4096);
        std::mt19937 rng(c.n * 13 + c.scratch);
        for (auto& x : data) x = std::uint8_t(rng());
        const std::uint64_t before = write_commands(f.drives);
        ASSERT_EQ(f.rig.io(0, 0x01, 0, std::uint32_t(f.l.total), data.data()), 0);
        EXPECT_EQ(write_commands(f.drives) - before, expected);
        f.shadow = data;
        f.read_all_and_check();
        if (HasFatalFailure()) return;
        f.expect_check_finds_nothing();
    }
}

// Writes that start and end inside rows, whole rows between: the rows the command covers in
// part take a whole scratch row (read-modify-write where it writes few of their blocks,
// reconstruct-write where it writes most, recovery where a member is gone), the whole rows
// their parity pages, all in one step as far as the pages go, the next step going on at the
// first row that finds no room. Data and parity land byte for byte, for writes and Write
// Zeroes, and the kernels' check of the group finds nothing.
TEST_F(EngineWrites, PartialAndWholeRowsOfOneStepAreWrittenRight) {
    for (const ScratchCase c :
         {ScratchCase{"Raid6OfEighteen", kR6, 18, 0},
          ScratchCase{"Raid6OfEighteenOnFortyPages", kR6, 18, 40},
          ScratchCase{"Raid6OfEighteenOnThirtyFourPages", kR6, 18, 34},
          ScratchCase{"Raid6OfEighteenLessOneOnFortyPages", kR6, 18, 40, 1u << 5},
          ScratchCase{"Raid5OfFiveOnTwentyPages", kR5, 5, 20},
          ScratchCase{"Raid5OfFiveLessOneOnTwentyPages", kR5, 5, 20, 1u << 2}}) {
        SCOPED_TRACE(c.name);
        const std::uint32_t k = data_count(c.mode, c.n);
        FilledGroup f(c.mode, c.n, 256 / k, c.absent);
        if (HasFatalFailure()) return;
        if (c.scratch != 0) {
            f.rig.stop();
            f.rig.preset_scratch_pages(c.scratch);
            f.rig.start();
        }
        struct Range {
            std::uint8_t opcode;
            std::uint64_t slba, blocks;
        };
        // One block of the first and the last row (read-modify-write), all but one of both
        // (reconstruct-write), then zeroes from the middle of a row to the middle of another.
        std::mt19937 rng(c.n * 17 + c.scratch + c.absent);
        for (const Range r : {Range{0x01, k - 1, 12ull * k + 2}, Range{0x01, 1, 14ull * k - 2},
                              Range{0x08, k / 2, 9ull * k}}) {
            SCOPED_TRACE(testing::Message() << "opcode " << int(r.opcode) << " from " << r.slba
                                            << ", " << r.blocks << " blocks");
            Bytes data(r.blocks * 4096, 0);
            if (r.opcode == 0x01)
                for (auto& x : data) x = std::uint8_t(rng() | 1);
            ASSERT_EQ(f.rig.io(0, r.opcode, r.slba, std::uint32_t(r.blocks), data.data()), 0);
            std::memcpy(f.shadow.data() + r.slba * 4096, data.data(), data.size());
        }
        f.read_all_and_check(c.absent);
        if (HasFatalFailure()) return;
        if (c.absent == 0) f.expect_check_finds_nothing();
    }
}

// Two writes of one row from two queues, across the point where a 32-bit ticket counter comes
// round: the first holds the row with a member command the drive keeps, the second must wait
// for it (the run counts the wait) instead of passing it. Had they overlapped, the first's
// write would land over the second's with parity or a mirror copy computed from the data
// before the second.
struct LockCase {
    const char* name;
    std::uint16_t mode;
    std::uint32_t n;
    unsigned long long ticket;  // the counter at the start of the run
};

void PrintTo(const LockCase& c, std::ostream* os) { *os << c.name; }

class EngineRowLock : public ::testing::TestWithParam<LockCase> {
  protected:
    lumra::sim::TempHost host_;
};

TEST_P(EngineRowLock, OverlappingWritesOfARowStayInOrderAcrossTheTicketWrap) {
    const LockCase c = GetParam();
    FilledGroup f(c.mode, c.n, 8);
    f.rig.stop();
    f.rig.preset_lock_ticket(c.ticket);
    f.rig.start();
    const bool parity = c.mode == kR5 || c.mode == kR6;
    // The first writes block 0; the second block 1 of the same row (RAID5/6, both by
    // read-modify-write), or block 0 again (RAID1).
    const std::uint64_t second_block = parity ? 1 : 0;
    Drive& held = *f.drives[copies_of(f.l, 0)[0].first];
    const std::uint32_t pm = c.n - 1, qm = 0;  // row 0's P and Q
    const std::uint64_t p_reads = f.drives[pm]->reads, q_reads = f.drives[qm]->reads;
    held.late_run = true;
    held.hold_next = 1;
    Bytes first(4096, 0x11), second(4096, 0x22);
    f.rig.reuse_pages();
    f.rig.post(0, 1, 0x01, 0, 1, first.data());
    ASSERT_TRUE(eventually([&] { return held.held_count == 1; }));
    if (parity) {
        // The first has read the parity it will update.
        ASSERT_TRUE(eventually([&] { return f.drives[pm]->reads > p_reads; }));
        if (c.mode == kR6) {
            ASSERT_TRUE(eventually([&] { return f.drives[qm]->reads > q_reads; }));
        }
    }
    const std::uint32_t waits = EngineRig::lock_waits();
    f.rig.post(0, 2, 0x01, second_block, 1, second.data());
    ASSERT_TRUE(eventually(
        [&] { return f.rig.completion_waiting(0, 2) || EngineRig::lock_waits() > waits; }));
    EXPECT_FALSE(f.rig.completion_waiting(0, 2)) << "the second write passed the held row";
    held.release_held = true;
    EXPECT_EQ(f.rig.reap(0, 1), 0);
    EXPECT_EQ(f.rig.reap(0, 2), 0);
    std::memcpy(f.shadow.data(), first.data(), 4096);
    std::memcpy(f.shadow.data() + second_block * 4096, second.data(), 4096);
    f.read_all_and_check();
}

INSTANTIATE_TEST_SUITE_P(
    Tickets, EngineRowLock,
    ::testing::Values(LockCase{"Raid5PastTwoToThe32", kR5, 4, (1ull << 32) - 2},
                      LockCase{"Raid6PastTwoToThe32", kR6, 5, (1ull << 32) - 2},
                      LockCase{"Raid1PastTwoToThe32", kR1, 2, (1ull << 32) - 2},
                      LockCase{"Raid5PastTwoToThe64", kR5, 4, ~0ull - 1}),
    [](const ::testing::TestParamInfo<LockCase>& i) { return std::string(i.param.name); });

class EngineZeroes : public ::testing::TestWithParam<Case> {
  protected:
    lumra::sim::TempHost host_;
};

// Write Zeroes of parts of rows, whole rows and ranges across both, with member 1 refusing the
// command: the range reads zeros, the parity matches, the others took Write Zeroes.
TEST_P(EngineZeroes, TheRangeReadsZerosWithParityAndARefusingMemberGetsZeroPages) {
    const Case c = GetParam();
    FilledGroup f(c.mode, c.n, 24, c.absent);
    if (HasFatalFailure()) return;
    f.drives[1]->no_write_zeroes = true;
    const std::uint32_t k = f.l.mode == kR10 ? f.l.n : f.l.k;  // blocks of a row
    const std::vector<std::pair<std::uint64_t, std::uint32_t>> ranges = {
        {1, 1}, {k + 1, 3 * k - 2}, {6 * k, 4 * k}, {f.l.total - 2, 2}};
    for (auto [slba, blocks] : ranges) {
        ASSERT_EQ(f.rig.io(0, 0x08, slba, blocks, nullptr), 0) << slba << "+" << blocks;
        std::memset(f.shadow.data() + slba * 4096, 0, blocks * 4096ull);
    }
    for (std::uint32_t m = 0; m < c.n; ++m) {
        if (c.absent >> m & 1u) continue;
        if (m == 1)
            EXPECT_EQ(f.drives[m]->zeroes, 0u) << "member 1 refused every Write Zeroes";
        else
            EXPECT_GT(f.drives[m]->zeroes, 0u) << "member " << m << " took Write Zeroes";
    }
    if (c.mode == kR5 || c.mode == kR6) {
        // Whole rows are zeroed without reading anything: zero data has zero parity.
        const std::uint64_t reads = [&] {
            std::uint64_t r = 0;
            for (Drive* d : f.drives) r += d->reads;
            return r;
        }();
        ASSERT_EQ(f.rig.io(0, 0x08, 12 * k, 2 * k, nullptr), 0);
        std::memset(f.shadow.data() + 12 * k * 4096, 0, 2 * k * 4096ull);
        std::uint64_t after = 0;
        for (Drive* d : f.drives) after += d->reads;
        EXPECT_EQ(after, reads) << "no reads for whole rows";
    }
    f.read_all_and_check(c.absent);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, EngineZeroes,
    ::testing::Values(Case{"Raid0OfThree", kR0, 3, 0}, Case{"Raid1OfTwo", kR1, 2, 0},
                      Case{"Raid10OfFour", kR10, 4, 0}, Case{"Raid5OfFour", kR5, 4, 0},
                      Case{"Raid5OfFourLessOne", kR5, 4, 0b1000}, Case{"Raid6OfFive", kR6, 5, 0},
                      Case{"Raid6OfFiveLessTwo", kR6, 5, 0b10001}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

class EngineDsm : public ::testing::Test {
  protected:
    lumra::sim::TempHost host_;
};

// RAID0 passes deallocation through, each group range split into one range per member that
// holds blocks of it; ranges out of the group fail before anything is deallocated.
TEST_F(EngineDsm, Raid0DeallocatesEveryMembersShareOfTheRanges) {
    FilledGroup f(kR0, 3, 24);
    if (HasFatalFailure()) return;
    EXPECT_EQ(f.rig.dsm(0, {{5, 10}, {40, 1}, {60, 6}, {0, 0}}), 0);
    for (auto [slba, blocks] : {std::pair<int, int>{5, 10}, {40, 1}, {60, 6}})
        std::memset(f.shadow.data() + slba * 4096, 0, blocks * 4096ull);
    std::uint64_t ranges = 0;
    for (Drive* d : f.drives) {
        EXPECT_EQ(d->dsm_cmds, 1u) << "one command per member";
        ranges += d->dsm_ranges;
    }
    EXPECT_EQ(ranges, 3u + 1u + 3u);
    EXPECT_EQ(f.rig.dsm(0, {{2, 2}, {f.l.total - 1, 2}}), 0x0080) << "past the end";
    EXPECT_EQ(f.rig.dsm(0, {{0, 8}}, 0), 0) << "attributes alone are advice";
    for (Drive* d : f.drives) EXPECT_EQ(d->dsm_cmds, 1u) << "neither reached a member";
    f.read_all_and_check();
}

// The redundant modes acknowledge deallocation and keep every block: a member may not read
// deallocated blocks as zeros, and mirrors or parity would disagree.
TEST_F(EngineDsm, RedundantModesAcknowledgeAndKeepTheirBlocks) {
    for (auto [mode, n] :
         {std::pair<std::uint16_t, std::uint32_t>{kR1, 2}, {kR10, 4}, {kR5, 3}, {kR6, 4}}) {
        FilledGroup f(mode, n, 8);
        if (HasFatalFailure()) return;
        EXPECT_EQ(f.rig.dsm(0, {{0, std::uint32_t(f.l.total)}}), 0) << "mode " << mode;
        for (Drive* d : f.drives) EXPECT_EQ(d->dsm_cmds, 0u) << "mode " << mode;
        f.read_all_and_check();
    }
}

class EngineRescue : public ::testing::Test {
  protected:
    lumra::sim::TempHost host_;
};

// RESCUE: a RAID5 row with one member missing and another still rebuilding beyond its position
// has no other source; it is read from the rebuilding member, and no pass runs. Without RESCUE
// the same read fails.
TEST_F(EngineRescue, ARowWithNoOtherSourceIsReadFromTheRebuildingMember) {
    FilledGroup f(kR5, 3, 16);
    if (HasFatalFailure()) return;
    f.rig.stop();
    IPCPage* ipc = f.rig.ipc();
    const std::uint64_t position = 4 * 8;  // member 1 is current for rows 0..3
    for (const std::uint16_t state : {std::uint16_t(3), std::uint16_t(9)}) {
        f.rig.set_group(0, kR5, f.l.total, {{0, 6}, {1, 5}, {2, 1}}, state);
        ipc->rebuild_pos[1] = position;
        store(&ipc->rebuilding_dg_id, std::int16_t(-1));
        const std::uint64_t writes = f.drives[1]->writes;
        f.rig.start();
        Bytes got(f.l.total * 4096);
        const int below = f.rig.io(0, 0x02, 0, 8, got.data());
        const int beyond =
            f.rig.io(0, 0x02, 8, std::uint32_t(f.l.total - 8), got.data() + 8 * 4096);
        EXPECT_EQ(below, 0) << "state " << state << ": rows the rebuild has done";
        if (state == 9) {
            ASSERT_EQ(beyond, 0) << "rescue reads from the rebuilding member";
            EXPECT_TRUE(got == f.shadow);
        } else {
            EXPECT_EQ(beyond, 0x0281) << "no source without rescue";
        }
        f.rig.stop();
        EXPECT_EQ(load(&ipc->rebuilding_dg_id), -1) << "state " << state << ": no pass ran";
        EXPECT_EQ(f.drives[1]->writes, writes) << "state " << state;
    }
}

}  // namespace
}  // namespace lumra::engine_test
