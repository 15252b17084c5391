/*
 * Checks version parsing, packing and formatting, and the layout and progress of record
 * identifiers. The version tests compare texts with packed numbers and captured log lines, and a
 * death test covers parts out of range. The identifier tests run on a simulated host; the layout
 * test sets its clock by hand so that the time part can be computed exactly, and the fixture
 * resets the clock afterwards.
 */
#include "lumraserver/core/config_versions.h"

#include <chrono>
#include <ctime>

#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <lumrasim/clock.h>
#include <lumrasim/testing.h>

#include "lumraserver/host/version.h"
#include "lumraserver/platform/platform_test_support.h"

namespace lumra {
namespace {

TEST(Versions, TextsParseAndPackAsTheBuildExpects) {
    struct Case {
        const char* text;
        int64_t packed;
    };
    // The good rows cover a suffix after the build, none at all, text between patch and build,
    // every part at its maximum, and all zero. The all-zero row shows that 0 is a valid result and
    // differs from the failure value -1.
    const Case cases[] = {
        {"1.2.6-185.ged154bd7.ad89", int64_t{1} << 40 | int64_t{2} << 32 | 6 << 16 | 185},
        {"1.2.6-185", int64_t{1} << 40 | int64_t{2} << 32 | 6 << 16 | 185},
        {"255.255.65535rc1-65535.x",
         int64_t{255} << 40 | int64_t{255} << 32 | 65535LL << 16 | 65535},
        {"0.0.0-0", 0},
        {"1.2.6", -1},  // no build number
        {"1.2.6-", -1},
        {"1.2-185", -1},
        {"v1.2.6-185", -1},
        {"", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_version_text(c.text), c.packed) << c.text;
}

TEST(Versions, BuildNumberAboveItsRangeIsCappedWithAWarning) {
    test::LogCapture log;
    EXPECT_EQ(parse_version_text("1.2.6-70000.local"),
              int64_t{1} << 40 | int64_t{2} << 32 | 6 << 16 | 65535);
    EXPECT_TRUE(log.has("warning Local build number 70000 detected; Build number set to 65535"))
        << log.text();
    // The debug line is written before the cap, so it still shows the number as it was parsed.
    EXPECT_TRUE(log.has("debug Lumra running version: 1.2.6-70000"));
}

TEST(Versions, UnparsableTextIsLogged) {
    test::LogCapture log;
    EXPECT_EQ(parse_version_text("nightly"), -1);
    EXPECT_TRUE(log.has("error Faile to parse Lumra version string: nightly")) << log.text();
}

TEST(Versions, TheBuildsOneVersionTextIsTheRunningVersion) {
    // The full text is pinned here. A change of the program's version has to be carried into this
    // literal and the two expectations after it.
    EXPECT_STREQ(version_text(), "1.2.6-185.ged154bd7.ad89");
    EXPECT_EQ(parse_running_version(), int64_t{1} << 40 | int64_t{2} << 32 | 6 << 16 | 185);
    // The suffix after the build number is not packed, so formatting the number gives the shorter
    // text.
    EXPECT_EQ(version_text(static_cast<uint64_t>(parse_running_version())), "1.2.6-185");
    EXPECT_STREQ(product_text(), "Vantorix SE");
}

TEST(Versions, PackedTextRoundTrips) {
    EXPECT_EQ(version_text(pack_version(1, 2, 2, 65535)), "1.2.2-65535");
    // This is the highest packed value of any 1.2.2 build; adding one gives 0x10200030000, which
    // is 1.2.3-0.
    EXPECT_EQ(pack_version(1, 2, 2, 65535), 0x1020002FFFFULL);
    EXPECT_EQ(version_text(pack_version(255, 0, 65535, 0)), "255.0.65535-0");
}

TEST(VersionsDeathTest, PartOutOfRangeIsABugcheck) {
    // In this style the child process starts the test program anew and runs this test from its
    // beginning, so the logger setup below also happens in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The process exit code is the low 8 bits of 999 on this platform.
    const auto exit_999 = ::testing::ExitedWithCode(999 & 0xFF);
    // EXPECT_EXIT matches what the child writes to stderr, so the logger is replaced by one that
    // writes there. The old one is dropped first because registering a name twice throws.
    spdlog::drop(kLoggerName);
    auto stderr_logger = std::make_shared<spdlog::logger>(
        kLoggerName, std::make_shared<spdlog::sinks::stderr_sink_mt>());
    spdlog::register_logger(stderr_logger);
    // Each row puts one part just past its limit and keeps the others in range, so the check
    // number shows which comparison fired.
    const struct {
        uint64_t major, minor, patch, build;
        int check;
    } cases[] = {
        {256, 0, 0, 0, 35}, {1, 256, 0, 0, 36}, {1, 2, 65536, 0, 37}, {1, 2, 3, 65536, 38}};
    for (const auto& c : cases) {
        EXPECT_EXIT(pack_version(c.major, c.minor, c.patch, c.build), exit_999,
                    "BUGCHECK FAILED: lumra_version : " + std::to_string(c.check));
    }
    // A text whose minor is out of range stops in the same way.
    EXPECT_EXIT(parse_version_text("1.256.0-1"), exit_999, "BUGCHECK FAILED: lumra_version : 36");
    // Keeps the stderr logger from staying registered for tests that run later in this process.
    spdlog::drop(kLoggerName);
}

class UniqueIdTest : public ::testing::Test {
  protected:
    // A test may leave the simulated clock in manual mode; without the reset that setting would
    // carry over to the next test.
    ~UniqueIdTest() override { sim::clock::reset(); }
    sim::TempHost host_;
};

TEST_F(UniqueIdTest, LayoutHoldsTimeRandomBitsAndKind) {
    // The clock stands at a known local time: 2021-01-02 00:00:01.234 local.
    std::tm calendar{};
    // The month stays 0, which is January, and mktime reads the fields as local time, as the
    // reference time is defined.
    calendar.tm_year = 2021 - 1900;
    calendar.tm_mday = 2;
    calendar.tm_sec = 1;
    calendar.tm_isdst = 0;
    const int64_t wall_s = static_cast<int64_t>(std::mktime(&calendar));
    sim::clock::set_manual(true);
    // The wall time is given in nanoseconds: seconds become milliseconds, 234 is added, and the
    // sum is scaled by a million.
    sim::clock::set_wall((wall_s * 1000 + 234) * 1000000);

    const uint64_t id = make_unique_id(kUniqueIdDriveGroup);
    // One day is 86400000 ms, and 1.234 s on top makes 86401234.
    EXPECT_EQ(id >> 22, 86401234u);
    EXPECT_EQ(id & 0x3F, 1u);
    EXPECT_EQ(id & 0x3FC000, 0u);  // bits 14 to 21

    // The next identifier waits for the clock to move on.
    sim::clock::advance(std::chrono::milliseconds(5));
    // The kind passed is 0x42, wider than its field. Only the low six bits may remain, which gives
    // 2; the time part is 5 ms after the first.
    const uint64_t next = make_unique_id(0x40 | kUniqueIdVirtualDrive);
    EXPECT_EQ(next >> 22, 86401239u);
    EXPECT_EQ(next & 0x3F, 2u);
}

TEST_F(UniqueIdTest, IdsInARowAlwaysAdvanceTheirTime) {
    uint64_t previous = make_unique_id(kUniqueIdPhysicalDrive);
    for (int i = 0; i < 20; ++i) {
        const uint64_t id = make_unique_id(kUniqueIdPhysicalDrive);
        // Compares the time parts alone, since whole identifiers could also differ through their
        // random bits.
        EXPECT_GT(id >> 22, previous >> 22);
        previous = id;
    }
}

}  // namespace
}  // namespace lumra
