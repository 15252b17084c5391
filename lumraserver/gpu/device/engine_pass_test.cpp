// The background pass on the kernels: a replaced member is rebuilt byte for byte from the
// others while foreground writes go on, the pass publishes its group only after its range,
// and a stop in the middle resumes at the published position; a pass whose members never keep
// it waiting still yields after every chunk.
#include <isa-l/raid.h>

#include <chrono>
#include <string>
#include <thread>

#include "engine_fixture.h"

namespace lumra::engine_test {
namespace {

Bytes pattern(std::size_t bytes, std::uint8_t seed) {
    Bytes b(bytes);
    for (std::size_t i = 0; i < bytes; ++i) b[i] = std::uint8_t(seed ^ (i * 31 + i / 4096));
    return b;
}

// What the fill writes to the 16 blocks from block b.
Bytes filled(std::uint64_t b) { return pattern(16 * 4096, std::uint8_t(b / 16 + 1)); }

constexpr std::uint16_t kRecovery = 5;

struct RebuildCase {
    const char* name;
    std::uint16_t mode;
    std::uint32_t n;
    std::vector<std::uint32_t> replaced;
    std::uint8_t speed = 1;  // 1: small chunks, writes land in the middle; above: pipelined
};

class EnginePass : public ::testing::TestWithParam<RebuildCase> {
  protected:
    bool pass_done() {
        return load(&rig_.ipc()->rebuilding_dg_id) == 0 &&
               load(&rig_.ipc()->bg_pos) == load(&rig_.ipc()->bg_end);
    }

    lumra::sim::TempHost host_;
    EngineRig rig_;
};

TEST_P(EnginePass, AReplacedMemberIsRebuiltWhileWritesGoOn) {
    const RebuildCase& c = GetParam();
    const std::uint64_t blocks = 16 * 30;  // whole rows of every case
    const EngineRig::Group group = rig_.add_group(c.mode, c.n, blocks, 2 * blocks * 8);
    const std::vector<Drive*>& d = group.drives;
    const std::vector<EngineRig::MemberSpec>& online = group.members;
    std::vector<EngineRig::MemberSpec> rebuilding = online;
    for (std::uint32_t m : c.replaced) rebuilding[m].state = 5;
    ASSERT_NO_FATAL_FAILURE(rig_.fill(blocks, filled));
    // Replace the members: blank drives in REBUILD from position 0, foreground writes on.
    std::vector<Bytes> lost;
    for (std::uint32_t m : c.replaced) {
        lost.push_back(d[m]->media);
        std::fill(d[m]->media.begin(), d[m]->media.end(), std::uint8_t(0xA5));
    }
    rig_.set_group(0, c.mode, blocks, rebuilding, kRecovery);
    rig_.ipc()->active[0].rebuild_speed = c.speed;
    for (std::uint32_t m : c.replaced) rig_.ipc()->rebuild_pos[m] = 0;
    store(&rig_.ipc()->rebuilding_dg_id, std::int16_t(-1));
    rig_.start();
    Bytes late = pattern(4 * 4096, 0x77);
    const std::uint64_t late_block = blocks - 8;
    ASSERT_EQ(rig_.io(0, 0x01, late_block, 4, late.data()), 0);
    ASSERT_TRUE(eventually([&] { return pass_done(); }))
        << "bg_pos " << rig_.ipc()->bg_pos << " of " << rig_.ipc()->bg_end << ", group "
        << rig_.ipc()->rebuilding_dg_id;
    rig_.stop();
    EXPECT_EQ(rig_.ipc()->rebuild_member_nr, c.replaced.size());
    for (std::size_t i = 0; i < c.replaced.size(); ++i)
        EXPECT_EQ(rig_.ipc()->rebuild_members[i], c.replaced[i]);

    // The group, read with the rebuilt members only where the others are gone, holds what was
    // written, and the rebuilt members hold what the lost ones held outside the late write.
    rig_.set_group(0, c.mode, blocks, online);
    rig_.start();
    Bytes back(16 * 4096);
    for (std::uint64_t b = 0; b < blocks; b += 16) {
        ASSERT_EQ(rig_.io(0, 0x02, b, 16, back.data()), 0);
        Bytes want = filled(b);
        if (b <= late_block && late_block < b + 16)
            std::memcpy(want.data() + (late_block - b) * 4096, late.data(), late.size());
        ASSERT_EQ(back, want) << "blocks from " << b;
    }
    rig_.stop();
    if (c.mode == 4 || c.mode == 5) {
        // Every row's parity adds up (P checked with ISA-L over the data and P).
        const std::uint32_t k = c.n - (c.mode == 4 ? 1 : 2);
        for (std::uint64_t row = 0; row < blocks / k; ++row) {
            std::vector<void*> v;
            const std::uint32_t p = c.n - 1 - std::uint32_t(row % c.n);
            const std::uint32_t first = c.mode == 4 ? 1 : 2;
            for (std::uint32_t j = 0; j < k; ++j)
                v.push_back(d[(p + first + j) % c.n]->media.data() + row * 4096);
            v.push_back(d[p]->media.data() + row * 4096);
            ASSERT_EQ(xor_check(int(v.size()), 4096, v.data()), 0) << "row " << row;
        }
    }
    const std::uint64_t member_bytes = c.mode == 2 ? blocks * 4096
                                       : c.mode == 3
                                           ? blocks * 2 / c.n * 4096
                                           : blocks / (c.n - (c.mode == 4 ? 1 : 2)) * 4096;
    for (std::size_t i = 0; i < c.replaced.size(); ++i) {
        const Bytes& now = d[c.replaced[i]]->media;
        std::size_t differ = 0;
        for (std::size_t b = 0; b < member_bytes; ++b) differ += now[b] != lost[i][b];
        EXPECT_LE(differ, late.size()) << "member " << c.replaced[i] << " beyond the late write";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, EnginePass,
    ::testing::Values(RebuildCase{"raid1", 2, 2, {1}}, RebuildCase{"raid10", 3, 4, {1}},
                      RebuildCase{"raid5", 4, 4, {2}}, RebuildCase{"raid6_two", 5, 5, {0, 3}},
                      RebuildCase{"raid1_fast", 2, 3, {2}, 16},
                      RebuildCase{"raid10_fast", 3, 4, {2}, 32},
                      RebuildCase{"raid5_fast", 4, 4, {1}, 4},
                      RebuildCase{"raid6_two_fast", 5, 6, {1, 4}, 32}),
    [](const ::testing::TestParamInfo<RebuildCase>& i) { return std::string(i.param.name); });

struct SyncCase {
    const char* name;
    std::uint16_t mode;
    std::uint32_t n;
    std::uint16_t state;  // 7 INIT, 8 RESYNC; 0: zero initialisation
};

class EngineSyncPass : public ::testing::TestWithParam<SyncCase> {
  protected:
    lumra::sim::TempHost host_;
    EngineRig rig_;
};

// Members that disagree everywhere: after the pass every row's redundancy matches its data
// (parity checked with ISA-L, copies compared), a write made during the pass reads back, and
// zero initialisation leaves every member zero.
TEST_P(EngineSyncPass, LeavesEveryRowConsistent) {
    const SyncCase& c = GetParam();
    const std::uint64_t blocks = 16 * 30;
    const EngineRig::Group group = rig_.add_group(c.mode, c.n, blocks, 2 * blocks * 8);
    const std::vector<Drive*>& d = group.drives;
    for (std::uint32_t m = 0; m < c.n; ++m)
        for (std::size_t i = 0; i < d[m]->media.size(); ++i)
            d[m]->media[i] = std::uint8_t(i * (m + 3) + m);
    rig_.set_group(0, c.mode, blocks, group.members, c.state == 0 ? 7 : c.state, 0);
    if (c.state == 0) {
        rig_.ipc()->active[0].zero_init = 1;
        d[0]->no_write_zeroes = true;  // the others take Write Zeroes
    }
    rig_.ipc()->active[0].rebuild_speed = 1;
    store(&rig_.ipc()->rebuilding_dg_id, std::int16_t(-1));
    // A mirror's INIT copies from the first copy and never writes it back (RAID10: the first
    // halves; RAID1: member 0).
    const std::uint64_t half_sectors = blocks / c.n * 8;
    if (c.state == 7 && c.mode == 3)
        for (Drive* m : d) m->watch_below = half_sectors;
    if (c.state == 7 && c.mode == 2) d[0]->watch_below = ~0ull;
    rig_.upload_queues();
    rig_.start();
    Bytes early = pattern(2 * 4096, 0x3C);
    if (c.state != 0) {
        ASSERT_EQ(rig_.io(0, 0x01, blocks - 4, 2, early.data()), 0);
    }
    ASSERT_TRUE(eventually([&] {
        return load(&rig_.ipc()->rebuilding_dg_id) == 0 &&
               load(&rig_.ipc()->bg_pos) == load(&rig_.ipc()->bg_end);
    }));
    EXPECT_EQ(rig_.ipc()->rebuild_member_nr, 0u);
    std::uint64_t source_writes = 0;
    for (Drive* m : d) source_writes += m->writes_below;
    EXPECT_LE(source_writes, 2u) << "the source copy written back (beyond the early write)";
    if (c.state != 0) {
        Bytes back(2 * 4096);
        ASSERT_EQ(rig_.io(0, 0x02, blocks - 4, 2, back.data()), 0);
        EXPECT_EQ(back, early);
    }
    rig_.stop();
    const std::uint32_t k = c.mode == 4 ? c.n - 1 : c.mode == 5 ? c.n - 2 : c.n;
    if (c.state == 0) {
        const std::uint64_t member_bytes = c.mode == 2   ? blocks * 4096
                                           : c.mode == 3 ? blocks * 2 / c.n * 4096
                                                         : blocks / k * 4096;
        for (std::uint32_t m = 0; m < c.n; ++m)
            EXPECT_TRUE(std::all_of(d[m]->media.begin(), d[m]->media.begin() + member_bytes,
                                    [](std::uint8_t b) { return b == 0; }))
                << "member " << m;
        EXPECT_EQ(d[0]->zeroes, 0u);
        EXPECT_GT(d[0]->writes, 0u) << "zero pages where Write Zeroes is refused";
        for (std::uint32_t m = 1; m < c.n; ++m) {
            EXPECT_GT(d[m]->zeroes, 0u) << "member " << m;
            EXPECT_EQ(d[m]->writes, 0u) << "member " << m;
        }
        return;
    }
    if (c.mode == 2) {
        for (std::uint32_t m = 1; m < c.n; ++m)
            EXPECT_TRUE(std::equal(d[0]->media.begin(), d[0]->media.begin() + blocks * 4096,
                                   d[m]->media.begin()))
                << "member " << m;
    } else if (c.mode == 3) {
        const std::uint64_t half = blocks / c.n * 4096;
        for (std::uint32_t j = 0; j < c.n; ++j)
            EXPECT_TRUE(std::equal(d[j]->media.begin(), d[j]->media.begin() + half,
                                   d[c.n - 1 - j]->media.begin() + half))
                << "pair " << j;
    } else {
        for (std::uint64_t row = 0; row < blocks / k; ++row) {
            const std::uint32_t p = c.n - 1 - std::uint32_t(row % c.n);
            std::vector<void*> v;
            for (std::uint32_t j = 0; j < k; ++j)
                v.push_back(d[(p + (c.mode == 4 ? 1 : 2) + j) % c.n]->media.data() + row * 4096);
            v.push_back(d[p]->media.data() + row * 4096);
            if (c.mode == 5) v.push_back(d[(p + 1) % c.n]->media.data() + row * 4096);
            const int bad = c.mode == 4 ? xor_check(int(v.size()), 4096, v.data())
                                        : pq_check_base(int(v.size()), 4096, v.data());
            ASSERT_EQ(bad, 0) << "row " << row;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, EngineSyncPass,
    ::testing::Values(SyncCase{"raid1_init", 2, 3, 7}, SyncCase{"raid10_resync", 3, 4, 8},
                      SyncCase{"raid10_init", 3, 4, 7}, SyncCase{"raid1_resync", 2, 2, 8},
                      SyncCase{"raid5_init", 4, 4, 7}, SyncCase{"raid6_resync", 5, 5, 8},
                      SyncCase{"raid5_zero", 4, 3, 0}, SyncCase{"raid10_zero", 3, 4, 0}),
    [](const ::testing::TestParamInfo<SyncCase>& i) { return std::string(i.param.name); });

class EnginePassRun : public ::testing::Test {
  protected:
    lumra::sim::TempHost host_;
    EngineRig rig_;
};

TEST_F(EnginePassRun, AStoppedRebuildResumesAtThePublishedPositionAndNeverShowsAStaleOne) {
    const std::uint64_t blocks = 256;
    Drive& m0 = rig_.add_drive(0, blocks * 8);
    Drive& m1 = rig_.add_drive(1, blocks * 8);
    for (std::size_t i = 0; i < m0.media.size(); ++i) m0.media[i] = std::uint8_t(i * 7 + i / 4096);
    rig_.set_group(0, 2, blocks, {{0, 1}, {1, 5}}, kRecovery);
    rig_.ipc()->active[0].rebuild_speed = 1;  // chunks of 8 rows
    rig_.ipc()->rebuild_pos[1] = 0;
    store(&rig_.ipc()->rebuilding_dg_id, std::int16_t(-1));
    rig_.upload_queues();
    // The new member holds its first writes until the stop is requested: the pass stops after
    // exactly its first chunk.
    m1.silent = true;
    rig_.start();
    auto* pass_tail = reinterpret_cast<std::uint32_t*>(m1.bells + 8 * (EngineRig::kQids - 1));
    ASSERT_TRUE(eventually([&] { return load(pass_tail) != 0; })) << "the pass writes";
    store(&rig_.ipc()->requested_version, load(&rig_.ipc()->requested_version) + 1);
    m1.silent = false;
    rig_.stop();
    const std::uint64_t end = blocks * 8;
    ASSERT_EQ(load(&rig_.ipc()->bg_pos), 64u) << "one chunk of 8 rows";
    ASSERT_EQ(load(&rig_.ipc()->bg_end), end);
    ASSERT_EQ(load(&rig_.ipc()->rebuilding_dg_id), 0);

    // What the host does between the runs: the run's end clears the group id, the worker keeps
    // the position as the member's rebuild position; an earlier pass left a finished range.
    store(&rig_.ipc()->rebuilding_dg_id, std::int16_t(-1));
    rig_.ipc()->rebuild_pos[1] = 64;
    store(&rig_.ipc()->bg_pos, std::uint64_t(12345));
    store(&rig_.ipc()->bg_end, std::uint64_t(12345));
    std::fill(m1.media.begin(), m1.media.begin() + 8 * 4096, std::uint8_t(0x5A));
    std::atomic<bool> watching{true}, stale{false};
    std::atomic<std::uint64_t> lowest{~0ull};
    std::thread watcher([&] {
        while (watching) {
            if (load(&rig_.ipc()->rebuilding_dg_id) != 0) continue;
            const std::uint64_t pos = load(&rig_.ipc()->bg_pos), e = load(&rig_.ipc()->bg_end);
            if (e != end || pos > end) stale = true;
            if (pos < lowest) lowest = pos;
        }
    });
    rig_.start();
    const bool done = eventually([&] {
        return load(&rig_.ipc()->rebuilding_dg_id) == 0 && load(&rig_.ipc()->bg_pos) == end;
    });
    watching = false;
    watcher.join();
    rig_.stop();
    ASSERT_TRUE(done);
    EXPECT_FALSE(stale) << "the group id came with an earlier pass's range";
    EXPECT_GE(lowest.load(), 64u);
    EXPECT_EQ(m1.media[0], 0x5A) << "rows below the resumed position are not done again";
    EXPECT_TRUE(
        std::equal(m0.media.begin() + 8 * 4096, m0.media.end(), m1.media.begin() + 8 * 4096))
        << "the rest is rebuilt";
}

// A source member pulled in the middle of a RAID6 rebuild, with a foreground write in flight
// to it as well: the host reports it MISSING in its state word and asks for a relaunch. The
// run ends without waiting for the member's time-out (the sim clock stands still, so the
// time-out never comes), the member is given up as MISSING, the write completes degraded,
// and the next run rebuilds the replaced member from the two that are left.
TEST_F(EnginePassRun, ASourcePulledDuringARebuildIsGivenUpWhenTheHostReportsItMissing) {
    const std::uint64_t blocks = 16 * 30;
    const std::uint64_t member_bytes = blocks / 2 * 4096;
    EngineRig::Group group = rig_.add_group(5, 4, blocks, 2 * blocks * 8);
    const std::vector<Drive*>& d = group.drives;
    std::vector<EngineRig::MemberSpec>& members = group.members;
    ASSERT_NO_FATAL_FAILURE(rig_.fill(blocks, filled));

    // Member 0 replaced by a blank drive in REBUILD (pipelined, 64 rows under the pass's lock);
    // member 1 is pulled as the pass starts.
    std::vector<Bytes> before;
    for (Drive* m : d) before.emplace_back(m->media.begin(), m->media.begin() + member_bytes);
    std::fill(d[0]->media.begin(), d[0]->media.end(), std::uint8_t(0xA5));
    members[0].state = 5;
    rig_.set_group(0, 5, blocks, members, kRecovery);
    rig_.ipc()->active[0].rebuild_speed = 4;
    rig_.ipc()->rebuild_pos[0] = 0;
    store(&rig_.ipc()->rebuilding_dg_id, std::int16_t(-1));
    lumra::sim::clock::set_manual(true);
    d[1]->silent = true;
    // Member 1's SQ tail doorbells as the fill left them.
    auto tail = [&](int qid) {
        return load(reinterpret_cast<std::uint32_t*>(d[1]->bells + 8 * qid));
    };
    std::vector<std::uint32_t> tails_before;
    for (int q = 0; q <= EngineRig::kQids; ++q) tails_before.push_back(q == 0 ? 0 : tail(q));
    rig_.start();
    auto bell_moved = [&](int qid_from, int qid_to) {
        for (int q = qid_from; q <= qid_to; ++q)
            if (tail(q) != tails_before[q]) return true;
        return false;
    };
    const int pass_qid = EngineRig::kQids - 1;
    ASSERT_TRUE(eventually([&] { return bell_moved(pass_qid, pass_qid); }))
        << "the pass reads member 1";
    const std::uint64_t late_block = blocks - 16;  // rows the pass does not hold
    Bytes late = pattern(16 * 4096, 0x77);
    EngineRig::Posted write = rig_.post(0, 1, 0x01, late_block, 16, late.data());
    ASSERT_TRUE(eventually([&] { return bell_moved(1, pass_qid - 1); }))
        << "the write reaches member 1";

    // What the hot-remove handler and its kick do.
    store(&rig_.ipc()->pd_state[1], std::uint32_t(6));
    store(&rig_.ipc()->requested_version, load(&rig_.ipc()->requested_version) + 1);
    lumra::sim::cuda::notify_device();
    const bool ended = eventually([&] { return rig_.grids_done(); }, std::chrono::seconds(20));
    for (int i = 0; i < 20 && !rig_.grids_done(); ++i) {
        // Only to leave the rig stoppable: the time-outs end the run.
        lumra::sim::clock::advance(std::chrono::seconds(31));
        rig_.release_held();
        eventually([&] { return rig_.grids_done(); }, std::chrono::seconds(2));
    }
    ASSERT_TRUE(ended) << "the run waited for the time-out of a member the host gave up";
    rig_.stop();
    std::uint16_t cid = 0;
    ASSERT_EQ(rig_.reap(0, 1, &cid), 0) << "the write completes degraded";
    EXPECT_EQ(cid, write.cid);
    EXPECT_EQ(load(&rig_.ipc()->pd_state[1]), 6u);
    const std::uint64_t reached = load(&rig_.ipc()->bg_pos);
    ASSERT_LT(reached, blocks / 2 * 8) << "the pass stopped in the middle";

    // The host's next run: member 1 MISSING, member 0 rebuilt on from where the pass stopped.
    members[1].state = 6;
    rig_.set_group(0, 5, blocks, members, kRecovery);
    rig_.ipc()->active[0].rebuild_speed = 4;
    rig_.ipc()->rebuild_pos[0] = reached;
    store(&rig_.ipc()->rebuilding_dg_id, std::int16_t(-1));
    rig_.start();
    ASSERT_TRUE(eventually([&] {
        return load(&rig_.ipc()->rebuilding_dg_id) == 0 &&
               load(&rig_.ipc()->bg_pos) == load(&rig_.ipc()->bg_end);
    })) << "bg_pos "
        << load(&rig_.ipc()->bg_pos) << " of " << load(&rig_.ipc()->bg_end);
    rig_.stop();
    // Rows outside the late write are on member 0 as the old member 0 held them (the write
    // moved data and parity within its own 8 rows only).
    std::size_t differ = 0;
    for (std::size_t b = 0; b < member_bytes; ++b) differ += d[0]->media[b] != before[0][b];
    EXPECT_LE(differ, 8u * 4096) << "member 0 beyond the late write's rows";

    // Read with member 1 still gone: every block as written.
    members[0].state = 1;
    rig_.set_group(0, 5, blocks, members, 4);
    rig_.start();
    Bytes back(16 * 4096);
    for (std::uint64_t b = 0; b < blocks; b += 16) {
        ASSERT_EQ(rig_.io(0, 0x02, b, 16, back.data()), 0);
        ASSERT_EQ(back, b == late_block ? late : filled(b))
            << "blocks from " << b;
    }
    rig_.stop();
    d[1]->silent = false;
}

struct LongPassCase {
    const char* name;
    std::uint16_t mode;
    std::uint32_t n;
    std::uint16_t state;  // 7 INIT, 8 RESYNC, 5 RECOVERY of member 1
};

class EngineLongPass : public ::testing::TestWithParam<LongPassCase> {
  protected:
    void SetUp() override {
        description_ = lumra::sim::cuda::gpu_description();
        lumra::sim::cuda::GpuDescription short_limit = description_;
        short_limit.watchdog_ms = kWatchdogMs;
        lumra::sim::cuda::set_gpu_description(short_limit);
        lumra::sim::cuda::clear_trace();
    }
    void TearDown() override {
        rig_.stop();
        lumra::sim::cuda::set_gpu_description(description_);
    }

    // The watchdog's limit: far above a chunk of the pass (256 rows), far below the whole pass.
    static constexpr unsigned int kWatchdogMs = 50;
    // Rows of the group: the whole pass takes several times the limit and the watchdog's own
    // latency (a few of its 50 ms rounds). The thread sanitizer slows the pass down far more
    // than it raises the limit, so fewer rows do there.
#if defined(__SANITIZE_THREAD__)
    static constexpr std::uint64_t kRows = 32768;
#else
    static constexpr std::uint64_t kRows = 262144;
#endif

    lumra::sim::TempHost host_;
    EngineRig rig_;
    lumra::sim::cuda::GpuDescription description_;
};

// Members that answer every command before the pass looks for the answers: no chunk of the
// pass waits for its members, and the pass over the whole group runs at its highest speed.
// It still yields after every chunk, so the launch lives to its end under a watchdog limit far
// below the whole pass (a pass that yields only where it waits would be one loop without a
// primitive from its first row to its last, holding off the I/O warps of its block).
TEST_P(EngineLongPass, YieldsAfterEveryChunkWhenItsMembersNeverKeepItWaiting) {
    const LongPassCase& c = GetParam();
    const std::uint32_t k = c.mode == 4 ? c.n - 1 : c.n - 2;
    std::vector<EngineRig::MemberSpec> members;
    for (std::uint32_t m = 0; m < c.n; ++m) {
        rig_.add_prompt_drive(m, kRows * 8, true);
        members.push_back({m, std::uint8_t(c.state == kRecovery && m == 1 ? 5 : 1)});
    }
    rig_.set_group(0, c.mode, kRows * k, members, c.state, 0);
    rig_.ipc()->active[0].rebuild_speed = 32;
    rig_.ipc()->rebuild_pos[1] = 0;
    store(&rig_.ipc()->rebuilding_dg_id, std::int16_t(-1));
    rig_.upload_queues();
    rig_.start();
    const auto pass_done = [&] {
        return load(&rig_.ipc()->rebuilding_dg_id) == 0 && load(&rig_.ipc()->bg_pos) == kRows * 8;
    };
    ASSERT_TRUE(
        eventually([&] { return pass_done() || rig_.grids_ended(); }, std::chrono::minutes(5)));
    std::string trace;
    for (const std::string& line : lumra::sim::cuda::trace_lines()) trace += line + "\n";
    EXPECT_TRUE(pass_done()) << "the pass ended at sector " << load(&rig_.ipc()->bg_pos) << " of "
                             << kRows * 8 << "\n"
                             << trace;
    EXPECT_EQ(trace.find("without reaching a SIMT primitive"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Modes, EngineLongPass,
                         ::testing::Values(LongPassCase{"raid5_init", 4, 3, 7},
                                           LongPassCase{"raid6_resync", 5, 4, 8},
                                           LongPassCase{"raid5_rebuild", 4, 3, kRecovery}),
                         [](const ::testing::TestParamInfo<LongPassCase>& i) {
                             return std::string(i.param.name);
                         });

}  // namespace
}  // namespace lumra::engine_test
