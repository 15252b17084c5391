// The ThreadSanitizer build sees the races of device code: a plain store of a lane that nothing
// orders against the host's access to the same word is reported, after earlier launches on the
// same threads, and launches that the host orders are not. Each case runs in a child process
// (its report ends that process) whose output the case reads; in the other builds there is
// nothing to see. (Races between blocks are seen too, but only where none of the executor's own
// locks happens to order the blocks, which depends on timing: no case of this table.)
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "../devices/child_process.h"
#include "cuda_test_support.h"
#include "simt_test_kernels.h"

#if defined(__SANITIZE_THREAD__)
#define LUMRA_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LUMRA_TEST_TSAN 1
#endif
#endif

namespace {

using cuda_test::launch;

// A grid of two blocks on each stream first, each block to a word of its own, so that the
// racing lanes run on fibers whose sanitizer state an earlier launch of the same thread had.
void warm_up(cudaStream_t a, cudaStream_t b, std::uint32_t* words, const std::uint32_t* seen) {
    ASSERT_EQ(launch(racy_store, 2, 64, 0, a, words + 1, 1u), cudaSuccess);
    ASSERT_EQ(launch(racy_store, 2, 64, 0, b, words + 3, 1u), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(a), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(b), cudaSuccess);
    // Not a race: the host synchronised with both grids.
    ASSERT_EQ(seen[1] + seen[2] + seen[3] + seen[4], 6u);
}

// The child's part: one scenario of the table below.
void run_scenario(const std::string& name) {
    lumra::sim::TempHost host;
    lumra::sim::cuda::reset_for_tests();
    cudaStream_t a = nullptr, b = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&a, cudaStreamNonBlocking), cudaSuccess);
    ASSERT_EQ(cudaStreamCreateWithFlags(&b, cudaStreamNonBlocking), cudaSuccess);
    cuda_test::MappedHostPage page;
    std::uint32_t* words = page.device<std::uint32_t>();
    std::uint32_t* seen = page.host<std::uint32_t>();
    warm_up(a, b, words, seen);
    if (name == "host-store") {
        ASSERT_EQ(launch(racy_store, 1, 64, 0, a, words, 0u), cudaSuccess);
        seen[0] = 7;  // before the host waits for the grid
    } else if (name == "host-load") {
        ASSERT_EQ(launch(racy_store, 2, 64, 0, b, words, 1u), cudaSuccess);
        EXPECT_LE(seen[1], 2u);
    } else if (name == "ordered-launches") {
        ASSERT_EQ(launch(racy_store, 1, 64, 0, a, words, 0u), cudaSuccess);
        ASSERT_EQ(cudaStreamSynchronize(a), cudaSuccess);
        ASSERT_EQ(launch(racy_store, 1, 64, 0, b, words, 0u), cudaSuccess);
        ASSERT_EQ(cudaStreamSynchronize(b), cudaSuccess);
        seen[0] = 7;
        ASSERT_EQ(launch(racy_store, 1, 64, 0, a, words, 0u), cudaSuccess);
    } else {
        FAIL() << "no scenario " << name;
    }
    EXPECT_EQ(cudaStreamSynchronize(a), cudaSuccess);
    EXPECT_EQ(cudaStreamSynchronize(b), cudaSuccess);
    cudaStreamDestroy(a);
    cudaStreamDestroy(b);
}

struct RaceCase {
    const char* scenario;
    bool race;
};

class SanitizedRaces : public ::testing::TestWithParam<RaceCase> {};

TEST_P(SanitizedRaces, AreReportedWhereNothingOrdersTheLanes) {
#if !defined(LUMRA_TEST_TSAN)
    GTEST_SKIP() << "only the ThreadSanitizer build sees races";
#else
    const RaceCase c = GetParam();
    int status = 0;
    std::string out = lumra::sim::testing::child_output(c.scenario, &status);
    const bool reported = out.find("ThreadSanitizer: data race") != std::string::npos;
    const bool in_kernel = out.find("racy_store") != std::string::npos;
    // The child's report must not pass for one of this process (the sanitizer stage fails a
    // case on any report in its output), so it is shown with its marker taken apart.
    for (std::size_t at; (at = out.find("ThreadSanitizer")) != std::string::npos;)
        out.replace(at, 15, "Thread-Sanitizer");
    ASSERT_TRUE(WIFEXITED(status)) << out;
    if (c.race) {
        EXPECT_TRUE(reported && in_kernel) << "no report of the race in racy_store:\n" << out;
        EXPECT_NE(WEXITSTATUS(status), 0);
    } else {
        EXPECT_FALSE(reported) << out;
        EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    }
#endif
}

INSTANTIATE_TEST_SUITE_P(Cases, SanitizedRaces,
                         ::testing::Values(RaceCase{"host-store", true},
                                           RaceCase{"host-load", true},
                                           RaceCase{"ordered-launches", false}),
                         [](const auto& info) {
                             std::string name = info.param.scenario;
                             for (char& ch : name)
                                 if (ch == '-') ch = '_';
                             return name;
                         });

// The other process of the cases above (see child_process.h).
TEST(ChildProcess, ActsWhenAsked) {
    const char* action = std::getenv("LUMRA_TEST_CHILD");
    ASSERT_NE(action, nullptr);
    run_scenario(action);
}

}  // namespace
