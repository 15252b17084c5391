// A reset of the simulated GPU takes back everything a test can leave on it, so that a test
// binary passes run whole and in any order, not only one test per process.
#include <cuda.h>
#include <nvml.h>

#include <cstring>
#include <vector>

#include "cuda_test_support.h"
#include "simt_test_kernels.h"

using namespace cuda_test;

namespace {

class GpuReset : public FreshGpu {};

TEST_F(GpuReset, DeviceVariablesGetBackTheBytesTheyStartedWith) {
    // simt_test_answer is reached through its registered name, and a local reference bound to its
    // device storage stands in for the variable in the symbol copies below.
    lumra::sim::cuda::SymbolInfo answer;
    ASSERT_TRUE(lumra::sim::cuda::find_symbol("simt_test_answer", &answer));
    const std::uint32_t& simt_test_answer = *static_cast<const std::uint32_t*>(answer.address);
    const std::uint32_t seven = 7;
    ASSERT_EQ(cudaMemcpyToSymbol(simt_test_answer, &seven, 4), cudaSuccess);
    std::vector<unsigned char> ones(sizeof(simt_test_small), 0xFF);
    ASSERT_EQ(cudaMemcpyToSymbol(simt_test_small, ones.data(), ones.size()), cudaSuccess);
    // The size is 5 * 4096 + 100 = 20580 bytes, not a whole number of pages, and each byte is set
    // non-zero so that a stretch the reset misses shows up in the comparison.
    std::vector<unsigned char> pattern(simt_test::kPoolBytes, 0x5A);
    ASSERT_EQ(cudaMemcpyToSymbol(simt_test_pool, pattern.data(), pattern.size()), cudaSuccess);

    lumra::sim::cuda::reset_for_tests();

    std::uint32_t value = 0;
    ASSERT_EQ(cudaMemcpyFromSymbol(&value, simt_test_answer, 4), cudaSuccess);
    EXPECT_EQ(value, 42u) << "a constant gets its initial value back";
    // The buffers start as 0xEE, so a copy that reports success without writing cannot pass for
    // zeroed device memory.
    std::vector<unsigned char> small(sizeof(simt_test_small), 0xEE);
    ASSERT_EQ(cudaMemcpyFromSymbol(small.data(), simt_test_small, small.size()), cudaSuccess);
    EXPECT_EQ(small, std::vector<unsigned char>(small.size(), 0));
    // The pool's head, whole pages and tail are cleared by different means.
    std::vector<unsigned char> pool(simt_test::kPoolBytes, 0xEE);
    ASSERT_EQ(cudaMemcpyFromSymbol(pool.data(), simt_test_pool, pool.size()), cudaSuccess);
    EXPECT_EQ(pool, std::vector<unsigned char>(pool.size(), 0));
}

TEST_F(GpuReset, KernelAttributesLimitsFlagsAndContextsGetTheirDefaults) {
    // 0x9200 is 37376 bytes, below the default of 49152. If the reset left it in place, the launch
    // at 48 * 1024 at the end of this test would be refused.
    ASSERT_EQ(cudaFuncSetAttribute(add_one, cudaFuncAttributeMaxDynamicSharedMemorySize, 0x9200),
              cudaSuccess);
    ASSERT_EQ(cudaFuncSetAttribute(add_one, cudaFuncAttributePreferredSharedMemoryCarveout, 100),
              cudaSuccess);
    ASSERT_EQ(cudaDeviceSetLimit(cudaLimitStackSize, 4096), cudaSuccess);
    ASSERT_EQ(cudaSetDeviceFlags(cudaDeviceMapHost), cudaSuccess);
    CUcontext context = nullptr;
    // The retain has no matching release here: bringing the count back to 0 is left to the reset.
    ASSERT_EQ(cuDevicePrimaryCtxRetain(&context, 0), CUDA_SUCCESS);
    lumra::sim::cuda::set_executor_mode(lumra::sim::cuda::ExecutorMode::Deterministic, 9);

    lumra::sim::cuda::reset_for_tests();

    cudaFuncAttributes attributes{};
    ASSERT_EQ(cudaFuncGetAttributes(&attributes, add_one), cudaSuccess);
    EXPECT_EQ(attributes.maxDynamicSharedSizeBytes, 48 * 1024);
    EXPECT_EQ(attributes.preferredShmemCarveout, -1);
    std::size_t stack = 0;
    ASSERT_EQ(cudaDeviceGetLimit(&stack, cudaLimitStackSize), cudaSuccess);
    EXPECT_EQ(stack, 1024u);
    // All bits start set, so a call that leaves the variable untouched fails the comparison with
    // 0.
    unsigned int flags = ~0u;
    ASSERT_EQ(cudaGetDeviceFlags(&flags), cudaSuccess);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(lumra::sim::cuda::primary_context_retains(0), 0);
    // A launch at the default maximum works again.
    std::uint32_t* words = nullptr;
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&words), 4), cudaSuccess);
    EXPECT_EQ(launch(add_one, 1, 32, 48 * 1024, nullptr, words, 1u), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

TEST_F(GpuReset, StreamsErrorsAndNvmlStartOver) {
    cudaStream_t stream = nullptr;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    ASSERT_EQ(nvmlInit_v2(), NVML_SUCCESS);
    ASSERT_EQ(launch(trap_in_block, 2, 64, 0, stream, 1u), cudaSuccess);
    // The launch only queues the grid. Waiting here makes sure that block 1 has trapped and the
    // context has failed before the reset, otherwise there would be no sticky error to clear.
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaErrorLaunchFailure);

    lumra::sim::cuda::reset_for_tests();

    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "neither sticky nor last error is left";
    // The stream is never destroyed by the test. The reset drops it, so the old handle must be
    // refused rather than report the earlier failure.
    EXPECT_EQ(cudaStreamQuery(stream), cudaErrorInvalidResourceHandle);
    // A shutdown succeeds only while an initialisation is outstanding, so this error shows that
    // the one made above is forgotten.
    EXPECT_EQ(nvmlShutdown(), NVML_ERROR_UNINITIALIZED);
    void* p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, 64), cudaSuccess);
}

}  // namespace
