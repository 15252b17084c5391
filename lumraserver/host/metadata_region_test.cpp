#include "lumraserver/host/metadata_region.h"
#include "lumraserver/host/reference_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace lumra {
namespace {

// The client reads the header and the configuration copy from these places on a drive the
// server wrote, so the layout must be fixed and the regions must not overlap.
TEST(MetadataRegionTest, HeaderThenConfigurationCopyInsideTheReservedTail) {
    constexpr uint64_t kReservedTailBytes = 64ull << 20;
    const auto& header = kMetadataRegions[kMetaHeaderRegion];
    const auto& config = kMetadataRegions[kMetaConfigRegion];
    EXPECT_STREQ(header.name, "LUMRA_META_HEADER");
    EXPECT_EQ(header.offset, 0u);
    EXPECT_EQ(header.max_size, 4096u);
    EXPECT_STREQ(config.name, "LUMRA_META_CONFIG");
    EXPECT_EQ(config.offset, header.offset + header.max_size);
    EXPECT_EQ(config.max_size, 2u << 20);
    EXPECT_LE(config.offset + config.max_size, kReservedTailBytes);
    static_assert(kMetadataRegions.size() == 2);
}

class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

  private:
    std::optional<std::string> saved_;
};

TEST(ReferenceTimeTest, LocalMidnightOfNewYear2021) {
    struct Case {
        const char* tz;
        int64_t expected;
    };
    // POSIX TZ strings: "XXX-8" is eight hours east of UTC; the summer-time zone checks that
    // daylight saving is off for a January date even where a rule exists.
    const Case cases[] = {
        {"UTC0", 1609459200},
        {"CST-8", 1609459200 - 8 * 3600},
        {"EST5EDT,M3.2.0,M11.1.0", 1609459200 + 5 * 3600},
    };
    for (const auto& c : cases) {
        ScopedTimeZone zone(c.tz);
        EXPECT_EQ(compute_reference_time(), c.expected) << c.tz;
    }
    EXPECT_NE(reference_time(), -1) << "the start-up value is a real instant";
}

}  // namespace
}  // namespace lumra
