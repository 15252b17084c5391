// The lanes' shares of a job of the warp in the stand-in's build: every word of every row of
// a job lies in exactly one lane's share, the lanes' shares follow each other through the job
// in order, each lane handles as many words as the next (the calls over a row's pages
// counted), and parity computed share by share is ISA-L's.
#include <gtest/gtest.h>
#include <isa-l/raid.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "warp_team.h"

namespace lumra::dev {
namespace {

// A page in 64-bit words, the unit in which a share's `from` and `to` count.
constexpr std::uint32_t kWords = kPageBytes / 8;

// The calls weigh a row: one of two calls costs its lane twice the words of a row of one.
struct JobCase {
    std::string name;
    std::vector<std::uint32_t> calls;  // of each row
};

// Cycles through the pattern and cuts it at `rows`: {2, 2, 1, 2, 1} over 37 rows is seven whole
// patterns and then 2, 2, together 60 calls. The pattern must not be empty, since its size is the
// divisor.
std::vector<std::uint32_t> repeat(std::vector<std::uint32_t> pattern, std::size_t rows) {
    std::vector<std::uint32_t> v;
    for (std::size_t i = 0; i < rows; ++i) v.push_back(pattern[i % pattern.size()]);
    return v;
}

// The shares depend only on the job's running sums and the lane number, so one thread can ask for
// all 32 in turn, without a barrier. For calls {1, 3, 2, 1, 3} the sums are 1, 4, 6, 7, 10; lane
// 16 starts at 5 pages' worth of calls, which is one past the start of the third row, and so about
// halfway through that row's page, as it takes two calls per chunk.
TEST(TeamShares, EveryWordOfAJobIsInOneLanesShareAndTheLanesHandleAsManyWords) {
    const JobCase cases[] = {
        {"one row", {1}},
        {"one row recovered, then given its parity", {2}},
        {"three rows", {1, 1, 1}},
        {"a foreground step of 64 full rows", repeat({1}, 64)},
        {"read-modify-writes of one to three blocks", {1, 3, 2, 1, 3}},
        {"a rebuild of a member that holds parity in two rows of five", repeat({2, 2, 1, 2, 1}, 37)},
        {"a pass step of 256 rows", repeat({1, 2}, 256)},
    };
    // One context serves all cases: a new TeamJob has no rows, so team_add_row starts the running
    // sum again instead of continuing the last case's.
    auto w = std::make_unique<WarpCtx>();
    for (const JobCase& c : cases) {
        SCOPED_TRACE(c.name);
        TeamJob j{};
        // The scratch row is shifted by 3 from the row's place in the job, so the two numbers
        // differ; team_row_share takes the place in the job, not the scratch row.
        for (std::uint32_t i = 0; i < c.calls.size(); ++i)
            team_add_row(*w, j, (i + 3) % kMaxPassRows, c.calls[i]);
        // The loops below index `calls` and `owner` by the job's row count, so a mismatch has to
        // end the test here.
        ASSERT_EQ(j.rows, c.calls.size());
        EXPECT_EQ(w->job_rows[0], 3u);
        std::vector<std::vector<int>> owner(j.rows, std::vector<int>(kWords, -1));
        std::vector<double> words(32, 0);
        for (std::uint32_t lane = 0; lane < 32; ++lane) {
            const Lanes l{lane, 32};
            const TeamRows r = team_rows(*w, j, l);
            // Goes over all rows, not just those of team_rows: a row left out of that range must
            // have an empty share, or its words would go uncomputed.
            for (std::uint32_t i = 0; i < j.rows; ++i) {
                const Lanes s = team_row_share(*w, j, l, i);
                // The bounds are unsigned: with `from` above `to`, the difference taken below
                // would wrap.
                ASSERT_LE(s.from, s.to) << "lane " << lane << " row " << i;
                if (i < r.first || i >= r.end) {
                    EXPECT_EQ(s.from, s.to) << "lane " << lane << " row " << i << " outside "
                                            << r.first << ".." << r.end;
                    continue;
                }
                EXPECT_EQ(s.from % kShareWords, 0u);
                for (std::uint32_t word = s.from; word < s.to; ++word) {
                    // A word that already has an owner lies in two shares, and two lanes would
                    // write it.
                    ASSERT_EQ(owner[i][word], -1) << "row " << i << " word " << word;
                    owner[i][word] = int(lane);
                }
                words[lane] += double(s.to - s.from) * c.calls[i];
            }
        }
        // Starting at 0 also finds gaps: a word no lane took still holds -1, which is below any
        // `last`.
        int last = 0;
        for (std::uint32_t i = 0; i < j.rows; ++i)
            for (std::uint32_t word = 0; word < kWords; ++word) {
                ASSERT_GE(owner[i][word], last) << "row " << i << " word " << word;
                last = owner[i][word];
            }
        double mean = 0, most_calls = 0;
        for (double v : words) mean += v / 32;
        for (std::uint32_t v : c.calls) most_calls = std::max(most_calls, double(v));
        // A chunk goes whole to the lane whose cut holds its first call, so a lane may be off the
        // mean by about one chunk of the costliest row: three chunks' words where a row has three
        // calls.
        for (std::uint32_t lane = 0; lane < 32; ++lane)
            EXPECT_NEAR(words[lane], mean, most_calls * kShareWords) << "lane " << lane;
    }
}

// P and Q of the rows of a job, each lane computing its share: ISA-L's, on the processor's
// step and on the build's baseline one.
TEST(TeamShares, ParityComputedShareByShareIsIsals) {
    constexpr std::uint32_t k = 3, rows = 5;
    std::mt19937 rng(5);
    std::vector<std::uint8_t*> pages;
    // 50 pages: five rows of three data blocks, P and Q, first for the shares' results, then as
    // many again for ISA-L's. The fixed seed gives the same bytes on each run.
    for (std::uint32_t i = 0; i < rows * (k + 2) * 2; ++i) {
        pages.push_back(static_cast<std::uint8_t*>(std::aligned_alloc(4096, kPageBytes)));
        for (std::uint32_t b = 0; b < kPageBytes; ++b) pages.back()[b] = std::uint8_t(rng());
    }
    // Block i of a row, in the second set for `theirs`: P of row 2 is page 13, ISA-L's is page 38.
    auto page = [&](std::uint32_t row, std::uint32_t i, bool theirs) {
        return pages[(theirs ? rows * (k + 2) : 0) + row * (k + 2) + i];
    };
    auto w = std::make_unique<WarpCtx>();
    // With one row the lanes split a single page. With five, a lane can cross rows: before
    // rounding to chunks, lane 6 runs from 30/32 to 35/32 of a page, the end of one row and the
    // start of the next.
    for (const std::uint32_t job_rows : {1u, rows}) {
        for (const bool baseline : {false, true}) {
            TeamJob j{};
            for (std::uint32_t r = 0; r < job_rows; ++r) team_add_row(*w, j, r, 1);
            for (std::uint32_t lane = 0; lane < 32; ++lane) {
                const Lanes l{lane, 32};
                const TeamRows tr = team_rows(*w, j, l);
                for (std::uint32_t i = tr.first; i < tr.end; ++i) {
                    const std::uint32_t row = w->job_rows[i];
                    std::uint8_t* data[k];
                    for (std::uint32_t d = 0; d < k; ++d) data[d] = page(row, d, false);
                    const Lanes s = team_row_share(*w, j, l, i);
                    if (baseline)
                        detail::pq_generate_w<detail::Wide>(data, k, page(row, k, false),
                                                            page(row, k + 1, false), kPageBytes, s);
                    else
                        pq_generate(data, k, page(row, k, false), page(row, k + 1, false),
                                    kPageBytes, s);
                }
            }
            for (std::uint32_t row = 0; row < job_rows; ++row) {
                // pq_gen takes one array, the sources followed by P and Q, and its count includes
                // those two. The sources are the same data pages the lanes read; only the parity
                // goes to the second set.
                std::vector<void*> v;
                for (std::uint32_t d = 0; d < k; ++d) v.push_back(page(row, d, false));
                v.push_back(page(row, k, true));
                v.push_back(page(row, k + 1, true));
                ASSERT_EQ(pq_gen(int(k + 2), int(kPageBytes), v.data()), 0);
                EXPECT_EQ(std::memcmp(page(row, k, false), page(row, k, true), kPageBytes), 0)
                    << "P of row " << row << ", " << job_rows << " rows, baseline " << baseline;
                EXPECT_EQ(std::memcmp(page(row, k + 1, false), page(row, k + 1, true), kPageBytes),
                          0)
                    << "Q of row " << row << ", " << job_rows << " rows, baseline " << baseline;
                // Wipes the shares' parity, so that the next variant cannot pass on what this one
                // left behind.
                std::memset(page(row, k, false), 0xEE, kPageBytes);
                std::memset(page(row, k + 1, false), 0xEE, kPageBytes);
            }
        }
    }
    for (std::uint8_t* p : pages) std::free(p);
}

}  // namespace
}  // namespace lumra::dev
