/*
 * Checks byte-size parsing and formatting at the points where rounding, units or the 64-bit limit
 * matter. Accepted inputs run through one table of cases, while refused ones are compared by their
 * full message. The formatting cases fix how many digits are shown and which unit is chosen.
 */
#include "pkg/common/byte_size.h"

#include <gtest/gtest.h>

namespace lumractl::common {
namespace {

TEST(ByteSize, ParsesUnitsOfBothBases) {
    struct Case {
        const char* text;
        std::uint64_t bytes;
    } cases[] = {
        {"10G", 10000000000ull},
        {"10GiB", 10737418240ull},
        {"1,000k", 1000000},
        {"1.5TB", 1500000000000ull},
        {"500gb", 500000000000ull},
        {"100MiB", 104857600},
        {"7", 7},
        {"3 b", 3},
        {"2 Ki", 2048},
        {"1.5ei", 1729382256910270464ull},
        {"1.5e", 1500000000000000000ull},
        // Exact to the byte over the whole range (no floating point on the way).
        {"18446744073709551615", 18446744073709551615ull},
        {"9007199254740993", 9007199254740993ull},
        {"15.999999999999999999EiB", 18446744073709551614ull},
        {".5k", 500},
        {"1.0009k", 1000},
    };
    // Cutting to whole bytes decides some cases: "1.0009k" is 1000.9 and gives 1000, and
    // "15.999999999999999999EiB" lies about 1.15 bytes below 2^64, which gives 2^64 - 2.
    for (const auto& c : cases) {
        std::uint64_t bytes = 0;
        Error err = parse_byte_size(c.text, &bytes);
        EXPECT_FALSE(err) << c.text << ": " << err.message();
        EXPECT_EQ(bytes, c.bytes) << c.text;
    }
}

TEST(ByteSize, RefusesMalformedNumbersUnitsAndOverflow) {
    std::uint64_t bytes = 0;
    EXPECT_EQ(parse_byte_size("5 x", &bytes).message(), "unhandled size name: x");
    EXPECT_EQ(parse_byte_size("G", &bytes).message(),
              "invalid byte size \"G\": it does not begin with a number");
    // A sign is not part of the number scan, so the collected number is empty and the text counts
    // as not starting with one.
    EXPECT_EQ(parse_byte_size("-5MB", &bytes).message(),
              "invalid byte size \"-5MB\": it does not begin with a number");
    EXPECT_EQ(parse_byte_size("1.2.3GB", &bytes).message(),
              "invalid byte size \"1.2.3GB\": malformed number \"1.2.3\"");
    // 16 EiB is exactly 2^64, the smallest size that no longer fits; the next case reaches the
    // same value without a unit.
    EXPECT_EQ(parse_byte_size("16EiB", &bytes).message(), "too large: 16EiB");
    EXPECT_EQ(parse_byte_size("18446744073709551616", &bytes).message(),
              "too large: 18446744073709551616");
}

TEST(ByteSize, FormatsWithOneDecimalBelowTen) {
    EXPECT_EQ(format_si_size(9), "9 B");
    EXPECT_EQ(format_si_size(10), "10 B");
    // The unit is chosen before rounding: 999.95 kB rounds up to 1000 and is not carried over to
    // 1.0 MB.
    EXPECT_EQ(format_si_size(999950), "1000 kB");
    EXPECT_EQ(format_si_size(3800000000000ull), "3.8 TB");
    // 14.5 is printed without decimals, and fmt rounds this exact half to the even digit, hence 14
    // and not 15.
    EXPECT_EQ(format_si_size(14500000000000ull), "14 TB");
    EXPECT_EQ(format_si_size(960000000000ull), "960 GB");
    EXPECT_EQ(format_iec_size(4178144185549ull), "3.8 TiB");
    EXPECT_EQ(format_iec_size(1024), "1.0 KiB");
    EXPECT_EQ(format_si_size(UINT64_MAX), "18 EB");
}

}  // namespace
}  // namespace lumractl::common
