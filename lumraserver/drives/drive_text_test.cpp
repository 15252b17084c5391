/*
 * Pins the drive layer's texts, parsers and state questions with literal values, then checks the
 * scrambler and the tokenizer. The tests share no fixture, so each stands alone. The scrambler's
 * expected bytes are computed beside the call by a second route, while the other tests compare
 * against written-out results.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "drive_text.h"
#include "drive_utils.h"

namespace {

// Known and unknown values are mixed because the fallbacks differ: modes and drive types give
// "UNKNOWN", states and LED patterns "unknown", and a rebuild speed "(null)".
TEST(DriveText, ValuesHaveTheirFixedTexts) {
    struct Case {
        std::string (*fn)(int32_t);
        int32_t value;
        const char* text;
    } cases[] = {
        {dg_mode_to_string, 3, "RAID10"},
        {dg_mode_to_string, 0, "UNKNOWN"},
        {dg_state_to_string, 4, "partially degraded"},
        {dg_state_to_string, 0, "unknown"},
        {dg_state_to_string, 9, "rescue"},
        {pd_state_to_string, 7, "unconfigured good"},
        {pd_state_to_string, 9, "unknown"},
        {pd_state_to_string, 2, "unknown"},
        {pd_type_to_string, 5, "GENERIC_BLK"},
        {pd_type_to_string, 7, "UNKNOWN"},
        {led_pattern_to_string, 6, "missing"},
        {led_pattern_to_string, 5, "unknown"},
        {led_state_to_string, 2, "BLINK"},
        {led_type_to_string, 1, "ATTN"},
        {rebuild_speed_to_string, 16, "high"},
        {rebuild_speed_to_string, 32, "(null)"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.fn(c.value), c.text) << c.value;
}

TEST(DriveText, ParsersFollowTheirCaseRules) {
    EXPECT_EQ(event_severity_from_string("warning"), 20);
    EXPECT_EQ(event_severity_from_string("Warning"), 10);
    EXPECT_EQ(event_severity_from_string("fatal"), 50);
    EXPECT_EQ(led_pattern_from_string("HotSpare"), 4);
    EXPECT_EQ(led_pattern_from_string("none"), 0);
    // LED states are not case-blind as patterns are: "On" and "Blink" are accepted spellings,
    // while "oN" and "bLink" fall back to 0.
    EXPECT_EQ(led_state_from_string("On"), 1);
    EXPECT_EQ(led_state_from_string("oN"), 0);
    EXPECT_EQ(led_state_from_string("Blink"), 2);
    EXPECT_EQ(led_state_from_string("bLink"), 0);
    EXPECT_EQ(led_type_from_string("attn"), 1);
    EXPECT_EQ(led_type_from_string("fan"), 2);
    EXPECT_EQ(pd_marker_from_string("OffLine"), 1);
    EXPECT_EQ(pd_marker_from_string("GOOD"), 4);
    EXPECT_EQ(pd_marker_from_string("gone"), 0);
}

TEST(DriveText, StatePredicates) {
    for (int32_t s : {2, 3, 4, 5, 7, 8, 9}) EXPECT_TRUE(dg_state_active(s)) << s;
    for (int32_t s : {0, 1, 6, 10}) EXPECT_FALSE(dg_state_active(s)) << s;
    // State 7 separates the two questions: an unconfigured good drive is not active, yet its
    // metadata area is in use.
    for (int32_t s = 0; s < 10; ++s) {
        EXPECT_EQ(pd_state_active(s), s == 1 || s == 5) << s;
        EXPECT_EQ(pd_state_has_metadata(s), s == 1 || s == 5 || s == 7) << s;
    }
}

// The keystream computed step by step, independently of the scrambler's loop.
TEST(DriveUtils, ScrambleUsesXorshiftWordsAndTheTopBytesOfTheTail) {
    // Scrambling zeros leaves the bare keystream in the buffer. Eleven bytes make one whole word
    // and a tail of three.
    uint8_t data[11] = {};
    xorshift_scramble(data, sizeof data, 1);
    uint64_t x = 1;
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    uint64_t first = 0;
    std::memcpy(&first, data, 8);
    // Loading the bytes natively matches the little-endian keystream only on a little-endian host.
    EXPECT_EQ(first, x);
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    EXPECT_EQ(data[8], uint8_t(x >> 56));
    EXPECT_EQ(data[9], uint8_t(x >> 48));
    EXPECT_EQ(data[10], uint8_t(x >> 40));

    // The same seed produces the same keystream, so the second XOR cancels the first and the zeros
    // return.
    xorshift_scramble(data, sizeof data, 1);
    for (uint8_t b : data) EXPECT_EQ(b, 0);
}

TEST(DriveUtils, SplitSkipsEmptyTokensAndKeepsATokenlessTextWhole) {
    // The entry already present shows that tokens are appended, not written over the list.
    std::vector<std::string> out{"kept"};
    split_string("a  b", " ", out);
    EXPECT_EQ(out, (std::vector<std::string>{"kept", "a", "b"}));
    out.clear();
    split_string("   ", " ", out);
    EXPECT_EQ(out, (std::vector<std::string>{"   "}));
    out.clear();
    split_string(",x,,y,", ",", out);
    EXPECT_EQ(out, (std::vector<std::string>{"x", "y"}));
}

}  // namespace
