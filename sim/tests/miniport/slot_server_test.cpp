// The miniport's own slot controller, driven pass by pass so that what is fetched and what is
// still waiting in the SQ at a reset is exact.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "../../miniport/slot_server.h"
#include "lumrasim/nvme_controller.h"
#include "lumrasim/sim_phys.h"

namespace lumra::sim {
namespace {

constexpr uint64_t kSq = 0x1'0000'0000, kCq = 0x1'1000'0000, kBells = 0x1'2000'0000,
                   kData = 0x1'3000'0000;
constexpr uint32_t kAbortedSqDeletion = 0x008;
constexpr auto kHour = std::chrono::hours(1);

template <class Pred>
bool eventually(Pred pred) {
    for (int i = 0; i < 10000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

class SlotServerTest : public ::testing::Test {
protected:
    SlotServerTest() : phys_(uint64_t(64) << 20) {
        phys_.add_region(kSq, 65 * 512 * 64, "sq");
        phys_.add_region(kCq, 65 * 512 * 16, "cq");
        phys_.add_region(kBells, 4096, "doorbells");
        phys_.add_region(kData, 4096, "data");
        layout_.sq = [](int q) { return kSq + uint64_t(q - 1) * 512 * 64; };
        layout_.cq = [](int q) { return kCq + uint64_t(q - 1) * 512 * 16; };
        layout_.doorbell_page = kBells;
        server_ = std::make_unique<SlotServer>(phys_, layout_, make_sparse_media(), nullptr, false);
    }

    void put_sqe(uint32_t index, const NvmeCommand& c) {
        std::memcpy(phys_.host(kSq + uint64_t(index) * 64), c.dw, 64);
    }
    uint32_t* bell(int half) { return reinterpret_cast<uint32_t*>(phys_.host(kBells)) + 2 + half; }
    const uint32_t* cqe(uint32_t index) {
        return reinterpret_cast<const uint32_t*>(phys_.host(kCq + uint64_t(index) * 16));
    }
    static NvmeCommand command(uint8_t opcode, uint16_t cid, uint64_t slba) {
        NvmeCommand c;
        c.set_opcode_cid(opcode, cid);
        c.set_prp(kData, 0);
        c.set_slba_nlb(slba, 1);
        return c;
    }

    SimPhys phys_;
    SlotLayout layout_;
    std::unique_ptr<SlotServer> server_;
};

TEST_F(SlotServerTest, ResetAbortsRungInCommandsAndStartsOverAtZero) {
    std::memset(phys_.host(kData), 0x5C, 4096);
    put_sqe(0, command(0x01, 21, 5));
    put_sqe(1, command(0x01, 22, 6));
    put_sqe(2, command(0x02, 23, 5));
    *bell(0) = 3;
    server_->reset();

    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cqe(i)[2], (i + 1) | 1u << 16);  // SQHD past the entry, SQID 1
        EXPECT_EQ(cqe(i)[3] & 0xFFFF, 21 + i);
        EXPECT_EQ((cqe(i)[3] >> 16) & 1, 1u);
        EXPECT_EQ(cqe(i)[3] >> 17, kAbortedSqDeletion);
    }
    // Aborted means not executed: the writes never reached the media.
    uint8_t sector[512];
    ASSERT_TRUE(server_->media().read(5, 1, sector));
    EXPECT_EQ(sector[0], 0);

    // The host sets the queues up again from zero; the next command is fetched from entry 0
    // and completes in CQ entry 0 with phase 1.
    std::memset(phys_.host(kCq), 0, 512 * 16);
    *bell(0) = 0;
    *bell(1) = 0;
    put_sqe(0, command(0x02, 30, 5));
    *bell(0) = 1;
    ASSERT_TRUE(server_->poll_once());
    EXPECT_EQ(cqe(0)[2], 1u | 1u << 16);
    EXPECT_EQ(cqe(0)[3], 30u | 1u << 16);
    EXPECT_FALSE(server_->poll_once());
}

TEST_F(SlotServerTest, ResetNeverWritesPastTheCqHead) {
    // 511 flushes fill the CQ (the host has read none of them).
    for (uint32_t i = 0; i < 511; ++i) put_sqe(i, command(0x00, uint16_t(i), 0));
    *bell(0) = 511;
    ASSERT_TRUE(server_->poll_once());
    EXPECT_EQ(cqe(510)[3], 510u | 1u << 16);
    // Two more wait behind the full CQ; the host has since consumed one CQE.
    put_sqe(511, command(0x00, 600, 0));
    put_sqe(0, command(0x00, 601, 0));
    *bell(0) = 1;
    EXPECT_FALSE(server_->poll_once());
    *bell(1) = 1;
    server_->reset();

    EXPECT_EQ(cqe(511)[3], 600u | 1u << 16 | kAbortedSqDeletion << 17);
    // Entry 0 is the first flush's completion, which the host has read; the last command had
    // no room and is not written over it.
    EXPECT_EQ(cqe(0)[3], 0u | 1u << 16);
}

// The pollers sleep an hour between idle passes here, so only the wake of an announced store
// can make them act within the test.
TEST_F(SlotServerTest, AnnouncedDoorbellStoreWakesTheSleepingPoller) {
    server_ = std::make_unique<SlotServer>(phys_, layout_, make_sparse_media(), nullptr, true, kHour, kHour);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // into its first sleep
    put_sqe(0, command(0x00, 77, 0));
    __atomic_store_n(bell(0), 1u, __ATOMIC_RELEASE);
    phys_.notify(kBells + 8);
    EXPECT_TRUE(eventually([&] { return __atomic_load_n(&cqe(0)[3], __ATOMIC_ACQUIRE) == (77u | 1u << 16); }));
    server_.reset();  // a stop wakes it too
}

TEST_F(SlotServerTest, AnnouncedDoorbellStoreWakesTheForwarder) {
    std::vector<uint8_t> bar0(0x1000, 0);
    std::atomic<int> rung{0};
    {
        DoorbellForwarder fw(phys_, kBells, bar0.data(), 4, 2, [&] { ++rung; }, kHour, kHour);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        __atomic_store_n(bell(0), 9u, __ATOMIC_RELEASE);  // SQ tail of qid 1
        phys_.notify(kBells + 8);
        const uint32_t* sq1 = reinterpret_cast<const uint32_t*>(bar0.data() + 2 * 4);
        EXPECT_TRUE(eventually([&] { return __atomic_load_n(sq1, __ATOMIC_ACQUIRE) == 9u; }));
        EXPECT_TRUE(eventually([&] { return rung.load() > 0; }));
    }
    // A later forwarder on the same page gets its own wake (the old one's watch is gone).
    DoorbellForwarder next(phys_, kBells, bar0.data(), 4, 2, nullptr, kHour, kHour);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    __atomic_store_n(bell(1), 4u, __ATOMIC_RELEASE);  // CQ head of qid 1
    phys_.notify(kBells + 12);
    const uint32_t* cq1 = reinterpret_cast<const uint32_t*>(bar0.data() + 3 * 4);
    EXPECT_TRUE(eventually([&] { return __atomic_load_n(cq1, __ATOMIC_ACQUIRE) == 4u; }));
}

}  // namespace
}  // namespace lumra::sim
