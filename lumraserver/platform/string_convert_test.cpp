/*
 * Checks the code-page conversions against the direct UTF-8 decoder and then back to the original
 * bytes, with characters of two, three and four UTF-8 bytes in the path.
 */
#include "string_convert.h"

#include <gtest/gtest.h>

#include "platform_test_support.h"

namespace {

TEST(StringConvert, CodePageConversionsRoundTripAndEndAtTheFirstNul) {
    lumra::sim::TempHost host;  // the code-page calls belong to the simulated host
    const std::string path = "C:\\Program Files\\Vantorix\\caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9D\x84\x9E";
    const lumra::WString wide = lumra::to_wide_string(path, CP_UTF8);
    EXPECT_EQ(wide, lumra::utf8_to_wide(path));
    EXPECT_EQ(wide.back(), static_cast<WCHAR>(0xDD1E));  // the low half of U+1D11E
    EXPECT_EQ(lumra::to_narrow_string(wide, CP_UTF8), path);

    // The explicit length of 9 keeps the NUL and the tail in the input; a plain literal would
    // already end at "disk".
    EXPECT_EQ(lumra::to_wide_string(std::string("disk\0tail", 9), CP_UTF8), u"disk");
    EXPECT_EQ(lumra::to_narrow_string(lumra::WString(u"disk\0tail", 9), CP_UTF8), "disk");
    EXPECT_TRUE(lumra::to_wide_string("", CP_UTF8).empty());
    EXPECT_TRUE(lumra::to_narrow_string(lumra::WString(), CP_UTF8).empty());
}

}  // namespace
