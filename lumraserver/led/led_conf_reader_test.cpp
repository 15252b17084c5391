/*
 * Checks parse_led_conf and load_led_config by the config they fill, the code they return and the
 * lines they log. The fixture's parse writes a YAML text through LedHost and reads it into the
 * config of the test. A parse lays its file over what config already holds, so tests that read
 * several unrelated texts clear config first, while the overlay test relies on what the first file
 * left behind. The final test goes through load_led_config with whole machine profiles instead of
 * hand-written texts.
 */
#include "lumraserver/led/led_conf_reader.h"

#include <gtest/gtest.h>

#include "lumraserver/led/led_test_support.h"

namespace lumra::test {
namespace {

class LedConfReader : public ::testing::Test {
  protected:
    // Writes the text as "T/f.yaml" and parses it into config.
    int parse(const std::string& text, bool optional = true) {
        // Calls share one file name, so a test that needs two files at once writes the other under
        // its own name, as the overlay test does with default.yaml.
        host.write("T/f.yaml", text);
        return parse_led_conf(config, LedHost::windows_path("T\\f.yaml"), optional);
    }
    // The phases of a special pattern as "type:state:ms" words.
    std::string steps(luapi::LedPattern pattern) const {
        std::string out;
        // The word "none" tells a pattern that has no entry from one stored without steps, which
        // would give an empty text. It also keeps at() from being called with an absent key.
        if (!config.special_pattern().count(pattern)) return "none";
        // Durations are printed as signed numbers, so a step of -300 that got through would show
        // as -300 and not as 4294966996.
        for (const auto& s : config.special_pattern().at(pattern).pattern_steps())
            out += std::to_string(s.type()) + ":" + std::to_string(s.stat()) + ":" +
                   std::to_string(static_cast<int32_t>(s.ms())) + " ";
        return out;
    }

    LedHost host;
    // gtest builds a new fixture for each TEST_F, so config and log start empty in every test but
    // carry over between two parses of the same test.
    luapi::LedConfig config;
};

// Parsed with optional false, so a key that the reader asks for and the text lacks would be
// logged. The check for no warnings at the end therefore also shows that special_pattern, which
// this text leaves out, may be absent from a required file.
TEST_F(LedConfReader, ReadsEveryKeyOfAFullFile) {
    ASSERT_EQ(
        parse("vendor: V\nproduct: P\nenabled_cmd: \"ipmitool raw 0x30 0x01\"\ninit_all_led: true\n"
              "slot_id_offset: 0x10\nuse_conf_addr: yes\nuse_conf_pattern: true\n"
              "led_bdf: [0x1030000, 0x300100]\n"
              "led_state:\n  pwr: {off: 3, on: 01, blink: 0x2}\n  attn: {off: 0xC0, on: 0x40, "
              "blink: 0x80}\n"
              "led_pattern:\n  normal: {pwr: Off, attn: off}\n  failure: {pwr: off, attn: ON}\n"
              "  rebuild: {pwr: On, attn: Blink}\n  locate: {pwr: BLINK, attn: x}\n"
              "  hotspare: {pwr: blink, attn: off}\n  missing: {pwr: off, attn: on}\n"
              "reset_pattern_before_set: failure\n",
              false),
        0)
        << host.log.text();
    // auto_import is not a key of the text: it is set by the reading itself, which is why the last
    // test can use it to show that nothing was read.
    EXPECT_TRUE(config.auto_import());
    EXPECT_EQ(config.vendor(), "V");
    EXPECT_EQ(config.product(), "P");
    EXPECT_EQ(config.enabled_cmd(), "ipmitool raw 0x30 0x01");
    EXPECT_TRUE(config.init_all_led());
    EXPECT_EQ(config.slot_id_offset(), 16u);
    EXPECT_TRUE(config.use_conf_addr());
    ASSERT_EQ(config.led_bdf_size(), 2);
    // One led_bdf number holds two values: the low 24 bits are the address and the bits above them
    // the domain. 0x1030000 splits into domain 1 and 0x030000, and 0x300100 into domain 0 and
    // 0x300100.
    EXPECT_EQ(config.led_domain(0), 1u);
    EXPECT_EQ(config.led_bdf(0), 0x030000u);
    EXPECT_EQ(config.led_domain(1), 0u);
    EXPECT_EQ(config.led_bdf(1), 0x300100u);
    EXPECT_EQ(config.pwr_state().at(luapi::LS_OFF), 3u);
    EXPECT_EQ(config.pwr_state().at(luapi::LS_ON), 1u);  // octal 01
    EXPECT_EQ(config.pwr_state().at(luapi::LS_BLINK), 2u);
    EXPECT_EQ(config.attn_state().at(luapi::LS_BLINK), 0x80u);
    // The text spells the states as Off, off, ON, On, Blink and BLINK, so these checks also
    // require that letter case is ignored.
    EXPECT_EQ(config.pattern().at(luapi::LP_FAILURE).attn(), luapi::LS_ON);
    EXPECT_EQ(config.pattern().at(luapi::LP_REBUILD).pwr(), luapi::LS_ON);
    EXPECT_EQ(config.pattern().at(luapi::LP_REBUILD).attn(), luapi::LS_BLINK);
    EXPECT_EQ(config.pattern().at(luapi::LP_LOCATE).pwr(), luapi::LS_BLINK);
    EXPECT_EQ(config.pattern().at(luapi::LP_LOCATE).attn(), luapi::LS_OFF);  // unknown text
    EXPECT_EQ(config.pattern().at(luapi::LP_MISSING).attn(), luapi::LS_ON);
    EXPECT_EQ(config.reset_pattern_before_set(), "failure");
    EXPECT_EQ(host.log.count_level("warning"), 0u) << host.log.text();
}

TEST_F(LedConfReader, MissingKeysWarnOnlyWhenRequired) {
    ASSERT_EQ(parse("use_conf_addr: true\nled_state: {pwr: {on: 1}}\n", true), 0);
    EXPECT_EQ(host.log.count_level("warning"), 0u);
    // The missing entry is stored as 0 and not left out of the map; at() needs the key to be
    // present.
    EXPECT_EQ(config.pwr_state().at(luapi::LS_OFF), 0u);
    EXPECT_EQ(config.reset_pattern_before_set(), "");
    config.Clear();
    ASSERT_EQ(parse("use_conf_addr: true\nled_state: {pwr: {on: 1}}\n", false), 0);
    // The log is not cleared before the second parse, but the first one left no warnings, so these
    // lines can only come from the required reading. A nested key is named by its whole path.
    EXPECT_TRUE(host.log.has("warning Missing LED config key \"vendor\"")) << host.log.text();
    EXPECT_TRUE(host.log.has("warning Missing LED config key \"[led_state][pwr][off]\""));
    EXPECT_TRUE(host.log.has("warning Missing LED config key \"[led_state][attn][blink]\""));
    EXPECT_FALSE(host.log.has("warning Missing LED config key \"[led_state][pwr][on]\""));
}

// Four of the texts are valid YAML with a value of the wrong kind, and "vendor: [a" is broken
// YAML; both sorts give -5. A negative slot_id_offset fails here, whereas a negative step duration
// converts and is refused later as too long.
TEST_F(LedConfReader, ValuesThatDoNotConvertFailTheFile) {
    for (const std::string text : {"use_conf_addr: true\nled_state: {pwr: {on: x1}}\n",
                                   "slot_id_offset: -1\n", "init_all_led: maybe\n", "vendor: [a\n",
                                   "special_pattern: {locate: [{pwr: [on, soon]}]}\n"}) {
        host.log.clear();
        config.Clear();
        EXPECT_EQ(parse(text), -5) << text;
        EXPECT_NE(host.log.text().find("error Failed to parse " +
                                       LedHost::windows_path("T\\f.yaml") + ": "),
                  std::string::npos)
            << text << host.log.text();
    }
    EXPECT_EQ(parse_led_conf(config, LedHost::windows_path("T\\absent.yaml"), true), -5);
}

// Durations are rounded up to multiples of 125 ms, and the steps of one pattern may add up to 1000
// ms at most. A pattern that breaks a rule is dropped with a warning while the file as a whole
// still gives 0.
TEST_F(LedConfReader, SpecialPatternsAreRoundedBoundedAndCheckedPerPattern) {
    ASSERT_EQ(
        parse(
            "special_pattern:\n"
            "  failure: [{pwr: [on, 1]}, {attn: [blink, 250]}, {PWR: [off, 0]}, {other: [on, "
            "125]}]\n"
            "  rebuild: [{pwr: [on, 125]}, {pwr: [on, 125]}, {pwr: [on, 125]}, {pwr: [on, 125]},\n"
            "            {pwr: [on, 125]}, {pwr: [on, 125]}, {pwr: [on, 125]}, {pwr: [on, 125]}]\n"
            "  hotspare: [{pwr: [on, 125]}, {pwr: [on, 125]}, {pwr: [on, 125]}, {pwr: [on, 125]},\n"
            "             {pwr: [on, 125]}, {pwr: [on, 125]}, {pwr: [on, 125]}, {pwr: [on, 125]},\n"
            "             {pwr: [on, 1]}]\n"
            "  missing: [{pwr: [on, -300]}]\n"
            "  normal: [{pwr: on}]\n"
            "  Locate: [{pwr: [on, 125]}]\n"
            "  locate: [{attn: [on, 250], pwr: [on, 1]}]\n"
            "  noname: [{pwr: [on, 1], extra: 1}]\n"
            "  empty: []\n"),
        0)
        << host.log.text();
    // The step 1 becomes 125, while 250 and 0 are multiples already. PWR counts as pwr (0), attn
    // is 1, and a name that is neither is stored as type 2.
    EXPECT_EQ(steps(luapi::LP_FAILURE), "0:1:125 1:2:250 0:0:0 2:1:125 ");
    // Eight steps of 125 make exactly 1000 ms, which is still allowed; the ninth step of hotspare
    // goes past it.
    EXPECT_EQ(steps(luapi::LP_REBUILD).size(), 8 * std::string("0:1:125 ").size());
    EXPECT_EQ(steps(luapi::LP_HOTSPARE), "none");
    EXPECT_TRUE(host.log.has("warning \"hotspare\" special pattern period exceed 1000ms"));
    EXPECT_EQ(steps(luapi::LP_MISSING), "none");  // a negative duration is always too long
    EXPECT_TRUE(host.log.has("warning \"missing\" special pattern period exceed 1000ms"));
    EXPECT_TRUE(host.log.has("warning Unmatched arg number of \"normal\" special pattern step0"));
    // "locate" is read after "Locate" and has a step of two entries: it is dropped, and the
    // earlier "Locate" entry stays; "noname" (normal) is dropped the same way.
    EXPECT_TRUE(host.log.has("warning Unknown format of \"locate\" special pattern"))
        << host.log.text();
    EXPECT_EQ(steps(luapi::LP_LOCATE), "0:1:125 ");
    // This covers both "normal", whose step has no duration, and "noname", which would land on the
    // same pattern.
    EXPECT_EQ(steps(luapi::LP_NORMAL), "none");
}

// A negative step is a huge unsigned one: the sum of the steps may not wrap back under the
// period and let it through.
TEST_F(LedConfReader, StepsWhoseSumWrapsAreDropped) {
    // In 32 bits, 1000 and -1000 add up to 0, as do 125, -250 and 125. Twice 2147483000 plus 2000
    // is 4294968000, which wraps to 704 and would look short enough. The last two are the ends of
    // the signed range, where rounding up to a multiple of 125 can itself overflow.
    for (const std::string steps_text :
         {"[{pwr: [on, 1000]}, {pwr: [on, -1000]}]",
          "[{pwr: [on, 125]}, {attn: [on, -250]}, {pwr: [on, 125]}]",
          "[{pwr: [on, 2147483000]}, {pwr: [on, 2147483000]}, {pwr: [on, 2000]}]",
          "[{pwr: [on, 2147483647]}]", "[{pwr: [on, -2147483648]}]"}) {
        host.log.clear();
        config.Clear();
        ASSERT_EQ(parse("special_pattern:\n  locate: " + steps_text + "\n"), 0) << steps_text;
        EXPECT_EQ(steps(luapi::LP_LOCATE), "none") << steps_text;
        EXPECT_TRUE(host.log.has("warning \"locate\" special pattern period exceed 1000ms"))
            << steps_text << host.log.text();
    }
}

// The later entry replaces the earlier one whole: its steps are not appended, or "0:1:125 " would
// stand in front. An invalid later entry, as in the rounding test, leaves the earlier one in
// place.
TEST_F(LedConfReader, TheLaterOfTwoNamesOfOnePatternWins) {
    ASSERT_EQ(
        parse("special_pattern:\n  Locate: [{pwr: [on, 125]}]\n  locate: [{attn: [blink, 250]}]\n"),
        0);
    EXPECT_EQ(steps(luapi::LP_LOCATE), "1:2:250 ");
}

// How the second file affects the first differs by key: plain values are replaced even when
// absent, led_bdf grows, the states stay when use_conf_addr is false, and special patterns are
// merged by pattern.
TEST_F(LedConfReader, TheProductFileLaysOverTheDefaultFile) {
    host.write(
        "T/default.yaml",
        "vendor: D\nslot_id_offset: 4\nuse_conf_addr: true\nuse_conf_pattern: true\nled_bdf: "
        "[0x300100]\n"
        "led_state:\n  pwr: {off: 3, on: 1, blink: 2}\n  attn: {off: 0xC0, on: 0x40, blink: 0x80}\n"
        "led_pattern:\n  normal: {pwr: on, attn: on}\n  failure: {pwr: on, attn: on}\n"
        "  rebuild: {pwr: on, attn: on}\n  locate: {pwr: on, attn: on}\n"
        "  hotspare: {pwr: on, attn: on}\n  missing: {pwr: on, attn: on}\n"
        "special_pattern: {locate: [{pwr: [on, 125]}]}\n");
    ASSERT_EQ(parse_led_conf(config, LedHost::windows_path("T\\default.yaml"), true), 0);
    ASSERT_EQ(
        parse("vendor: P\nuse_conf_addr: false\nuse_conf_pattern: true\nled_bdf: [0x300200]\n"
              "led_pattern:\n  normal: {pwr: off, attn: off}\n  failure: {pwr: off, attn: on}\n"
              "  rebuild: {pwr: on, attn: on}\n  locate: {pwr: on, attn: off}\n"
              "  hotspare: {pwr: blink, attn: off}\n  missing: {pwr: off, attn: off}\n"
              "special_pattern: {failure: [{attn: [on, 125]}]}\n",
              false),
        0);
    EXPECT_EQ(config.vendor(), "P");
    // The default file gave 4, but a plain key missing from the later file is written as its
    // default of 0, so a product file has to repeat the values it wants to keep.
    EXPECT_EQ(config.slot_id_offset(), 0u);  // absent in the product file
    EXPECT_FALSE(config.use_conf_addr());
    EXPECT_EQ(config.pwr_state().at(luapi::LS_OFF), 3u);  // kept from the default file
    EXPECT_EQ(config.pattern().at(luapi::LP_NORMAL).pwr(), luapi::LS_OFF);
    // The list is appended to and not replaced, with the addresses of the default file first.
    ASSERT_EQ(config.led_bdf_size(), 2);
    EXPECT_EQ(config.led_bdf(0), 0x300100u);
    EXPECT_EQ(config.led_bdf(1), 0x300200u);
    EXPECT_EQ(steps(luapi::LP_LOCATE), "0:1:125 ");
    EXPECT_EQ(steps(luapi::LP_FAILURE), "1:1:125 ");
}

TEST(LedLoadConfig, LoadsTheShippedDescriptionsOfTheMachine) {
    {
        LedHost host;
        luapi::LedConfig config;
        ASSERT_EQ(load_led_config(host.kernel, config), 0) << host.log.text();
        EXPECT_TRUE(host.log.has("info Read Dell Inc. default LED config")) << host.log.text();
        EXPECT_TRUE(host.log.has("info Read product LED config: " +
                                 LedHost::windows_path("Dell\\R750.yaml")));
        EXPECT_EQ(config.vendor(), "Dell Inc.");
        // The value is the four-letter text null, not an empty string, so code that tests for a
        // missing command must compare with that word.
        EXPECT_EQ(config.enabled_cmd(), "null");
        EXPECT_EQ(config.led_bdf_size(), 0);
        EXPECT_EQ(host.log.count_level("warning"), 0u) << host.log.text();
    }
    {
        LedHost host("pci-led-box");
        luapi::LedConfig config;
        ASSERT_EQ(load_led_config(host.kernel, config), 0) << host.log.text();
        EXPECT_EQ(config.vendor(), "Sim Systems");
        EXPECT_EQ(config.product(), "SIM-1000");
        ASSERT_EQ(config.led_bdf_size(), 6);
        EXPECT_EQ(config.led_bdf(5), 0x300600u);
        EXPECT_EQ(config.slot_id_offset(), 1u);
        EXPECT_EQ(config.pattern().at(luapi::LP_FAILURE).attn(), luapi::LS_ON);
        EXPECT_EQ(config.special_pattern().at(luapi::LP_LOCATE).pattern_steps_size(), 4);
        EXPECT_EQ(host.log.count_level("warning"), 0u) << host.log.text();
    }
    {
        // No vendor file fits: the selection's answer comes back.
        LedHost host("", [](nlohmann::json& m) {
            m["wmi"]["Win32_ComputerSystem"] =
                nlohmann::json::array({{{"Manufacturer", "X"}, {"Model", "Y"}}});
        });
        luapi::LedConfig config;
        EXPECT_EQ(load_led_config(host.kernel, config), -2);
        // Still false, so no file was read into config before the selection failed.
        EXPECT_FALSE(config.auto_import());
    }
}

}  // namespace
}  // namespace lumra::test
