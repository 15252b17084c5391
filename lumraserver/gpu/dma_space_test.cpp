// DMASpace over the simulated miniport's pools and preallocated buffers.
#include <cstring>

#include "lumraserver/gpu/gpu_test_fixture.h"

namespace gpu_test {
namespace {

using namespace lumra;

// The mappings one DMA space makes: every used preallocated buffer and two pools per node.
uint32_t space_mappings(uint32_t nodes) { return kPreallocUsed + 2 * nodes; }

// Both counts are differences from a baseline taken after the GPU exists, so whatever create_gpu()
// maps cancels out. With one node the DMA space must add two pool mappings to the preallocated
// buffers, and destroying it must bring the count back to the baseline.
TEST_F(GpuHostTest, DmaSpaceMapsPoolsAndBuffers) {
    ASSERT_TRUE(create_gpu()) << log_.text();
    const uint32_t before = live_mappings();
    ASSERT_TRUE(create_dma()) << log_.text();
    EXPECT_EQ(live_mappings(), before + space_mappings(1));

    const LUMRA_DMA_Pool& pool = dma_->dma_pool();
    ASSERT_EQ(pool.node_nr, 1u);
    const int id = pool.node_id[0];
    // The offset table is four blocks of 128 entries indexed by node id, with -1 for an absent
    // node. Entries id and 128 + id are the GPU's and the host's view of the kernel pool; 256 + id
    // and 384 + id belong to the GPU pool.
    const auto& offs = dma_->addr_offs();
    // Physical address plus the offsets reach the same bytes through both views.
    const uint64_t phys = pool.kern_pool[id] + 5 * 4096;
    // An offset is the mapped address minus the physical one, so a single addition translates any
    // address in the pool; here it is the start of page 5 of 16384.
    auto* host = reinterpret_cast<uint8_t*>(phys + offs[128 + id]);
    auto* gpu = reinterpret_cast<uint8_t*>(phys + offs[id]);
    // The two views must differ as addresses, otherwise the write and read below would pass
    // without proving that they share memory.
    EXPECT_NE(host, gpu);
    host[3] = 0xC3;
    EXPECT_EQ(gpu[3], 0xC3);
    EXPECT_NE(offs[256 + id], -1);
    EXPECT_NE(offs[384 + id], -1);
    for (int other = 0; other < 128; ++other) {
        if (other == id) continue;
        ASSERT_EQ(offs[other], -1);
        ASSERT_EQ(offs[384 + other], -1);
    }
    // The search text stops at "0x" because the address after it is not fixed.
    EXPECT_NE(log_.text().find("debug DMA Kern pool node 0: PGNR: 16384, Kernel Address: 0x"),
              std::string::npos)
        << log_.text();
    EXPECT_NE(log_.text().find("debug DMA GPU pool node 0: PGNR: 16384"), std::string::npos);

    // Queue buffers by slot and queue id, all from kernel memory without BAR1 windows.
    auto mp = miniport();
    // Queue buffers lie in consecutive runs of preallocated indexes, so checking both ends of a
    // run fixes its formula. A drive's submission queue is 1025 + slot * 65 + (qid - 1): slot 31,
    // queue 65 gives 1025 + 2015 + 64 = 3104, and the completion queues start right after it at
    // 3105. Group queues use 128 per group: group 3, queue 128 gives 1 + 384 + 127 = 512.
    EXPECT_EQ(dma_->ipc_page().phys_addr, mp->prealloc_phys(0));
    EXPECT_EQ(dma_->pd_sq_buffer(0, 1, false).phys_addr, mp->prealloc_phys(1025));
    EXPECT_EQ(dma_->pd_sq_buffer(31, 65, false).phys_addr, mp->prealloc_phys(3104));
    EXPECT_EQ(dma_->pd_cq_buffer(0, 1, true).phys_addr, mp->prealloc_phys(3105));
    EXPECT_EQ(dma_->pd_cq_buffer(31, 65, false).phys_addr, mp->prealloc_phys(5184));
    EXPECT_EQ(dma_->dg_sq_buffer(0, 1).phys_addr, mp->prealloc_phys(1));
    EXPECT_EQ(dma_->dg_sq_buffer(3, 128).phys_addr, mp->prealloc_phys(512));
    EXPECT_EQ(dma_->dg_cq_buffer(0, 1).phys_addr, mp->prealloc_phys(513));
    EXPECT_EQ(dma_->dg_cq_buffer(3, 128).phys_addr, mp->prealloc_phys(1024));
    EXPECT_EQ(dma_->pd_doorbell_page(0).phys_addr, mp->prealloc_phys(5185));
    EXPECT_EQ(dma_->pd_doorbell_page(31).phys_addr, mp->prealloc_phys(5216));
    EXPECT_EQ(dma_->dg_doorbell_page(0).phys_addr, mp->prealloc_phys(5217));
    EXPECT_EQ(dma_->dg_doorbell_page(3).phys_addr, mp->prealloc_phys(5220));
    EXPECT_EQ(dma_->bar1_windows(), nullptr);

    // The IPC page as initialisation leaves it.
    IPCPage* page = dma_->ipc();
    // A non-zero value first, so that the zero found after the reset is the reset's doing.
    page->bg_pos = 77;
    ipc_page_reset(page);
    EXPECT_EQ(page->bg_pos, 0u);
    EXPECT_EQ(page->rebuilding_dg_id, -1);

    // The page pointer above is dead after this. The device's registry must be empty too: a range
    // merely queued for unmapping would still be counted there.
    dma_.reset();
    EXPECT_EQ(live_mappings(), before);
    EXPECT_EQ(mp->counters().unmap_mismatches, 0u);
    EXPECT_EQ(gpu_->mapped_count(), 0u);
}

// A node count of zero is a valid answer, not a failure: no pool is mapped and every offset stays
// -1, yet the preallocated buffers are mapped and usable.
TEST_F(GpuHostTest, DmaSpaceWithoutNodesStillMapsTheBuffers) {
    ASSERT_TRUE(create_gpu()) << log_.text();
    const uint32_t before = live_mappings();
    // Patches the first u32 of the driver's answer, the node count, to 0 for one call. The
    // positive return value shows the fault was accepted; without that check the test could run
    // against an unpatched answer.
    ASSERT_GT(lumra::sim::faults::add({{"point", "miniport.0x42400"},
                                       {"count", 1},
                                       {"action", {{"patch", {{{"offset", 0}, {"u32", 0}}}}}}}),
              0);
    ASSERT_TRUE(create_dma()) << log_.text();
    EXPECT_EQ(dma_->dma_pool().node_nr, 0u);
    EXPECT_EQ(live_mappings(), before + space_mappings(0));
    for (int64_t off : dma_->addr_offs()) ASSERT_EQ(off, -1);
    EXPECT_TRUE(dma_->pd_sq_buffer(4, 2, false).mapped());
}

// Driver answers the kernels and the host tables cannot index: more nodes than the tables
// hold, a node id past them, more pages outside a node's page table than its pool has.
struct PoolAnswer {
    const char* name;
    uint32_t offset;  // into the pool record
    uint32_t value;   // the u32 written there
    const char* line;
};

// Found by GoogleTest through argument-dependent lookup, so a failing case prints its name instead
// of the raw bytes of the struct.
void PrintTo(const PoolAnswer& c, std::ostream* os) { *os << c.name; }

class DmaSpacePoolAnswer : public GpuHostTest, public ::testing::WithParamInterface<PoolAnswer> {};

// Each case corrupts one field of an otherwise good answer, so the refusal can only come from that
// field.
TEST_P(DmaSpacePoolAnswer, IsRefusedAndNothingStaysMapped) {
    const PoolAnswer& c = GetParam();
    ASSERT_TRUE(create_gpu()) << log_.text();
    const uint32_t before = live_mappings();
    ASSERT_GT(lumra::sim::faults::add({{"point", "miniport.0x42400"},
                                       {"count", 1},
                                       {"action", {{"patch", {{{"offset", c.offset},
                                                               {"u32", c.value}}}}}}}),
              0);
    EXPECT_FALSE(create_dma());
    EXPECT_TRUE(log_.has(c.line)) << log_.text();
    EXPECT_EQ(live_mappings(), before);
    EXPECT_EQ(gpu_->mapped_count(), 0u);
}

// The values sit just past a limit where one is tested: 129 nodes against 128, node id 128 against
// 0 to 127, 16385 pages outside against a pool of 16384. The field left unpatched shows its normal
// value in the message, 16352 outside, which leaves 32 pages inside.
INSTANTIATE_TEST_SUITE_P(
    Answers, DmaSpacePoolAnswer,
    ::testing::Values(
        PoolAnswer{"NodeCount", 0x000, 129,
                   "error Failed to get DMA pool from kernel: invalid pool description"},
        PoolAnswer{"NodeId", 0x024, 128,
                   "error Failed to get DMA pool from kernel: invalid pool description"},
        PoolAnswer{"GpuPagesOutside", 0x008, 20000,
                   "error Failed to get DMA pool from kernel: kernel pool 16384 pages with 16352 "
                   "outside the page table, GPU pool 16384 pages with 20000 outside"},
        PoolAnswer{"KernelPagesOutside", 0x004, 16385,
                   "error Failed to get DMA pool from kernel: kernel pool 16384 pages with 16385 "
                   "outside the page table, GPU pool 16384 pages with 16352 outside"}),
    [](const auto& info) { return std::string(info.param.name); });

struct CreateFailure {
    const char* name;
    const char* point;
    // Counts calls to the point from 1; the calls before it succeed and leave mappings to undo.
    int nth;
    const char* line;  // nullptr: no message of its own
};

class DmaSpaceCreateFailure : public GpuHostTest,
                              public ::testing::WithParamInterface<CreateFailure> {};

// Two pool nodes: map calls are kernel pool 0, GPU pool 0, kernel pool 1, GPU pool 1, then the
// IPC page and the queue buffers.
TEST_P(DmaSpaceCreateFailure, UndoesEveryMapping) {
    const CreateFailure& c = GetParam();
    ASSERT_TRUE(create_gpu()) << log_.text();
    const uint32_t before = live_mappings();
    ASSERT_GT(fail_point(c.point, 31, c.nth), 0);
    EXPECT_FALSE(create_dma());
    // Cases without a message still go through the rollback checks below.
    if (c.line) {
        EXPECT_TRUE(log_.has(c.line)) << log_.text();
    }
    EXPECT_EQ(live_mappings(), before);
    EXPECT_EQ(gpu_->mapped_count(), 0u);
    EXPECT_EQ(miniport()->counters().unmap_mismatches, 0u);
}

// This profile reports one node, so map calls 1 and 2 are its pools and call 3 is preallocated
// buffer 0, the IPC page. The last case fails call 5223, buffer index 5220, when 5222 mappings
// already exist and must all be undone.
INSTANTIATE_TEST_SUITE_P(
    Steps, DmaSpaceCreateFailure,
    ::testing::Values(CreateFailure{"pool", "miniport.0x42400", 1,
                                    "error Failed to get DMA pool from kernel"},
                      CreateFailure{"kern_pool", "miniport.0x42404", 1,
                                    "error Failed to map Kern DMA pools from kernel"},
                      CreateFailure{"gpu_pool", "miniport.0x42404", 2,
                                    "error Failed to map GPU DMA pools from kernel"},
                      CreateFailure{"prealloc", "miniport.0x4240C", 1,
                                    "error Failed to get DMA addrs from kernel"},
                      CreateFailure{"ipc_page", "miniport.0x42404", 3, nullptr},
                      CreateFailure{"group_cq", "miniport.0x42404", 5, nullptr},
                      CreateFailure{"last_doorbell", "miniport.0x42404", 2 + 5221, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

class DualNodeTest : public GpuHostTest {
  protected:
    // Set before the suite's first test and removed after its last, so that suites run later in
    // the same process get the default profile again.
    static void SetUpTestSuite() { ::setenv("LUMRA_SIM_PROFILE", "dual-node", 1); }
    static void TearDownTestSuite() { ::unsetenv("LUMRA_SIM_PROFILE"); }
};

TEST_F(DualNodeTest, MapsBothNodesAndRollsBackAtTheSecondGpuPool) {
    ASSERT_TRUE(create_gpu()) << log_.text();
    const uint32_t before = live_mappings();
    ASSERT_TRUE(create_dma()) << log_.text();
    ASSERT_EQ(dma_->dma_pool().node_nr, 2u);
    EXPECT_EQ(live_mappings(), before + space_mappings(2));
    for (int id : {0, 1}) {
        EXPECT_NE(dma_->addr_offs()[id], -1);
        EXPECT_NE(dma_->addr_offs()[128 + id], -1);
        EXPECT_NE(dma_->addr_offs()[256 + id], -1);
        EXPECT_NE(dma_->addr_offs()[384 + id], -1);
    }
    dma_.reset();
    EXPECT_EQ(live_mappings(), before);

    // Counting starts when the fault is armed, not with the successful create above. Call 4 is
    // node 1's GPU pool, so three pool mappings have to be rolled back, including both of node 0.
    ASSERT_GT(fail_point("miniport.0x42404", 31, 4), 0);
    EXPECT_FALSE(create_dma());
    EXPECT_TRUE(log_.has("error Failed to map GPU DMA pools from kernel")) << log_.text();
    EXPECT_EQ(live_mappings(), before);
    EXPECT_EQ(gpu_->mapped_count(), 0u);
}

}  // namespace
}  // namespace gpu_test
