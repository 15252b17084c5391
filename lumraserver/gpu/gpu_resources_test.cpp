// The device-table upload against the simulated miniport's pools.
#include <cstring>

#include <cuda_runtime_api.h>

#include "lumraserver/gpu/device/gpu_queue.h"
#include "lumraserver/gpu/gpu_resources.h"
#include "lumraserver/gpu/gpu_test_fixture.h"
#include "lumraserver/gpu/nvme_qp_table.h"

namespace gpu_test {
namespace {

using namespace lumra;

// A host copy of a device variable (arrays included).
template <class T>
struct Copy {
    // Wrapping the value lets read_symbol return array variables, which a C++ function cannot
    // return directly.
    T value;
};
// T is deduced with its array bound, so sizeof(T) covers the whole variable. A failed copy is
// recorded as a test failure and yields zeros, and the test goes on.
template <class T>
Copy<T> read_symbol(const T& symbol) {
    Copy<T> copy{};
    EXPECT_EQ(cudaMemcpyFromSymbol(&copy.value, &symbol, sizeof(T), 0, cudaMemcpyDeviceToHost),
              cudaSuccess);
    return copy;
}

// Gives each test a DMA space and a freshly reset queue-pair table, and releases the device tables
// afterwards, since their record is process-wide and would otherwise carry over into the next
// test.
class GpuResourcesTest : public GpuHostTest {
  protected:
    void SetUp() override {
        GpuHostTest::SetUp();
        ASSERT_TRUE(create_dma()) << log_.text();
        nvme_qp_table_reset();
    }
    void TearDown() override {
        // Released before the base class takes down what it set up.
        gpu_free_resources();
        GpuHostTest::TearDown();
    }
    // Asks the getters for all 128 node slots and the BAR1 table, so a table left under an
    // unexpected node id is found too.
    bool no_tables_left() {
        for (int n = 0; n < 128; ++n)
            if (gpu_kern_page_table(n) || gpu_gpu_page_table(n)) return false;
        return gpu_bar1_page_table() == nullptr;
    }
};

TEST_F(GpuResourcesTest, OneNodeUploadsItsTablesAndNoBar1) {
    // Known non-zero values are planted first, so that the check at the end can tell an untouched
    // variable from one overwritten with zeros.
    const uint64_t marker[3] = {11, 22, 33};
    ASSERT_EQ(cudaMemcpyToSymbol(&bar1_counter_pages, marker, 24, 0, cudaMemcpyHostToDevice),
              cudaSuccess);
    ASSERT_EQ(gpu_init_resources(*dma_), 0) << log_.text();

    const LUMRA_DMA_Pool& pool = dma_->dma_pool();
    const int n = pool.node_id[0];
    const auto uploaded_pool = read_symbol(dma_pool);
    EXPECT_EQ(std::memcmp(&uploaded_pool.value, &pool, sizeof pool), 0);
    const auto offs = read_symbol(addr_offs);
    EXPECT_EQ(std::memcmp(offs.value, dma_->addr_offs().data(), sizeof offs.value), 0);
    std::vector<NVMeQueuePair> qps(kQueuePairCount);
    ASSERT_EQ(cudaMemcpyFromSymbol(qps.data(), &nvme_qps, qps.size() * sizeof qps[0], 0,
                                   cudaMemcpyDeviceToHost),
              cudaSuccess);
    EXPECT_EQ(qps[1234].sq_phys, ~0ull) << "entries never set up are all ones";

    // Index n of both lists points at a device copy of the node's page table; the rest is null.
    const auto kern_copy = read_symbol(kern_paddr_tbls);
    const auto& kern = kern_copy.value;
    const auto gpu_copy = read_symbol(gpu_paddr_tbls);
    const auto& gpu = gpu_copy.value;
    for (int i = 0; i < 128; ++i) {
        ASSERT_EQ(kern[i] != nullptr, i == n) << i;
        ASSERT_EQ(gpu[i] != nullptr, i == n) << i;
    }
    EXPECT_EQ(kern[n], gpu_kern_page_table(n));
    uint64_t entries[4];
    // The pointer arithmetic counts 8-byte entries, so this reads from byte 8000 of the table,
    // past its first 4096-byte page. Entry 1000 must be the pool's base plus 4096000, and the next
    // three follow one page apart.
    ASSERT_EQ(cudaMemcpy(entries, kern[n] + 1000, sizeof entries, cudaMemcpyDeviceToHost),
              cudaSuccess);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(entries[i], pool.kern_pool[n] + 4096ull * (1000 + i));
    // The same rule for the GPU pool: entry 7 is its base plus 28672.
    ASSERT_EQ(cudaMemcpy(entries, gpu[n] + 7, sizeof entries, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(entries[0], pool.gpu_pool[n] + 4096ull * 7);

    // This DMA space has no BAR1 windows, so the overload passes zeros and nulls, and these must
    // really be written to the device.
    EXPECT_EQ(read_symbol(bar1_paddr_base).value, 0u);
    EXPECT_EQ(read_symbol(bar1_gaddr_base).value, 0u);
    EXPECT_EQ(read_symbol(bar1_page_nr).value, 0u);
    EXPECT_EQ(read_symbol(bar1_paddr_tbl).value, nullptr);
    EXPECT_EQ(read_symbol(bar1_gaddr_pdprp).value, 0u);
    EXPECT_EQ(read_symbol(bar1_gaddr_pdp2p).value, 0u);
    const auto counters = read_symbol(bar1_counter_pages);
    EXPECT_EQ(counters.value[1], 22u) << "not written without counter pages";

    gpu_free_resources();
    EXPECT_TRUE(no_tables_left());
}

// Calls the long overload with made-up addresses, so the BAR1 path is covered without a DMA space
// that has windows. The values are only stored and compared here.
TEST_F(GpuResourcesTest, Bar1ArgumentsReachTheirVariables) {
    const uint64_t pages[2] = {0xE000000000ull, 0xE000010000ull};
    const uint64_t counters[3] = {0x111000, 0x222000, 0x333000};
    ASSERT_EQ(
        gpu_init_resources(dma_->dma_pool(), dma_->addr_offs().data(), 0xE000000000ull,
                           0x7000000000ull, 2, pages, 0x7000020000ull, 0x7000030000ull, counters),
        0)
        << log_.text();
    EXPECT_EQ(read_symbol(bar1_paddr_base).value, 0xE000000000ull);
    EXPECT_EQ(read_symbol(bar1_page_nr).value, 2u);
    EXPECT_EQ(read_symbol(bar1_gaddr_pdp2p).value, 0x7000030000ull);
    // The variable holds a device address, so the table needs a second copy through that pointer;
    // this also shows that the pointer refers to readable device memory.
    uint64_t* table = read_symbol(bar1_paddr_tbl).value;
    ASSERT_NE(table, nullptr);
    uint64_t copy[2];
    ASSERT_EQ(cudaMemcpy(copy, table, sizeof copy, cudaMemcpyDeviceToHost), cudaSuccess);
    // The second entry shows that the size was taken as 8 bytes per page, 16 here, and not as a
    // single entry.
    EXPECT_EQ(copy[1], pages[1]);
    const auto written = read_symbol(bar1_counter_pages);
    // Checking the last of the three addresses shows that all 24 bytes arrived.
    EXPECT_EQ(written.value[2], 0x333000u);
}

// One failing step of the upload: the nth call of the runtime function named by point returns
// code, and gpu_init_resources must then return result.
struct UploadFailure {
    const char* name;
    const char* point;
    // Counted from 1, in the order the upload makes its calls.
    int nth;
    // The CUDA error number to inject: 1 is an invalid value, 2 a failed memory allocation and 98
    // an invalid device function.
    int code;
    int result;
    const char* line;  // nullptr: none of its own
};

class GpuResourcesFailure : public GpuResourcesTest,
                            public ::testing::WithParamInterface<UploadFailure> {};

TEST_P(GpuResourcesFailure, LeavesNoDeviceTableBehind) {
    const UploadFailure& c = GetParam();
    // Armed after SetUp, so that the failure falls in the upload and not in the creation of the
    // DMA space.
    ASSERT_GT(fail_point(c.point, c.code, c.nth), 0);
    EXPECT_EQ(gpu_init_resources(*dma_), c.result);
    if (c.line) {
        EXPECT_TRUE(log_.has(c.line)) << log_.text();
    }
    // Holds for failures before the first allocation as well as for those after, where the upload
    // itself has to free what it had built.
    EXPECT_TRUE(no_tables_left());
}

// The numbers follow the call order in gpu_init_resources for one node without BAR1 windows.
// Symbol copies 1 to 3 are the pool, offsets and queue pairs, 4 and 5 the two lists, 6 to 8 the
// BAR1 base values, and 9 to 11 the table pointer, pdprp and pdp2p. Allocation 1 is the kernel
// table and 2 the GPU table, so failing the second cudaMemcpy leaves both allocated. Adding or
// moving a copy in the upload means renumbering these cases. Table failures have no log line
// because upload_table only returns a code.
INSTANTIATE_TEST_SUITE_P(
    Steps, GpuResourcesFailure,
    ::testing::Values(UploadFailure{"pool", "cuda.cudaMemcpyToSymbol", 1, 1, -5,
                                    "error Unable to copy LUMRA_DMA_Pool to device memory"},
                      UploadFailure{"offsets", "cuda.cudaMemcpyToSymbol", 2, 1, -5,
                                    "error Unable to copy dmapool_paddr to device memory"},
                      UploadFailure{"qps", "cuda.cudaMemcpyToSymbol", 3, 1, -5,
                                    "error Unable to copy nvme_qps to device memory"},
                      UploadFailure{"kern_table_alloc", "cuda.cudaMalloc", 1, 2, -12, nullptr},
                      UploadFailure{"gpu_table_alloc", "cuda.cudaMalloc", 2, 2, -12, nullptr},
                      UploadFailure{"table_copy", "cuda.cudaMemcpy", 2, 1, -5, nullptr},
                      UploadFailure{"kern_list", "cuda.cudaMemcpyToSymbol", 4, 1, -5,
                                    "error Unable to copy kern_apddr_tbls to device memory"},
                      UploadFailure{"pdp2p", "cuda.cudaMemcpyToSymbol", 11, 1, -5,
                                    "error Unable to copy bar1_pdp2p to device memory"},
                      UploadFailure{
                          "init_kernel", "cuda.cudaLaunchKernel", 1, 98, -5,
                          "error Launch init_after_upload Error: invalid device function"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace gpu_test
