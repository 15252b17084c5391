/*
 * Pins down which number and boolean spellings are accepted and the exact wording of the errors.
 * The integer tests cover both modes, base 0 with prefixes and underscores and base 10 without
 * them. Values at the edge of each width are paired with the first value beyond it, and the last
 * test covers booleans and quoting.
 */
#include "pkg/common/goparse.h"

#include <gtest/gtest.h>

namespace lumractl::common {
namespace {

TEST(GoParse, Int32WithBasePrefixes) {
    struct Case {
        const char* text;
        std::int64_t value;
        const char* error;
    } cases[] = {
        {"42", 42, ""},
        {"-1", -1, ""},
        {"+7", 7, ""},
        {"0x1F", 31, ""},
        {"010", 8, ""},
        {"0b11", 3, ""},
        {"0o17", 15, ""},
        {"1_000", 1000, ""},
        {"0", 0, ""},
        {"2147483647", 2147483647, ""},
        {"-2147483648", -2147483648LL, ""},
        {"2147483648", 2147483647, "strconv.ParseInt: parsing \"2147483648\": value out of range"},
        {"99999999999", 2147483647,
         "strconv.ParseInt: parsing \"99999999999\": value out of range"},
        {"abc", 0, "strconv.ParseInt: parsing \"abc\": invalid syntax"},
        {"", 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
        {" 1", 0, "strconv.ParseInt: parsing \" 1\": invalid syntax"},
        {"1__0", 0, "strconv.ParseInt: parsing \"1__0\": invalid syntax"},
        {"_1", 0, "strconv.ParseInt: parsing \"_1\": invalid syntax"},
        {"09", 0, "strconv.ParseInt: parsing \"09\": invalid syntax"},
        {"0x", 0, "strconv.ParseInt: parsing \"0x\": invalid syntax"},
    };
    for (const auto& c : cases) {
        ParsedInt r = parse_int(c.text, 0, 32);
        EXPECT_EQ(r.error, c.error) << c.text;
        // A range error still carries a value, the nearest limit, so it is compared too. After a
        // syntax error the value is not looked at.
        if (r.error.empty() || r.out_of_range) {
            EXPECT_EQ(r.value, c.value) << c.text;
        }
    }
}

TEST(GoParse, DecimalOnlyRefusesPrefixesAndUnderscores) {
    // "Atoi" only changes the routine name in the error text; base 10 is what refuses the prefix.
    EXPECT_EQ(parse_int("0x10", 10, 64, "Atoi").error,
              "strconv.Atoi: parsing \"0x10\": invalid syntax");
    EXPECT_EQ(parse_int("1_0", 10, 64, "Atoi").error,
              "strconv.Atoi: parsing \"1_0\": invalid syntax");
    // This is 2^32, which shows that the 64-bit width is really used.
    EXPECT_EQ(parse_int("4294967296", 10, 64, "Atoi").value, 4294967296LL);
    // The unsigned parser takes no sign at all, so this is a syntax error and not a range error.
    EXPECT_EQ(parse_uint("-1", 10, 32).error, "strconv.ParseUint: parsing \"-1\": invalid syntax");
    EXPECT_EQ(parse_uint("4294967295", 10, 32).value, 4294967295u);
    EXPECT_TRUE(parse_uint("4294967296", 10, 32).out_of_range);
}

TEST(GoParse, BooleansAndQuoting) {
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
        // v starts as the opposite of the expected result, so a call that returns true without
        // setting it would fail.
        bool v = false;
        std::string e;
        EXPECT_TRUE(parse_bool(t, &v, &e) && v) << t;
    }
    for (const char* t : {"0", "f", "F", "FALSE", "false", "False"}) {
        bool v = true;
        std::string e;
        EXPECT_TRUE(parse_bool(t, &v, &e) && !v) << t;
    }
    bool v;
    std::string e;
    EXPECT_FALSE(parse_bool("yes", &v, &e));
    EXPECT_EQ(e, "strconv.ParseBool: parsing \"yes\": invalid syntax");
    // The byte 0xff cannot start a UTF-8 sequence and is escaped, while the two bytes of é pass
    // through.
    EXPECT_EQ(go_quote("a\"b\\c\n\x01\xff é"), "\"a\\\"b\\\\c\\n\\x01\\xff é\"");
}

}  // namespace
}  // namespace lumractl::common
