/*
 * Covers expansion of id lists, the exact error texts and the limit of 1024 ids per call. The
 * limit is approached from both sides, with lists that just fit and lists one id too long. The two
 * ParseRanged tests run similar tables, which brings out where the signed and unsigned versions
 * differ.
 */
#include "pkg/common/ranges.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lumractl::common {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(IdRanges, ExpandRangeIdListArgsAndItsFailures) {
    std::vector<std::uint32_t> ids;
    // The 1 comes from both arguments and is kept at its first place.
    ASSERT_FALSE(ExpandRangeIdListArgs({"0-2", "1,5"}, 0, 31, &ids));
    EXPECT_THAT(ids, ElementsAre(0, 1, 2, 5));

    struct Case {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"3-1"}, "Invalid ID range: Min=0, Max=31, Input=3-1"},
        {{"30-32"}, "Invalid ID range: Min=0, Max=31, Input=30-32"},
        {{"4294967296"}, "Out of range: Min=0, Max=31, Input=4294967296"},
        {{"-1"}, "Out of range: Min=0, Max=31, Input=-1"},
        {{"1a"}, "strconv.Atoi: parsing \"1a\": invalid syntax"},
        {{"1,,2"}, "strconv.Atoi: parsing \"\": invalid syntax"},
        {{"0", "x"}, "strconv.Atoi: parsing \"x\": invalid syntax"},
    };
    for (const auto& c : cases) {
        std::vector<std::uint32_t> got;
        Error err = ExpandRangeIdListArgs(c.args, 0, 31, &got);
        EXPECT_EQ(err.message(), c.error);
        // The calling command picks the status, so these errors must not bring a code of their
        // own.
        EXPECT_FALSE(err.has_code());
    }
}

TEST(IdRanges, ListKeepsRepeatsAndHugeRangesAreRefused) {
    std::vector<std::uint32_t> ids;
    ASSERT_FALSE(ExpandRangeIdList("1,1-2", 0, 31, &ids));
    EXPECT_THAT(ids, ElementsAre(1, 1, 2));
    ids.clear();
    // min and max allow every id here, so only the size limit can refuse the range.
    Error err = ExpandRangeIdList("0-4294967295", 0, UINT32_MAX, &ids);
    EXPECT_EQ(err.message(), "Too many IDs in range: Max entries=1024, Input=0-4294967295");
    EXPECT_THAT(ids, IsEmpty());
    // Exactly 1024 ids: the difference 1023 is still below the limit.
    ASSERT_FALSE(ExpandRangeIdList("0-1023", 0, UINT32_MAX, &ids));
    EXPECT_EQ(ids.size(), 1024u);

    // The bound holds for the whole expansion, not for each range of it.
    std::vector<std::string> forty;
    // Forty adjacent ranges of 1000 ids, each within the limit alone. The first leaves 24 places,
    // so the second, 1000-1999, is the one named in the error.
    for (int i = 0; i < 40; ++i)
        forty.push_back(std::to_string(i * 1000) + "-" + std::to_string(i * 1000 + 999));
    ids.clear();
    err = ExpandRangeIdListArgs(forty, 0, UINT32_MAX, &ids);
    EXPECT_EQ(err.message(), "Too many IDs in range: Max entries=1024, Input=1000-1999");
    EXPECT_THAT(ids, IsEmpty());
    ids.clear();
    // 1001 and 24 ids make 1025, so the second range is refused before the 7 is read.
    EXPECT_TRUE(ExpandRangeIdList("0-1000,5000-5023,7", 0, UINT32_MAX, &ids));
    // One range shorter by a single id: 1001 and 23 fill the limit exactly.
    ASSERT_FALSE(ExpandRangeIdListArgs({"0-1000", "2000-2022"}, 0, UINT32_MAX, &ids));
    EXPECT_EQ(ids.size(), 1024u);
    std::vector<std::uint32_t> u;
    // The ParseRanged functions share the limit across arguments as well: 1000 ids leave 24 places
    // for another 1000.
    EXPECT_TRUE(ParseRangedStr2Uint32({"0-999", "2000-2999"}, &u));
    std::vector<std::int32_t> s;
    EXPECT_TRUE(ParseRangedStr2Int32({"0-1000", "3000-3100"}, &s));
}

// A reversed range succeeds with no ids, text around a range is ignored, and an end beyond the
// type is clamped to 4294967295. A single number gets no such leniency: "-1" fails.
TEST(IdRanges, ParseRangedStr2Uint32) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::uint32_t> ids;
        std::string error;
    } cases[] = {
        {{"2-2"}, {2}, ""},
        {{"5-3"}, {}, ""},
        {{"1-2-3"}, {}, "1-2-3"},
        {{"x1-2"}, {1, 2}, ""},
        {{"3", "1-4", "3"}, {3, 1, 2, 4}, ""},
        {{"-1"}, {}, "-1"},
        {{"4294967294-99999999999"}, {4294967294u, 4294967295u}, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::uint32_t> got;
        Error err = ParseRangedStr2Uint32(c.args, &got);
        EXPECT_EQ(err.message(), c.error) << c.args[0];
        // The list is compared only after success; for failing rows the ids column is just a
        // filler.
        if (!err) {
            EXPECT_EQ(got, c.ids) << c.args[0];
        }
    }
}

// Negative single numbers are accepted here. Too large a number fails on its own but is clamped as
// the end of a range, and "x1-2" is refused because the whole argument must match.
TEST(IdRanges, ParseRangedStr2Int32) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::int32_t> ids;
        std::string error;
    } cases[] = {
        {{"-3", "2-4", "3"}, {-3, 2, 3, 4}, ""},
        {{"2147483646-99999999999"}, {2147483646, 2147483647}, ""},
        {{"x"}, {}, "x"},
        {{"+"}, {}, "+"},
        {{"2147483648"}, {}, "2147483648"},
        {{"x1-2"}, {}, "x1-2"},
    };
    for (const auto& c : cases) {
        std::vector<std::int32_t> got;
        Error err = ParseRangedStr2Int32(c.args, &got);
        EXPECT_EQ(err.message(), c.error) << c.args[0];
        if (!err) {
            EXPECT_EQ(got, c.ids) << c.args[0];
        }
    }
}

}  // namespace
}  // namespace lumractl::common
