// The whole data path on the simulated host: a VD's disk written and read through the Windows
// API with the kernels serving its group, the members' backing files checked byte for byte.
#include <lumrasim/faults.h>

#include <atomic>
#include <future>

#include "lumraserver/platform/nvme_query.h"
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

// A trim of a VD's whole disk: a RAID0 group deallocates the VD's blocks on every member (its
// controllers read deallocated blocks as zeros) and nothing before them; a RAID5 group
// acknowledges it and keeps every block and its parity.
class EngineVdTrim : public EngineVd, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(EngineVdTrim, DeallocatesTheBlocksOfARaid0VdAndLeavesARaid5One) {
    const uint16_t mode = GetParam();
    bring_up(mode, 3, 2 * 1024, 0, 256);
    if (HasFatalFailure()) return;
    Bytes shadow(256 * 4096);
    std::mt19937 rng(mode);
    for (auto& x : shadow) x = uint8_t(rng() | 1);
    ASSERT_EQ(lumra_os_disk_rw(vd_->devpath, shadow.data(), 0, shadow.size(), false), 0);
    const uint64_t head = vd_offset_ / (mode == kR0 ? 3 : 2) * 4096;  // member bytes
    std::vector<Bytes> heads;
    std::vector<int> seen;
    for (uint32_t m = 0; m < 3; ++m) {
        heads.push_back(backing(m, 0, head));
        seen.push_back(sim::faults::add(
            {{"point", "nvme.io"},
             {"match", {{"controller", "nvme" + std::to_string(m)}, {"opcode", 9}}},
             {"action", {{"observe", true}}}}));
    }
    ASSERT_EQ(lumra_os_nvme_dealloc(vd_->devpath), 0);
    for (uint32_t m = 0; m < 3; ++m) {
        EXPECT_EQ(sim::faults::fired(seen[m]) > 0, mode == kR0) << "member " << m;
        sim::faults::remove(seen[m]);
    }
    if (mode == kR0) std::fill(shadow.begin(), shadow.end(), uint8_t(0));
    Bytes all(shadow.size());
    ASSERT_EQ(lumra_os_disk_rw(vd_->devpath, all.data(), 0, all.size(), true), 0);
    EXPECT_TRUE(all == shadow);
    check_backing(shadow, 0);
    for (uint32_t m = 0; m < 3; ++m)
        EXPECT_TRUE(backing(m, 0, head) == heads[m]) << "the head of member " << m;
}

INSTANTIATE_TEST_SUITE_P(Modes, EngineVdTrim, ::testing::Values(kR0, kR5),
                         [](const ::testing::TestParamInfo<uint16_t>& i) {
                             return std::string(i.param == kR0 ? "Raid0" : "Raid5");
                         });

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

TEST_F(EngineVd, AMemberThatStopsAnsweringIsGivenUpAfterTheTimeoutOnTheSimClock) {
    bring_up(kR1, 2, 1024, 0, 256);
    if (HasFatalFailure()) return;
    const int rule = sim::faults::add({{"point", "nvme.io"},
                                       {"match", {{"controller", "nvme1"}, {"opcode", 1}}},
                                       {"action", "never_complete"}});
    ASSERT_GT(rule, 0);
    Bytes data(8 * 4096);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 11 + 1);
    auto write = std::async(std::launch::async, [&] {
        return lumra_os_disk_rw(vd_->devpath, data.data(), 4096, data.size(), false);
    });
    // The write waits for the silent member until its commands pass the time-out, and then
    // until the host has disabled the member's controller, which may still write otherwise.
    const int inst = drives_[1]->instance;
    std::uint32_t released = 0;
    for (int s = 0;
         s < 120 && write.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready; ++s) {
        sim::clock::advance(std::chrono::seconds(1));
        released |= release_held();
    }
    ASSERT_EQ(write.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(write.get(), 0);
    EXPECT_EQ(released, 1u << inst) << "completed only once its controller was disabled";
    EXPECT_EQ(__atomic_load_n(&ipc_->pd_state[inst], __ATOMIC_ACQUIRE), 6u) << "MISSING";
    EXPECT_EQ(backing(0, (vd_offset_ + 1) * 4096, data.size()), data);
    Bytes back(data.size());
    ASSERT_EQ(lumra_os_disk_rw(vd_->devpath, back.data(), 4096, back.size(), true), 0);
    EXPECT_EQ(back, data);
    sim::faults::remove(rule);
}

}  // namespace
}  // namespace lumra::vd_engine
