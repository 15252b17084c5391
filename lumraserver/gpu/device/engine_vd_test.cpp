// The whole data path on the simulated host: a VD's disk written and read through the Windows
// API with the kernels serving its group, the members' backing files checked byte for byte.
#include "vd_engine_host.h"

namespace lumra::vd_engine {
namespace {

class EngineVd : public ::testing::Test, public VdEngineHost {};

struct Case {
    const char* name;
    uint16_t mode;
    uint32_t n;
    uint32_t missing;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class EngineVdModes : public EngineVd, public ::testing::WithParamInterface<Case> {};

TEST_P(EngineVdModes, WritesLandInTheMembersFilesAndReadBack) {
    const Case c = GetParam();
    const uint32_t k = data_count(c.mode, c.n);
    const uint64_t total = c.mode == kR10 ? c.n * 512ull : k * 512ull;
    bring_up(c.mode, c.n, total, c.missing, 256);
    if (HasFatalFailure()) return;
    exercise(c.missing, 256, c.mode * 10 + c.n + c.missing);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, EngineVdModes,
    ::testing::Values(Case{"Raid0OfThree", kR0, 3, 0}, Case{"Raid1OfTwo", kR1, 2, 0},
                      Case{"Raid10OfFour", kR10, 4, 0}, Case{"Raid5OfThree", kR5, 3, 0},
                      Case{"Raid5OfThreeWithoutOne", kR5, 3, 0b010}, Case{"Raid6OfFour", kR6, 4, 0},
                      Case{"Raid6OfFourWithoutTwo", kR6, 4, 0b1001}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST_F(EngineVd, RequestsFromSeveralThreadsAtOnceAllLand) {
    bring_up(kR5, 3, 2 * 1024, 0, 512);
    if (HasFatalFailure()) return;
    Bytes shadow(512 * 4096);
    std::mt19937 rng(5);
    for (auto& x : shadow) x = uint8_t(rng());
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Each thread writes its own quarter in pieces, from whatever CPU it runs on.
            for (uint64_t b = uint64_t(t) * 128; b < uint64_t(t + 1) * 128; b += 8)
                if (lumra_os_disk_rw(vd_->devpath, shadow.data() + b * 4096, b * 4096, 8 * 4096,
                                     false) != 0)
                    ++failures;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    check_backing(shadow, 0);
}

}  // namespace
}  // namespace lumra::vd_engine
