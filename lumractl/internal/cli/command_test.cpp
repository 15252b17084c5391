/*
 * These tests send argument lists through find_command and then parse_flags, and check the command
 * found, the flag values and the positionals. Each test works on a Tree, a small command tree
 * whose flags keep what was parsed into them. Because that state outlives a parse, the tests build
 * a new Tree for each command line instead of reusing one.
 */
#include "internal/cli/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lumractl::cli {
namespace {

using ::testing::ElementsAre;

// lumractl [--port] list (l) drive_group (dg) [-b -q -n int32 -d strings -s string]
struct Tree {
    // "port" is persistent on the root, yet the tests read it through the leaf, so lookup_flag
    // must also reach flags of parent commands. "numa" defaults to -1, which is why cases that
    // leave it alone expect -1 and not 0.
    Tree() : root("lumractl") {
        root.persistent_flags().add_int32("port", 0, 50056, "port");
        Command& list = root.add(std::make_unique<Command>("list"));
        list.aliases = {"l"};
        Command& dg = list.add(std::make_unique<Command>("drive_group"));
        dg.aliases = {"dg"};
        dg.flags().add_bool("background", 'b', "b");
        dg.flags().add_bool("quiet", 'q', "q");
        dg.flags().add_int32("numa", 'n', -1, "n");
        dg.flags().add_string_list("dg-id", 'd', "d");
        dg.flags().add_string("size", 's', "", "s");
        leaf = &dg;
    }
    // Parses args as the command line after "lumractl"; returns the error text.
    std::string parse(const Args& args) {
        Args rest;
        found = &find_command(root, args, &rest);
        FlagError error;
        // Only the positionals are cleared here; flag values and their changed marks stay, so a
        // second parse on one Tree would append to "dg-id".
        positionals.clear();
        return parse_flags(*found, rest, &positionals, &error) ? std::string() : error.text;
    }
    Flag& flag(const char* name) { return *leaf->lookup_flag(name); }

    Command root;
    Command* leaf = nullptr;
    Command* found = nullptr;
    Args positionals;
};

TEST(CommandParser, FindsCommandsThroughAliasesAndFlags) {
    Tree t;
    EXPECT_EQ(t.parse({"--port", "7", "l", "dg", "x"}), "");
    EXPECT_EQ(t.found, t.leaf);
    EXPECT_EQ(t.flag("port").int_value(), 7);
    EXPECT_THAT(t.positionals, ElementsAre("x"));

    Tree u;
    EXPECT_EQ(u.parse({"list", "-1", "dg"}), "");
    EXPECT_EQ(u.found, u.root.find_child("list"));  // "-1" is an argument, not a command word
}

TEST(CommandParser, ValueForms) {
    // Each row lists the arguments after "list dg" and the values expected of all five flags. A
    // repeated scalar flag keeps its last value, so "-n 3 -n 0x10" gives 16, while a list flag
    // collects: "0,1" and then "2-3" give three entries. In "-bs 10GiB" the boolean takes no value
    // and "s" takes the next word; "-s -x" shows that a value may itself begin with a dash.
    struct Case {
        Args args;
        bool background, quiet;
        std::int32_t numa;
        std::vector<std::string> dg_ids;
        std::string size;
    } cases[] = {
        {{"-bq"}, true, true, -1, {}, ""},
        {{"-b", "--quiet=false"}, true, false, -1, {}, ""},
        {{"-q=false", "-b=1"}, true, false, -1, {}, ""},
        {{"-n", "3", "-n", "0x10"}, false, false, 16, {}, ""},
        {{"-n5", "--numa=-2"}, false, false, -2, {}, ""},
        {{"-n", "-1"}, false, false, -1, {}, ""},
        {{"-d", "0,1", "--dg-id", "2-3"}, false, false, -1, {"0", "1", "2-3"}, ""},
        {{"-s=1G"}, false, false, -1, {}, "1G"},
        {{"-bs", "10GiB"}, true, false, -1, {}, "10GiB"},
        {{"-s", "-x"}, false, false, -1, {}, "-x"},
    };
    for (const auto& c : cases) {
        Tree t;
        Args args{"list", "dg"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ASSERT_EQ(t.parse(args), "") << c.args[0];
        EXPECT_EQ(t.flag("background").bool_value(), c.background) << c.args[0];
        EXPECT_EQ(t.flag("quiet").bool_value(), c.quiet) << c.args[0];
        EXPECT_EQ(t.flag("numa").int_value(), c.numa) << c.args[0];
        EXPECT_EQ(t.flag("dg-id").list_value(), c.dg_ids) << c.args[0];
        EXPECT_EQ(t.flag("size").string_value(), c.size) << c.args[0];
        EXPECT_TRUE(t.positionals.empty()) << c.args[0];
    }
}

TEST(CommandParser, PositionalsAroundFlagsAndAfterDoubleDash) {
    Tree t;
    // A lone "-" and "-5" count as positionals, and "-b" is still read as a flag after "a".
    // Everything behind "--" is taken literally, so "quiet" stays false.
    EXPECT_EQ(t.parse({"list", "dg", "a", "-b", "-", "-5", "--", "-q", "--port"}), "");
    EXPECT_THAT(t.positionals, ElementsAre("a", "-", "-5", "-q", "--port"));
    EXPECT_TRUE(t.flag("background").bool_value());
    EXPECT_FALSE(t.flag("quiet").bool_value());
}

}  // namespace
}  // namespace lumractl::cli
