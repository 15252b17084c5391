// The miniport's own slot controller, driven pass by pass so that what is fetched and what is
// still waiting in the SQ at a reset is exact.
#include <gtest/gtest.h>

#include <cstring>

#include "../../miniport/slot_server.h"
#include "lumrasim/nvme_controller.h"
#include "lumrasim/sim_phys.h"

namespace lumra::sim {
namespace {

constexpr uint64_t kSq = 0x1'0000'0000, kCq = 0x1'1000'0000, kBells = 0x1'2000'0000,
                   kData = 0x1'3000'0000;
constexpr uint32_t kAbortedSqDeletion = 0x008;

class SlotServerTest : public ::testing::Test {
protected:
    SlotServerTest() : phys_(uint64_t(64) << 20) {
        phys_.add_region(kSq, 65 * 512 * 64, "sq");
        phys_.add_region(kCq, 65 * 512 * 16, "cq");
        phys_.add_region(kBells, 4096, "doorbells");
        phys_.add_region(kData, 4096, "data");
        SlotLayout layout;
        layout.sq = [](int q) { return kSq + uint64_t(q - 1) * 512 * 64; };
        layout.cq = [](int q) { return kCq + uint64_t(q - 1) * 512 * 16; };
        layout.doorbell_page = kBells;
        server_ = std::make_unique<SlotServer>(phys_, layout, make_sparse_media(), nullptr, false);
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

}  // namespace
}  // namespace lumra::sim
