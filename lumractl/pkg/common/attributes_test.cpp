/*
 * Pins down the exact texts and list orders that the argument and attribute helpers produce. The
 * argument checks come first, then value matching, help text with placeholder replacement, and
 * completion. Many expectations compare whole strings, so a change of wording, spacing or order in
 * the helpers shows up here.
 */
#include "pkg/common/attributes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/common/args.h"

namespace lumractl::common {
namespace {

using ::testing::ElementsAre;

TEST(ArgumentChecks, CountsPrefixesAndGuids) {
    EXPECT_EQ(MinArgs({}, 1), "Requires at least 1 argument(s)");
    EXPECT_EQ(MinArgs({"a"}, 1), "");
    EXPECT_EQ(ExactArgs({"a"}, 2), "Requires exactly 2 argument(s)");
    // Prefixes are case-sensitive, so "NQN.x" fails although "nqn." is allowed. "y" is invalid too
    // but goes unmentioned, because the first failure ends the check.
    EXPECT_EQ(CheckValidPrefix({"nqn.", "t10."}, {"nqn.a", "NQN.x", "y"}),
              "Invalid prefix: NQN.x (Expects: [nqn. t10.])");
    EXPECT_EQ(CheckValidPrefix({"nqn."}, {"nqn.a"}), "");
    EXPECT_TRUE(IsValidGUID("naa.5000"));
    EXPECT_FALSE(IsValidGUID("eui.00"));
}

TEST(ArgumentChecks, ExpandRangeArgOnlyForAPrefixFollowedByAnIdList) {
    std::vector<std::string> out;
    // ASSERT_FALSE here means that no error was returned, since an Error converts to true on
    // failure.
    ASSERT_FALSE(ExpandRangeArg({"/dev/nvme"}, "/dev/nvme0-2,5", 0, 255, &out));
    EXPECT_THAT(out, ElementsAre("/dev/nvme0", "/dev/nvme1", "/dev/nvme2", "/dev/nvme5"));
    out.clear();
    ASSERT_FALSE(ExpandRangeArg({"/dev/nvme"}, "/dev/nvme0n1", 0, 255, &out));
    EXPECT_THAT(out, ElementsAre("/dev/nvme0n1"));
    out.clear();
    // The message quotes only the list part, "3-1", because the lead is cut off before the range
    // is expanded.
    EXPECT_EQ(ExpandRangeArg({"/dev/nvme"}, "/dev/nvme3-1", 0, 255, &out).message(),
              "Invalid ID range: Min=0, Max=255, Input=3-1");
}

TEST(Attributes, ValuesAgainstLiteralsAndNumericRanges) {
    EXPECT_TRUE(IsValidVal("0-3,7", "0...31"));
    // One id outside the bounds, here 40 above 31, makes the whole list invalid.
    EXPECT_FALSE(IsValidVal("0-3,40", "0...31"));
    EXPECT_FALSE(IsValidVal("0-3 ", "0...31"));
    EXPECT_TRUE(IsValidVal("high", "high"));
    EXPECT_FALSE(IsValidVal("High", "high"));

    AttrTable table{{"rebuild_speed", {"low", "normal", "high"}},
                    {"hotspare", {"global", "0...31"}}};
    EXPECT_EQ(CheckValidAttr(table, {"rebuild_speed", "high"}), "");
    EXPECT_EQ(CheckValidAttr(table, {"hotspare", "0,2"}), "");
    EXPECT_EQ(CheckValidAttr(table, {"rebuild_speed", "fast"}),
              "Invalid rebuild_speed value: fast (Expects: [low normal high])");
    EXPECT_EQ(CheckValidAttr(table, {"rebuild_speed"}),
              "Invalid rebuild_speed value:  (Expects: [low normal high])");
    // The names appear as hotspare, rebuild_speed although the table is written the other way
    // round, because the map sorts its keys.
    EXPECT_EQ(CheckValidAttr(table, {"speed", "x"}),
              "Unknown attribute: speed (Expects: [hotspare rebuild_speed])");
}

TEST(Attributes, HelpTextAndPlaceholders) {
    AttrTable table{{"marker", {"offline", "bad"}}, {"hotspare", {"<DG_ID>", "global", "none"}}};
    // Each attribute starts with a blank line. Continuation lines are padded by the name length
    // plus 4: 12 blanks for hotspare and 10 for marker.
    EXPECT_EQ(GenerateValidAttrStr(table),
              "\n<Attribute> <Value>:"
              "\n  hotspare: <DG_ID>\n            global\n            none\n"
              "\n  marker: offline\n          bad\n");
    ReplaceExistIDs(&table, {"0", "1"}, {});
    // "none" has taken the placeholder's slot and the ids follow at the end. The empty second id
    // list has no effect, as the table has no "<PD_ID>".
    EXPECT_THAT(table["hotspare"], ElementsAre("none", "global", "0", "1"));
}

TEST(Attributes, CompletionOfNamesAndValues) {
    AttrTable table{{"marker", {"offline", "bad"}}, {"model", {"x"}}};
    auto a = CompleteValidAttr(table, {}, "m");
    EXPECT_THAT(a.candidates, ElementsAre("marker", "model"));
    EXPECT_EQ(a.directive, cli::kDirectiveNoFileComp);
    // An empty word lists every value and keeps the no-file directive, whereas the partly typed
    // "o" below switches to no-space.
    a = CompleteValidAttr(table, {"marker"}, "");
    EXPECT_THAT(a.candidates, ElementsAre("offline", "bad"));
    EXPECT_EQ(a.directive, cli::kDirectiveNoFileComp);
    a = CompleteValidAttr(table, {"marker"}, "o");
    EXPECT_THAT(a.candidates, ElementsAre("offline"));
    EXPECT_EQ(a.directive, cli::kDirectiveNoSpace);
    // Once both attribute and value are given, nothing more is offered.
    EXPECT_TRUE(CompleteValidAttr(table, {"marker", "bad"}, "").candidates.empty());
    // "d", the last value, fills the slot of "b", which puts it before "c".
    EXPECT_THAT(RemoveExistArgs({"a", "b", "c", "d"}, {"b"}), ElementsAre("a", "d", "c"));
    EXPECT_THAT(GetAllMatchedPrefix({"nvme0", "sda", "nvme1"}, "nv"),
                ElementsAre("nvme0", "nvme1"));
}

}  // namespace
}  // namespace lumractl::common
