// The page work of the kernels is shared by all 32 lanes of a warp: during writes (full rows,
// read-modify-write), reads around a lost member, a rebuild and a check of a RAID5 and a RAID6
// group, every lane handles its share of the parity, recovery and compare words, within 10%
// of their mean.
#include <numeric>
#include <string>

#include "engine_fixture.h"
#include "engine_state.h"

namespace lumra::engine_test {
namespace {

struct LanesCase {
    const char* name;
    std::uint16_t mode;
    std::uint32_t n;
};

class EngineLanes : public ::testing::TestWithParam<LanesCase> {
  protected:
    lumra::sim::TempHost host_;
    EngineRig rig_;
};

// The page words each lane of every warp has handled so far, summed over the warps.
std::vector<std::uint64_t> lane_words() {
    std::vector<lumra::dev::WarpCtx> warps(lumra::dev::kWarpContexts);
    EXPECT_EQ(cudaMemcpyFromSymbol(warps.data(), g_warps, warps.size() * sizeof warps[0]),
              cudaSuccess);
    std::vector<std::uint64_t> words(32, 0);
    for (const auto& w : warps)
        for (std::uint32_t l = 0; l < 32; ++l) words[l] += w.lane_words[l];
    return words;
}

Bytes pattern(std::size_t bytes, std::uint8_t seed) {
    Bytes b(bytes);
    for (std::size_t i = 0; i < bytes; ++i) b[i] = std::uint8_t(seed ^ (i * 29 + i / 4096));
    return b;
}

TEST_P(EngineLanes, EveryLaneTakesItsShareOfTheParityWork) {
    const LanesCase& c = GetParam();
    const std::uint32_t k = c.n - (c.mode == 4 ? 1 : 2);
    const std::uint64_t blocks = 16ull * k * 4;
    const EngineRig::Group group = rig_.add_group(c.mode, c.n, blocks, 2 * blocks * 8);
    const std::vector<std::uint64_t> at_start = lane_words();
    // Whole rows, then parts of rows (read-modify-write and reconstruct-write).
    ASSERT_NO_FATAL_FAILURE(
        rig_.fill(blocks, [](std::uint64_t b) { return pattern(16 * 4096, std::uint8_t(b)); }));
    rig_.start();
    for (std::uint64_t b = 1; b + 3 < blocks; b += 5 * k + 1) {
        Bytes part = pattern(2 * 4096, std::uint8_t(b * 3));
        ASSERT_EQ(rig_.io(0, 0x01, b, 2, part.data()), 0) << "block " << b;
    }
    rig_.stop();
    // Member 1 replaced and rebuilt; reads around it while it is.
    std::vector<EngineRig::MemberSpec> members = group.members;
    members[1].state = 5;
    std::fill(group.drives[1]->media.begin(), group.drives[1]->media.end(), std::uint8_t(0x5A));
    rig_.set_group(0, c.mode, blocks, members, 5);
    rig_.ipc()->rebuild_pos[1] = 0;
    store(&rig_.ipc()->rebuilding_dg_id, std::int16_t(-1));
    rig_.start();
    Bytes back(16 * 4096);
    ASSERT_EQ(rig_.io(0, 0x02, blocks - 16, 16, back.data()), 0);
    ASSERT_TRUE(eventually([&] {
        return load(&rig_.ipc()->rebuilding_dg_id) == 0 &&
               load(&rig_.ipc()->bg_pos) == load(&rig_.ipc()->bg_end);
    }));
    rig_.stop();
    // A check of the whole group, consistent as it is: every row's parity computed again and
    // compared.
    members[1].state = 1;
    rig_.set_group(0, c.mode, blocks, members, 2, 0);
    rig_.ipc()->active[0].cc_policy = 2;
    store(&rig_.ipc()->rebuilding_dg_id, std::int16_t(-1));
    const std::uint64_t before_check = lane_words()[0];
    rig_.start();
    ASSERT_TRUE(eventually([&] {
        return load(&rig_.ipc()->rebuilding_dg_id) == 0 &&
               load(&rig_.ipc()->bg_pos) == load(&rig_.ipc()->bg_end);
    }));
    rig_.stop();
    EXPECT_EQ(load(&rig_.ipc()->cc_events_pending), 0) << "a consistent group has no findings";
    EXPECT_GT(lane_words()[0], before_check) << "the check did its work";

    const std::vector<std::uint64_t> at_end = lane_words();
    std::uint64_t words[32];
    for (std::uint32_t l = 0; l < 32; ++l) words[l] = at_end[l] - at_start[l];
    const double mean = double(std::accumulate(words, words + 32, std::uint64_t(0))) / 32;
    ASSERT_GT(mean, 0);
    for (std::uint32_t l = 0; l < 32; ++l)
        EXPECT_NEAR(double(words[l]), mean, 0.1 * mean) << "lane " << l;
}

INSTANTIATE_TEST_SUITE_P(Modes, EngineLanes,
                         ::testing::Values(LanesCase{"raid5", 4, 4}, LanesCase{"raid6", 5, 5}),
                         [](const ::testing::TestParamInfo<LanesCase>& i) {
                             return std::string(i.param.name);
                         });

}  // namespace
}  // namespace lumra::engine_test
