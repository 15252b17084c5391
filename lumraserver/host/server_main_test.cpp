#include "lumraserver/host/server_main.h"

#include <gtest/gtest.h>

namespace lumra {
namespace {

TEST(ServerMainTest, WorkerCountIsTheUnsignedCpuCountCappedAt128) {
    struct Case {
        int cpu_count;
        uint32_t workers;
    };
    // A failed query (-5) compares as a huge unsigned number and so gets the cap.
    const Case cases[] = {{16, 16}, {128, 128}, {129, 128}, {200, 128}, {-5, 128}, {1, 1}};
    for (const auto& c : cases) EXPECT_EQ(worker_count_for(c.cpu_count), c.workers) << c.cpu_count;
}

TEST(ServerMainTest, ListensOnLoopbackOnly) {
    EXPECT_EQ(listen_address(50056), "127.0.0.1:50056");
    EXPECT_EQ(listen_address(6000), "127.0.0.1:6000");
}

}  // namespace
}  // namespace lumra
