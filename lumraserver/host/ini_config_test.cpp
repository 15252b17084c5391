/*
 * Pins down the line rules of the INI parser and the reading of values as booleans. The line tests
 * call the static parse_text on literal text, while the value tests build an IniConfig from
 * defaults and so need no file.
 */
#include "lumraserver/host/ini_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

namespace lumra {
namespace {

// Keeps a missing key apart from an empty value: nullopt means no entry was made, while "tcc="
// gives an empty string.
std::optional<std::string> parsed_value(const std::string& text, const std::string& key) {
    IniConfig::Values out;
    IniConfig::parse_text(text, out);
    auto it = out.find(key);
    if (it == out.end()) return std::nullopt;
    return it->second;
}

TEST(IniConfigTest, LineRules) {
    struct Case {
        const char* name;
        const char* text;
        const char* key;
        std::optional<std::string> expected;
    };
    // Keys are written in composite form. "[other" lacks its closing bracket and is ignored, so
    // the following hags belongs to the empty section and is found as "-hags". An empty header
    // "[]" leads back to that same section.
    const Case cases[] = {
        {"blanks around equals", "[global]\nhags = TRUE\n", "global-hags", "TRUE"},
        {"crlf lines", "[global]\r\nhags=1\r\n", "global-hags", "1"},
        {"note becomes part of the value", "[global]\nhags=true # note", "global-hags",
         "true#note"},
        {"blanks inside brackets", "[ global ]\nhags=false", "global-hags", "false"},
        {"keys are case-sensitive", "[global]\nHAGS=false", "global-hags", std::nullopt},
        {"capital key kept apart", "[global]\nHAGS=false", "global-HAGS", "false"},
        {"key before any section", "hags=false\n[global]\n", "-hags", "false"},
        {"first duplicate wins", "[global]\nhags=false\nhags=true", "global-hags", "false"},
        {"value may hold equals", "[global]\nroot_ca=a=b", "global-root_ca", "a=b"},
        {"empty value", "[global]\ntcc=", "global-tcc", ""},
        {"line starting with equals", "[global]\n=true", "global-", std::nullopt},
        {"comment line", "[global]\n# hags=false", "global-#hags", std::nullopt},
        {"header without closing bracket", "[other\nhags=false", "-hags", "false"},
        {"empty section header", "[global]\n[]\nhags=0", "-hags", "0"},
        {"later section", "[global]\n[extra]\nhags=0", "extra-hags", "0"},
        {"lone CR separates lines", "[global]\rhags=0\r", "global-hags", "0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parsed_value(c.text, c.key), c.expected) << c.name;
    }
}

TEST(IniConfigTest, IgnoredLinesLeaveNothingBehind) {
    IniConfig::Values out;
    // Each line fails a different rule: blanks alone, an empty line, no key before '=', a comment,
    // an unclosed header and a line without '='.
    IniConfig::parse_text("   \t \n\n=x\n# comment\n[unclosed\njunk\n", out);
    EXPECT_TRUE(out.empty());
}

TEST(IniConfigTest, BooleanValues) {
    struct Case {
        std::string value;
        bool expected;
    };
    const Case cases[] = {
        {"true", true},   {"TRUE", true},       {"True", true}, {"1", true},
        {"false", false}, {"yes", false},       {"on", false},  {"0", false},
        {"", false},      {"true#note", false}, {"11", false},  {"truex", false},
    };
    for (const auto& c : cases) {
        // The value enters as a default and bypasses the parser, so "true#note" is tested exactly
        // as written.
        IniConfig ini({{"global", {{"key", c.value}}}});
        EXPECT_EQ(ini.get_bool("global", "key"), c.expected) << "'" << c.value << "'";
    }
}

TEST(IniConfigTest, MissingKeyReadsFalse) {
    IniConfig ini({{"global", {{"hags", "true"}}}});
    EXPECT_FALSE(ini.get_bool("global", "absent"));
    // The key exists, but under "global", so this shows that the section takes part in the lookup.
    EXPECT_FALSE(ini.get_bool("other", "hags"));
    EXPECT_TRUE(ini.get_bool("global", "hags"));
}

}  // namespace
}  // namespace lumra
