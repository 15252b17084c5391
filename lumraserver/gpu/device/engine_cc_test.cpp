// The consistency check on the kernels: rows a test corrupts on the member media are found
// (each policy), repaired under auto-fix only while their finding can be handed over at once,
// handed over batch by batch through the event list and the events-pending flag without a loss
// or a duplicate, a batch kept across runs until the host has taken it; blocks a member cannot
// read are rewritten from the redundancy and reported once per row; RESYNC rewrites only rows
// that differ.
#include <isa-l/raid.h>

#include <iterator>
#include <set>

#include "engine_fixture.h"
// After the fixture: the runtime's headers come before the kernels' dialect.
#include "cc_pass.h"

namespace lumra::engine_test {
namespace {

constexpr std::uint16_t kRaid1 = 2, kRaid10 = 3, kRaid5 = 4, kRaid6 = 5;

Bytes pattern(std::size_t bytes, std::uint8_t seed) {
    Bytes b(bytes);
    for (std::size_t i = 0; i < bytes; ++i) b[i] = std::uint8_t(seed ^ (i * 29 + i / 4096));
    return b;
}

// What make() writes to the 16 blocks from block b.
Bytes filled(std::uint64_t b) { return pattern(16 * 4096, std::uint8_t(b / 16 + 1)); }

std::uint64_t entry_kind(std::uint64_t e) { return e >> 56; }
std::uint64_t entry_position(std::uint64_t e) { return e & ((1ull << 56) - 1); }

// The host's side of the list, as the consistency-check manager does it through the GPU
// device: read the list while the flag is set and the page names the group, clear the list,
// then the flag.
struct ListTaker {
    std::vector<std::uint64_t> taken;
    std::vector<std::size_t> batches;

    bool take(IPCPage* ipc, std::int16_t dg = 0) {
        if (load(&ipc->rebuilding_dg_id) != dg || load(&ipc->cc_events_pending) == 0) return false;
        std::uint32_t nr = 0;
        EXPECT_EQ(cudaMemcpyFromSymbol(&nr, cc_event_nr, 4), cudaSuccess);
        EXPECT_GT(nr, 0u) << "the flag with an empty list";
        EXPECT_LE(nr, std::uint32_t(kCcEventCapacity));
        std::vector<std::uint64_t> e(nr);
        EXPECT_EQ(cudaMemcpyFromSymbol(e.data(), cc_event_list, nr * 8ull), cudaSuccess);
        taken.insert(taken.end(), e.begin(), e.end());
        batches.push_back(nr);
        std::vector<std::uint64_t> zeros(nr, 0);
        EXPECT_EQ(cudaMemcpyToSymbol(cc_event_list, zeros.data(), nr * 8ull), cudaSuccess);
        const std::uint32_t zero = 0;
        EXPECT_EQ(cudaMemcpyToSymbol(cc_event_nr, &zero, 4), cudaSuccess);
        store(&ipc->cc_events_pending, std::uint16_t(0));
        return true;
    }
};

std::uint32_t device_event_nr() {
    std::uint32_t nr = 0;
    EXPECT_EQ(cudaMemcpyFromSymbol(&nr, cc_event_nr, 4), cudaSuccess);
    return nr;
}

// A group filled through the kernels while whole, with helpers to reach its blocks on the
// member media: RAID1 row r on every member; RAID10 block b = r n + j on member j (first half)
// and member n-1-j (second half); RAID5/6 row r with P on n-1-(r mod n), Q after it.
class EngineCheck : public ::testing::Test {
  protected:
    void make(std::uint16_t mode, std::uint32_t n, std::uint64_t blocks) {
        mode_ = mode;
        n_ = n;
        blocks_ = blocks;
        k_ = mode == kRaid1 ? 1 : mode == kRaid10 ? n : mode == kRaid5 ? n - 1 : n - 2;
        rows_ = blocks / k_;
        EngineRig::Group group = rig_.add_group(mode, n, blocks, 2 * blocks * 8);
        d_ = group.drives;
        members_ = group.members;
        ASSERT_NO_FATAL_FAILURE(rig_.fill(blocks, filled));
        store(&rig_.ipc()->rebuilding_dg_id, std::int16_t(-1));
    }

    std::uint8_t* member_block(std::uint32_t m, std::uint64_t sector_row) {
        return d_[m]->media.data() + sector_row * 4096;
    }
    std::uint32_t p_of(std::uint64_t row) const { return n_ - 1 - std::uint32_t(row % n_); }
    std::uint8_t* p_block(std::uint64_t row) { return member_block(p_of(row), row); }
    std::uint8_t* q_block(std::uint64_t row) { return member_block((p_of(row) + 1) % n_, row); }
    // The second copy of RAID10 block b.
    std::uint8_t* copy_block(std::uint64_t b) {
        const std::uint64_t half_rows = rows_;
        return member_block(n_ - 1 - std::uint32_t(b % n_), half_rows + b / n_);
    }
    // Every 97th byte from `from` changed: blocks spoiled from different bytes share none.
    static void spoil(std::uint8_t* block, std::uint8_t x = 0x5A, int from = 0) {
        for (int i = from; i < 4096; i += 97) block[i] ^= x;
    }

    // Starts a check of the whole group with the slot's policy byte.
    void start_check(std::uint8_t policy, std::uint64_t position = 0, std::uint8_t speed = 1) {
        rig_.set_group(0, mode_, blocks_, members_, 2, position);
        rig_.ipc()->active[0].cc_policy = policy;
        rig_.ipc()->active[0].rebuild_speed = speed;
        store(&rig_.ipc()->rebuilding_dg_id, std::int16_t(-1));
        rig_.start();
    }

    bool check_done() {
        return load(&rig_.ipc()->rebuilding_dg_id) == 0 &&
               load(&rig_.ipc()->bg_pos) == load(&rig_.ipc()->bg_end);
    }

    // Takes batches until the pass is at its end, or until `until` holds.
    template <class Until>
    void run_host(ListTaker& host, Until until) {
        ASSERT_TRUE(eventually([&] {
            host.take(rig_.ipc());
            if (check_done()) {
                EXPECT_EQ(load(&rig_.ipc()->cc_events_pending), 0)
                    << "the end shown with a batch not taken";
                return true;
            }
            return until();
        })) << "bg_pos "
            << load(&rig_.ipc()->bg_pos) << " of " << load(&rig_.ipc()->bg_end);
    }

    // Every row's redundancy agrees with its data (ISA-L for the parity).
    void expect_consistent() {
        if (mode_ == kRaid1) {
            for (std::uint32_t m = 1; m < n_; ++m)
                EXPECT_TRUE(std::equal(d_[0]->media.begin(), d_[0]->media.begin() + blocks_ * 4096,
                                       d_[m]->media.begin()))
                    << "member " << m;
        } else if (mode_ == kRaid10) {
            for (std::uint64_t b = 0; b < blocks_; ++b)
                ASSERT_EQ(
                    std::memcmp(member_block(std::uint32_t(b % n_), b / n_), copy_block(b), 4096),
                    0)
                    << "block " << b;
        } else {
            for (std::uint64_t row = 0; row < rows_; ++row) {
                const std::uint32_t p = p_of(row);
                std::vector<void*> v;
                for (std::uint32_t j = 0; j < k_; ++j)
                    v.push_back(member_block((p + (mode_ == kRaid5 ? 1 : 2) + j) % n_, row));
                v.push_back(member_block(p, row));
                if (mode_ == kRaid6) v.push_back(member_block((p + 1) % n_, row));
                const int bad = mode_ == kRaid5 ? xor_check(int(v.size()), 4096, v.data())
                                                : pq_check_base(int(v.size()), 4096, v.data());
                ASSERT_EQ(bad, 0) << "row " << row;
            }
        }
    }

    // The group reads back what make() wrote.
    void expect_data() {
        rig_.set_group(0, mode_, blocks_, members_);
        rig_.start();
        Bytes back(16 * 4096);
        for (std::uint64_t b = 0; b < blocks_; b += 16) {
            ASSERT_EQ(rig_.io(0, 0x02, b, 16, back.data()), 0);
            ASSERT_EQ(back, filled(b)) << "blocks from " << b;
        }
        rig_.stop();
    }

    lumra::sim::TempHost host_;
    EngineRig rig_;
    std::vector<Drive*> d_;
    std::vector<EngineRig::MemberSpec> members_;
    std::uint16_t mode_ = 0;
    std::uint32_t n_ = 0, k_ = 0;
    std::uint64_t blocks_ = 0, rows_ = 0;
};

struct CorruptCase {
    const char* name;
    std::uint16_t mode;
    std::uint32_t n;
};

class EngineCheckModes : public EngineCheck, public ::testing::WithParamInterface<CorruptCase> {
  protected:
    // Spoils the redundancy of two places, 20 rows apart; returns their positions in the
    // entries' unit (group block for mirrors, row for parity groups), ascending.
    std::vector<std::uint64_t> corrupt() {
        if (mode_ == kRaid1) {
            spoil(member_block(1, 13));
            spoil(member_block(n_ - 1, 33));
            return {13, 33};
        }
        if (mode_ == kRaid10) {
            const std::uint64_t a = 13 * n_ + 1, b = 33 * n_ + n_ - 1;
            spoil(copy_block(a));
            spoil(copy_block(b));
            return {a, b};
        }
        spoil(p_block(13));
        if (mode_ == kRaid6)
            spoil(q_block(33));
        else
            spoil(p_block(33));
        return {13, 33};
    }
};

// Stop-on-error (and any policy byte other than auto-fix) reports the first finding and ends
// the pass there; auto-fix repairs both places, reports them as repaired, and the group reads
// back what was written.
TEST_P(EngineCheckModes, FindsTheCorruptedRowsUnderEachPolicy) {
    const CorruptCase& c = GetParam();
    make(c.mode, c.n, 16 * 30);
    const std::vector<std::uint64_t> spoiled = corrupt();
    const std::vector<Bytes> before = [&] {
        std::vector<Bytes> m;
        for (Drive* d : d_) m.push_back(d->media);
        return m;
    }();

    for (const std::uint8_t policy : {std::uint8_t(1), std::uint8_t(7)}) {
        SCOPED_TRACE(testing::Message() << "policy " << int(policy));
        ListTaker host;
        start_check(policy);
        run_host(host, [&] { return !host.taken.empty(); });
        // The pass ends with its finding: it never reaches the end nor reports more.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(host.take(rig_.ipc()));
        EXPECT_LT(load(&rig_.ipc()->bg_pos), load(&rig_.ipc()->bg_end));
        EXPECT_LE(load(&rig_.ipc()->bg_pos), (spoiled[0] / (c.mode == kRaid10 ? c.n : 1)) * 8);
        rig_.stop();
        ASSERT_EQ(host.taken.size(), 1u);
        EXPECT_EQ(entry_kind(host.taken[0]), kCceFoundInconsistent);
        EXPECT_EQ(entry_position(host.taken[0]), spoiled[0]);
        for (std::size_t m = 0; m < d_.size(); ++m)
            EXPECT_EQ(d_[m]->media, before[m]) << "member " << m << " written under stop";
    }

    ListTaker host;
    start_check(kCcpAutoFix);
    run_host(host, [] { return false; });
    rig_.stop();
    ASSERT_EQ(host.taken.size(), spoiled.size());
    for (std::size_t i = 0; i < spoiled.size(); ++i) {
        EXPECT_EQ(entry_kind(host.taken[i]), kCceRepaired);
        EXPECT_EQ(entry_position(host.taken[i]), spoiled[i]);
    }
    expect_consistent();
    expect_data();

    // A second check of the repaired group finds nothing and reaches the end.
    ListTaker again;
    start_check(kCcpStopOnError, 0, 16);
    run_host(again, [] { return false; });
    rig_.stop();
    EXPECT_TRUE(again.taken.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Modes, EngineCheckModes,
    ::testing::Values(CorruptCase{"raid1", kRaid1, 3}, CorruptCase{"raid10", kRaid10, 4},
                      CorruptCase{"raid5", kRaid5, 4}, CorruptCase{"raid6", kRaid6, 5}),
    [](const ::testing::TestParamInfo<CorruptCase>& i) { return std::string(i.param.name); });

// A RAID6 group with a member out is checked with the parity that remains: the missing data
// block comes from P, and a spoiled Q is found.
TEST_F(EngineCheck, APartiallyDegradedRaid6ComparesTheParityThatRemains) {
    make(kRaid6, 5, 16 * 30);
    const std::uint64_t row = 21;
    spoil(q_block(row));
    // The member out holds a data block of the row (not its P or Q).
    const std::uint32_t out = (p_of(row) + 2) % n_;
    members_[out].state = 6;
    ListTaker host;
    rig_.set_group(0, mode_, blocks_, members_, 4, 0);
    rig_.ipc()->active[0].cc_policy = kCcpAutoFix;
    store(&rig_.ipc()->rebuilding_dg_id, std::int16_t(-1));
    rig_.start();
    run_host(host, [] { return false; });
    rig_.stop();
    ASSERT_EQ(host.taken.size(), 1u);
    EXPECT_EQ(host.taken[0], std::uint64_t(kCceRepaired) << 56 | row);
    members_[out].state = 1;
    expect_consistent();
}

// RAID6 under auto-fix, rows whose P and Q both disagree with their data: the syndromes name
// a single damaged data block, which is rewritten from the rest of its row and reported as
// repaired, so that the group reads back what was written (a damaged P or Q alone is
// rewritten too). A row with two damaged blocks names none: its P and Q are rewritten from the
// data as it stands, reported as force-resynced.
struct LocateCase {
    const char* name;
    std::uint32_t n;
};

class EngineCheckLocate : public EngineCheck, public ::testing::WithParamInterface<LocateCase> {
  protected:
    // Block b of row `row`: data block b for b < k, then P, then Q.
    std::uint8_t* row_block(std::uint64_t row, std::uint32_t b) {
        if (b == k_) return p_block(row);
        if (b == k_ + 1) return q_block(row);
        return member_block((p_of(row) + 2 + b) % n_, row);
    }
    // Runs an auto-fix check to its end; the entries it handed over.
    std::vector<std::uint64_t> fix_all() {
        ListTaker host;
        start_check(kCcpAutoFix);
        run_host(host, [] { return false; });
        rig_.stop();
        return host.taken;
    }
};

TEST_P(EngineCheckLocate, ASingleDamagedBlockIsLocatedAndRewrittenFromTheRestOfItsRow) {
    make(kRaid6, GetParam().n, 16 * 30);
    // Block b (data, then P, then Q) damaged on row 3 + 7b.
    std::vector<std::uint64_t> expected;
    for (std::uint32_t b = 0; b < k_ + 2; ++b) {
        const std::uint64_t row = 3 + 7 * b;
        spoil(row_block(row, b), std::uint8_t(0x21 + b));
        expected.push_back(std::uint64_t(kCceRepaired) << 56 | row);
    }
    EXPECT_EQ(fix_all(), expected);
    expect_consistent();
    ASSERT_NO_FATAL_FAILURE(expect_data());

    ListTaker again;
    start_check(kCcpStopOnError, 0, 16);
    run_host(again, [] { return false; });
    rig_.stop();
    EXPECT_TRUE(again.taken.empty());
}

TEST_P(EngineCheckLocate, TwoDamagedBlocksOfARowGetTheParityRewrittenFromTheData) {
    make(kRaid6, GetParam().n, 16 * 30);
    const std::uint32_t last = k_ - 1, p = k_, q = k_ + 1;
    struct Pair {
        std::uint32_t a, b;
    };
    const Pair pairs[] = {{0, last}, {0, p}, {last, q}, {p, q}};
    std::vector<std::uint64_t> expected;
    std::vector<std::pair<std::uint8_t*, Bytes>> damaged_data;
    for (std::size_t i = 0; i < std::size(pairs); ++i) {
        const std::uint64_t row = 5 + 9 * i;
        for (const std::uint32_t b : {pairs[i].a, pairs[i].b}) {
            spoil(row_block(row, b), std::uint8_t(0x33 + b), int(b));
            if (b < k_)
                damaged_data.emplace_back(row_block(row, b),
                                          Bytes(row_block(row, b), row_block(row, b) + 4096));
        }
        expected.push_back(std::uint64_t(kCceForceResynced) << 56 | row);
    }
    EXPECT_EQ(fix_all(), expected);
    expect_consistent();
    for (const auto& [block, bytes] : damaged_data)
        EXPECT_EQ(Bytes(block, block + 4096), bytes) << "a data block rewritten on a guess";
}

INSTANTIATE_TEST_SUITE_P(Widths, EngineCheckLocate,
                         ::testing::Values(LocateCase{"raid6_of_4", 4},
                                           LocateCase{"raid6_of_6", 6}),
                         [](const ::testing::TestParamInfo<LocateCase>& i) {
                             return std::string(i.param.name);
                         });

// Many findings in many batches while the host is slow: the pass waits for each batch to be
// taken (nothing is appended while the flag is set), every finding arrives once and in order,
// and the end is shown only after the last batch was taken.
TEST_F(EngineCheck, EveryFindingIsHandedOverOnceWhileTheHostIsSlow) {
    make(kRaid1, 2, 256);
    std::vector<std::uint64_t> spoiled;
    for (std::uint64_t row = 0; row < 256; row += 3) {
        spoil(member_block(1, row));
        spoiled.push_back(row);
    }
    ListTaker host;
    start_check(kCcpAutoFix);
    ASSERT_TRUE(eventually([&] {
        if (load(&rig_.ipc()->cc_events_pending) != 0) {
            // While the flag is set the list does not move.
            const std::uint32_t nr = device_event_nr();
            const std::uint64_t pos = load(&rig_.ipc()->bg_pos);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            EXPECT_EQ(device_event_nr(), nr);
            EXPECT_LT(pos, load(&rig_.ipc()->bg_end));
            host.take(rig_.ipc());
        }
        if (check_done()) {
            EXPECT_EQ(load(&rig_.ipc()->cc_events_pending), 0);
            return true;
        }
        return false;
    }));
    rig_.stop();
    EXPECT_GT(host.batches.size(), 10u) << "chunks of 8 rows";
    ASSERT_EQ(host.taken.size(), spoiled.size());
    for (std::size_t i = 0; i < spoiled.size(); ++i)
        EXPECT_EQ(host.taken[i], std::uint64_t(kCceRepaired) << 56 | spoiled[i]) << i;
    expect_consistent();
}

// A run that stops while the host has not taken the last batch: the next chunk's rows are not
// repaired meanwhile (a repair whose finding could not be handed over would be lost with a stop);
// relaunched with the same check the batch and the findings found since arrive (once each);
// relaunched without the check (it was stopped) the batch stays for the host, named for its
// group, while the page names none.
TEST_F(EngineCheck, ABatchTheHostHasNotTakenHoldsBackTheNextRepairsAndOutlastsTheRun) {
    make(kRaid5, 4, 16 * 30);
    const std::vector<std::uint64_t> spoiled = {2, 5, 12, 14, 40};
    for (std::uint64_t row : spoiled) spoil(p_block(row));
    const Bytes p12(p_block(12), p_block(12) + 4096);

    start_check(kCcpAutoFix);
    // The first chunk's batch is listed; the second chunk's repairs wait for the host.
    ASSERT_TRUE(eventually([&] {
        return load(&rig_.ipc()->cc_events_pending) != 0 && EngineRig::cc_deferrals() != 0;
    }));
    EXPECT_EQ(load(&rig_.ipc()->bg_pos), 64u) << "the pass waits with its next chunk";
    EXPECT_EQ(device_event_nr(), 2u);
    EXPECT_EQ(load(&rig_.ipc()->cc_list_dg_id), 0);
    EXPECT_EQ(Bytes(p_block(12), p_block(12) + 4096), p12) << "repaired before it could be told";
    rig_.stop();

    // The same check again, from the position the host copied.
    ListTaker host;
    store(&rig_.ipc()->rebuilding_dg_id, std::int16_t(-1));
    EXPECT_EQ(load(&rig_.ipc()->cc_events_pending), 1);
    start_check(kCcpAutoFix, 64);
    run_host(host, [] { return false; });
    rig_.stop();
    ASSERT_EQ(host.taken.size(), spoiled.size());
    for (std::size_t i = 0; i < spoiled.size(); ++i)
        EXPECT_EQ(host.taken[i], std::uint64_t(kCceRepaired) << 56 | spoiled[i]) << i;
    expect_consistent();

    // A check that is stopped with its batch untaken: the next run without it keeps the list.
    spoil(p_block(3));
    start_check(kCcpStopOnError);
    ASSERT_TRUE(eventually([&] { return load(&rig_.ipc()->cc_events_pending) != 0; }));
    rig_.stop();
    EXPECT_EQ(device_event_nr(), 1u);
    store(&rig_.ipc()->rebuilding_dg_id, std::int16_t(-1));
    rig_.set_group(0, mode_, blocks_, members_);  // no check
    rig_.start();
    rig_.stop();  // the prologue has run: start() waits for it
    EXPECT_EQ(load(&rig_.ipc()->cc_events_pending), 1);
    EXPECT_EQ(device_event_nr(), 1u);
    EXPECT_EQ(load(&rig_.ipc()->cc_list_dg_id), 0);
    EXPECT_EQ(load(&rig_.ipc()->rebuilding_dg_id), -1);
    store(&rig_.ipc()->rebuilding_dg_id, std::int16_t(0));  // as the host takes a batch
    ASSERT_TRUE(host.take(rig_.ipc()));
    EXPECT_EQ(host.taken.back(), std::uint64_t(kCceFoundInconsistent) << 56 | 3u);
}

// Foreground writes go on during the check; the row locks keep the check from reading a row
// halfway through a write, so a clean group stays without findings.
TEST_F(EngineCheck, WritesDuringACheckAreNotFindings) {
    make(kRaid6, 5, 16 * 30);
    ListTaker host;
    start_check(kCcpStopOnError);
    std::set<std::uint64_t> written;
    for (std::uint64_t b = 0; b < blocks_ && !check_done(); b += 7) {
        Bytes data = pattern(3 * 4096, std::uint8_t(b));
        ASSERT_EQ(rig_.io(0, 0x01, b, 3, data.data()), 0);
        host.take(rig_.ipc());
    }
    run_host(host, [] { return false; });
    rig_.stop();
    EXPECT_TRUE(host.taken.empty());
    expect_consistent();
}

// Member blocks that answer reads with a media error. The check reads 128 KiB member commands
// (speed 16: chunks of 128 rows); the failed command's blocks are read again one by one, so
// only the unreadable block's row is served from the other members, written back and reported
// as force-resynced, under stop-on-error too (a read error is no inconsistency).
struct UnreadableCase {
    const char* name;
    std::uint16_t mode;
    std::uint32_t n;
    enum Where { kMember0, kPrimary, kCopy, kData, kParity } where;
};

class EngineCheckUnreadable : public EngineCheck,
                              public ::testing::WithParamInterface<UnreadableCase> {
  protected:
    // The member, its 4 KiB block and the entry's position of the case's block in row `row`.
    struct Place {
        std::uint32_t member;
        std::uint64_t block, position;
    };
    Place place(UnreadableCase::Where where, std::uint64_t row) const {
        switch (where) {
            case UnreadableCase::kMember0:
                return {0, row, row};
            case UnreadableCase::kPrimary:
                return {2, row, row * n_ + 2};
            case UnreadableCase::kCopy:
                return {n_ - 1 - 1, rows_ + row, row * n_ + 1};
            case UnreadableCase::kData:
                return {(p_of(row) + (mode_ == kRaid5 ? 1 : 2)) % n_, row, row};
            case UnreadableCase::kParity:
                return {p_of(row), row, row};
        }
        return {};
    }
    void make_unreadable(const Place& at) {
        spoil(member_block(at.member, at.block));
        d_[at.member]->make_unreadable(at.block);
    }
};

TEST_P(EngineCheckUnreadable, AnUnreadableBlockIsRewrittenFromTheRedundancyAndReportedOnce) {
    const UnreadableCase& c = GetParam();
    make(c.mode, c.n, 16 * 30);
    const Place at = place(c.where, 45);
    make_unreadable(at);

    ListTaker host;
    start_check(kCcpStopOnError, 0, 16);
    run_host(host, [] { return false; });
    rig_.stop();
    EXPECT_TRUE(check_done()) << "the check goes on past a block it could rewrite";
    ASSERT_EQ(host.taken.size(), 1u);
    EXPECT_EQ(host.taken[0], std::uint64_t(kCceForceResynced) << 56 | at.position);
    EXPECT_GE(d_[at.member]->bad_reads, 1u);
    EXPECT_EQ(d_[at.member]->unreadable_count(), 0u) << "the block was written";
    expect_consistent();
    expect_data();

    ListTaker again;
    start_check(kCcpStopOnError, 0, 16);
    run_host(again, [] { return false; });
    rig_.stop();
    EXPECT_TRUE(again.taken.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Modes, EngineCheckUnreadable,
    ::testing::Values(UnreadableCase{"raid1_source", kRaid1, 3, UnreadableCase::kMember0},
                      UnreadableCase{"raid10_primary", kRaid10, 4, UnreadableCase::kPrimary},
                      UnreadableCase{"raid10_copy", kRaid10, 4, UnreadableCase::kCopy},
                      UnreadableCase{"raid5_data", kRaid5, 4, UnreadableCase::kData},
                      UnreadableCase{"raid5_parity", kRaid5, 4, UnreadableCase::kParity},
                      UnreadableCase{"raid6_data", kRaid6, 5, UnreadableCase::kData},
                      UnreadableCase{"raid6_p", kRaid6, 5, UnreadableCase::kParity}),
    [](const ::testing::TestParamInfo<UnreadableCase>& i) { return std::string(i.param.name); });

// Three unreadable blocks in a row on one member and a spoiled parity in the same chunk: one
// entry for each row the range covers, then the repair, in row order.
TEST_F(EngineCheckUnreadable, AnUnreadableRangeCostsOneEntryPerRow) {
    make(kRaid5, 4, 16 * 30);
    for (std::uint64_t row = 40; row < 43; ++row) {
        spoil(member_block(1, row));
        d_[1]->make_unreadable(row);
    }
    spoil(p_block(50));
    ListTaker host;
    start_check(kCcpAutoFix, 0, 16);
    run_host(host, [] { return false; });
    rig_.stop();
    const std::uint64_t resynced = std::uint64_t(kCceForceResynced) << 56;
    EXPECT_EQ(host.taken, (std::vector<std::uint64_t>{resynced | 40, resynced | 41, resynced | 42,
                                                      std::uint64_t(kCceRepaired) << 56 | 50}));
    EXPECT_EQ(d_[1]->unreadable_count(), 0u);
    expect_consistent();
    expect_data();
}

// A row that has lost more blocks than its redundancy covers: an unfixable finding that ends
// the check, after the rewrite of an earlier row that could be served; the lost blocks are not
// written.
TEST_F(EngineCheckUnreadable, ARowBeyondItsRedundancyEndsTheCheck) {
    make(kRaid5, 4, 16 * 30);
    const Place early = place(UnreadableCase::kData, 31);  // on member 1
    make_unreadable(early);
    const Place data = place(UnreadableCase::kData, 45),
                parity = place(UnreadableCase::kParity, 45);
    d_[data.member]->make_unreadable(data.block);
    d_[parity.member]->make_unreadable(parity.block);
    const Bytes data_before(member_block(data.member, 45), member_block(data.member, 46));
    ListTaker host;
    start_check(kCcpAutoFix, 0, 16);
    run_host(host, [&] { return host.taken.size() >= 2; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(host.take(rig_.ipc()));
    EXPECT_LT(load(&rig_.ipc()->bg_pos), load(&rig_.ipc()->bg_end));
    rig_.stop();
    EXPECT_EQ(host.taken,
              (std::vector<std::uint64_t>{std::uint64_t(kCceForceResynced) << 56 | 31,
                                          std::uint64_t(kCceFoundInconsistent) << 56 | 45}));
    EXPECT_EQ(d_[early.member]->unreadable_count(), 0u);
    EXPECT_EQ(d_[data.member]->unreadable_count(), 1u);
    EXPECT_EQ(d_[parity.member]->unreadable_count(), 1u);
    EXPECT_EQ(Bytes(member_block(data.member, 45), member_block(data.member, 46)), data_before);
}

// RESYNC compares before it writes: a group whose rows mostly agree gets only the rows that
// differ written.
TEST_F(EngineCheck, ResyncWritesOnlyTheRowsThatDiffer) {
    make(kRaid5, 4, 16 * 30);
    spoil(p_block(7));
    spoil(p_block(90));
    std::uint64_t writes_before = 0;
    for (Drive* d : d_) writes_before += d->writes;
    rig_.set_group(0, mode_, blocks_, members_, 8, 0);
    store(&rig_.ipc()->rebuilding_dg_id, std::int16_t(-1));
    rig_.start();
    ASSERT_TRUE(eventually([&] { return check_done(); }));
    rig_.stop();
    std::uint64_t writes = 0;
    for (Drive* d : d_) writes += d->writes;
    EXPECT_EQ(writes - writes_before, 2u);
    expect_consistent();
}

}  // namespace
}  // namespace lumra::engine_test
