// BAR1 windows: window flags by processor, page sums, and the carving of the windows.
#include <lumrasim/console.h>

#include "lumraserver/gpu/bar1_dma.h"
#include "lumraserver/gpu/bar1_windows.h"
#include "lumraserver/gpu/gpu_test_fixture.h"

namespace gpu_test {
namespace {

using namespace lumra;

TEST(Bar1WindowFlags, FollowTheProcessorBrand) {
    struct Case {
        const char* brand;
        uint32_t flags;
    };
    for (const Case& c :
         {Case{"AMD EPYC 7543 32-Core Processor", 0x1F7},
          Case{"AMD Ryzen Threadripper PRO 5975WX 32-Cores", 0x1F7},
          Case{"AMD Ryzen Threadripper PRO 7975WX", 0x194},
          Case{"Intel(R) Xeon(R) Gold 6338 CPU @ 2.00GHz", 0x196},
          Case{"Intel(R) Xeon(R) Platinum 8480+", 0x196},
          Case{"Intel(R) Core(TM) i9-13900K", 0x194}, Case{"Sim Virtual CPU @ 2.00GHz", 0x194}})
        EXPECT_EQ(bar1_window_flags(c.brand), c.flags) << c.brand;
    EXPECT_EQ(bar1_window_pages(0x1F7), 3354u);
    EXPECT_EQ(bar1_window_pages(0x1FF), 3482u);
    EXPECT_EQ(bar1_window_pages(0x194), 772u);
}

TEST(Bar1WindowFlags, BrandStringComesFromCpuid) {
    lumra::sim::TempHost host;
    lumra::sim::set_cpu_brand("AMD EPYC 9654 96-Core Processor");
    EXPECT_EQ(cpu_brand_string(), "AMD EPYC 9654 96-Core Processor");
    lumra::sim::set_cpu_brand("");
}

TEST_F(GpuHostTest, TooManyWindowPagesFail) {
    ASSERT_TRUE(create_gpu());
    EXPECT_EQ(Bar1Windows::create(gpu_, 0x1FF), nullptr);
    EXPECT_TRUE(log_.has("warning Insufficient BAR1 window: 3482")) << log_.text();
    // Within the limit the BAR1 memory itself is refused: this GPU has no BAR1 support.
    log_.clear();
    EXPECT_EQ(Bar1Windows::create(gpu_, 0x1F7), nullptr);
    EXPECT_EQ(log_.count_level("warning"), 0u) << log_.text();
    uint64_t addr = 0;
    std::vector<DMAMapping> pages;
    EXPECT_EQ(bar1_dma_alloc(*gpu_, &addr, 65536, pages), -12);
}

// Pages as bar1_dma_alloc would hand them out; only the counter pages need real memory.
struct FakePages {
    explicit FakePages(uint32_t n) : counters(3 * 8192) {
        for (uint32_t i = 0; i < n; ++i) {
            const uint64_t off = uint64_t(i) * kBar1PageBytes;
            pages.push_back(
                {0x10000000000ull + off, 0x20000000000ull + off, 0xE000000000ull + off});
        }
        for (int i = 0; i < 3; ++i)
            pages[n - 3 + i].host_addr = reinterpret_cast<uint64_t>(counters.data() + i * 8192);
    }
    std::vector<DMAMapping> pages;
    std::vector<uint64_t> counters;
};

TEST_F(GpuHostTest, WindowsAreCarvedInBitOrder) {
    ASSERT_TRUE(create_gpu());
    FakePages fake(772);  // flags 0x194: bits 2, 4, 7 and 8
    const auto pages = fake.pages;
    Bar1Windows w(gpu_, 0x194, 0, fake.pages);
    // Group SQs take one page each, then the group doorbell pages share one page.
    EXPECT_EQ(w.entry(kPreallocGroupSq).phys_addr, pages[0].phys_addr);
    EXPECT_EQ(w.entry(kPreallocGroupSq + 511).gpu_addr, pages[511].gpu_addr);
    EXPECT_EQ(w.entry(kPreallocDoorbells + 33).phys_addr, pages[512].phys_addr + 4096);
    EXPECT_EQ(w.entry(kPreallocDoorbells + 31).phys_addr, 0u)
        << "drive doorbells stay kernel memory";
    EXPECT_EQ(w.entry(kPreallocDriveSq).phys_addr, 0u) << "bit 0 is clear";
    EXPECT_EQ(w.entry(5221).phys_addr, pages[513].phys_addr);
    EXPECT_EQ(w.entry(5476).phys_addr, pages[768].phys_addr);
    EXPECT_EQ(w.entry(5477).phys_addr, pages[769].phys_addr);
    EXPECT_EQ(w.hand_over_record()[5479], pages[771].phys_addr);
    ASSERT_TRUE(w.has_counter_pages());
    EXPECT_EQ(w.counter_page_gaddrs()[0], pages[769].gpu_addr);

    const uint64_t* words = w.counter_page_host(0);
    for (int k : {0, 10}) {
        EXPECT_EQ(words[715 * k + 0], 1u);
        EXPECT_EQ(words[715 * k + 2], 1u);
        EXPECT_EQ(words[715 * k + 3], 0u);
        EXPECT_EQ(words[715 * k + 6], 2u);
    }
    // The clock value follows the kernels' requests, and always when forced.
    w.clock_update(true);
    EXPECT_EQ(words[7866], 1695u);
    const_cast<uint64_t*>(words)[7866] = 0;
    w.clock_update(false);
    EXPECT_EQ(words[7866], 0u);
    const_cast<uint64_t*>(words)[7865] = 1;
    w.clock_update(false);
    EXPECT_EQ(words[7866], 1695u);

    // With bits 0 and 1 the drive queues come first: two 32 KiB buffers per page.
    FakePages more(1040 + 260);
    Bar1Windows d(gpu_, 0x3, 0, more.pages);
    EXPECT_EQ(d.entry(kPreallocDriveSq + 1).phys_addr, more.pages[0].phys_addr + 32768);
    EXPECT_EQ(d.entry(kPreallocDriveSq + 2079).phys_addr, more.pages[1039].phys_addr + 32768);
    EXPECT_EQ(d.entry(kPreallocDriveCq + 9).phys_addr, more.pages[1041].phys_addr + 8192);
    EXPECT_FALSE(d.has_counter_pages());
}

}  // namespace
}  // namespace gpu_test
