/*
 * Checks which description file is chosen for a machine whose maker and model each test sets
 * itself. Most tests empty the led_conf folder, write a vendor list that maps the maker Acme to a
 * folder, and then vary that folder's entries or its index.yaml. The files are read anew at each
 * selection, so they are rewritten in place between calls. Result code and log line are often
 * checked together, because different failures share a code.
 */
#include "lumraserver/led/led_conf_select.h"

#include <gtest/gtest.h>
#include <lumrasim/faults.h>

#include "lumraserver/led/led_test_support.h"

namespace lumra::test {
namespace {

// SystemFamily is the same for all machines made here; the index conditions further down rely on
// it with "Family ." and "Other".
nlohmann::json machine_of(const std::string& maker, const std::string& model) {
    return nlohmann::json::array(
        {{{"Manufacturer", maker}, {"Model", model}, {"SystemFamily", "Family X"}}});
}

LedHost::MachineEdit made_by(const std::string& maker, const std::string& model) {
    // Captured by value: the edit is run after made_by has returned, when references to its
    // parameters could dangle.
    return [=](nlohmann::json& m) { m["wmi"]["Win32_ComputerSystem"] = machine_of(maker, model); };
}

TEST(LedConfSelect, ShippedFilesSelectTheDefaultAndProfileMachines) {
    struct Case {
        std::string profile;
        std::string default_file;
        std::string product_file;
    };
    const Case cases[] = {
        {"", "Dell\\default.yaml", "Dell\\R750.yaml"},
        {"pci-led-box", "SimSystems\\default.yaml", "SimSystems\\SIM-1000.yaml"},
    };
    for (const auto& c : cases) {
        LedHost host(c.profile);
        std::string path;
        ASSERT_EQ(select_led_conf_file(host.kernel, path, true), 0) << c.profile << host.log.text();
        EXPECT_EQ(path, LedHost::windows_path(c.default_file));
        ASSERT_EQ(select_led_conf_file(host.kernel, path, false), 0)
            << c.profile << host.log.text();
        EXPECT_EQ(path, LedHost::windows_path(c.product_file));
    }
}

TEST(LedConfSelect, UnknownMakerOrMissingFilesGiveNoFile) {
    {
        LedHost host("", made_by("Nobody Corp", "N1"));
        // Filled beforehand to show that a failed selection does not touch the caller's path.
        std::string path = "unchanged";
        EXPECT_EQ(select_led_conf_file(host.kernel, path, true), -2);
        EXPECT_EQ(path, "unchanged");
        EXPECT_TRUE(host.log.has("info Not a LED supported vendor \"Nobody Corp\""))
            << host.log.text();
    }
    {
        // Listed, but its folder holds only the default file: no product file for the model.
        LedHost host("", made_by("Acme", "A-9"));
        host.clear_led_conf();
        host.write("vendor.yaml", "vendors:\n  AcmeDir: [\"Acme\"]\n");
        host.write("AcmeDir/default.yaml", "vendor: Acme\n");
        std::string path;
        EXPECT_EQ(select_led_conf_file(host.kernel, path, true), 0);
        EXPECT_EQ(path, LedHost::windows_path("AcmeDir\\default.yaml"));
        // default.yaml is looked at like any other file, but "default" does not occur in "A-9", so
        // the search runs out of entries.
        EXPECT_EQ(select_led_conf_file(host.kernel, path, false), -2);
        // A vendor folder that does not exist.
        host.write("vendor.yaml", "vendors:\n  Elsewhere: [\"Acme\"]\n");
        // The maker is found in the list this time; -2 comes from the missing folder, before any
        // default.yaml is looked for.
        EXPECT_EQ(select_led_conf_file(host.kernel, path, true), -2);
        // A broken vendor list.
        host.write("vendor.yaml", "vendors: [unclosed\n");
        EXPECT_EQ(select_led_conf_file(host.kernel, path, true), -5);
        // Only the start of the line is compared, since the parser's own message follows it.
        EXPECT_NE(host.log.text().find("error Failed to parse " + get_led_vendor_list_path()),
                  std::string::npos);
        // No led_conf folder at all.
        std::filesystem::remove_all(host.led_conf());
        EXPECT_EQ(select_led_conf_file(host.kernel, path, true), -2);
        // The code is the same -2 as for an unlisted maker, so the log line is what tells the two
        // apart.
        EXPECT_TRUE(host.log.has("info Missing vendor list in " + get_led_conf_dir()))
            << host.log.text();
    }
}

TEST(LedConfSelect, ProductFilesAndFamilyFoldersMatchByTheModelText) {
    LedHost host("", made_by("Acme", "PowerBox R750"));
    host.clear_led_conf();
    host.write("vendor.yaml", "vendors:\n  A: [\"Acme\"]\n");
    std::string path;

    // A file whose name before ".yaml" occurs in the model; a ".yaml.bak" counts by its stem.
    host.write("A/X9.yaml", "{}\n");
    // "X9" does not occur in "PowerBox R750", but "R75" does.
    host.write("A/R75.yaml.bak", "{}\n");
    ASSERT_EQ(select_led_conf_file(host.kernel, path, false), 0);
    EXPECT_EQ(path, LedHost::windows_path("A\\R75.yaml.bak"));

    // A family folder that occurs in the model is searched through its index.
    host.write("A/R7/index.yaml",
               "index:\n"
               "  wrong_family: {sysinfo: {SystemFamily: \"Other\"}}\n"
               "  partial: {sysinfo: {product_name: \"R7.*\"}}\n"
               "  r750: {sysinfo: {product_name: \".*R7.*\", SystemFamily: \"Family .\"}, cpu_sku: "
               "\"none\"}\n");
    // The folder R7 is listed before R75.yaml.bak, which is still there, and so takes over the
    // choice. r750.yaml is never written: the selection gives its path without opening it.
    ASSERT_EQ(select_led_conf_file(host.kernel, path, false), 0) << host.log.text();
    EXPECT_EQ(path, LedHost::windows_path("A\\R7\\r750.yaml"));

    // A folder whose index has no match ends the search, though a product file follows it.
    host.write("A/R7/index.yaml", "index:\n  only: {cpu_gen: \"No Such CPU\"}\n");
    EXPECT_EQ(select_led_conf_file(host.kernel, path, false), -2);
    EXPECT_TRUE(host.log.has("warning No matched LED config in " + LedHost::windows_path("A\\R7")))
        << host.log.text();
}

TEST(LedConfSelect, MalformedIndexesAreRefused) {
    struct Case {
        std::string index;
        int result;
        std::string line;  // the start of the logged line
    };
    // The folder name "Box" occurs in the model "Box 1", so every case below reaches
    // A\Box\index.yaml.
    LedHost host("", made_by("Acme", "Box 1"));
    const std::string folder = LedHost::windows_path("A\\Box");
    // Readable YAML of the wrong shape gives -22, while text that does not parse and an expression
    // that does not compile give -5. The last case has no conditions, so its entry fits.
    const Case cases[] = {
        {"other: 1\n", -22, "warning Invalid index.yaml header format in " + folder},
        {"index: [1, 2]\n", -22, "warning Invalid index.yaml index format in " + folder},
        {"index:\n  e: 5\n", -22, "warning Invalid index.yaml attribute format in " + folder},
        {"index:\n  e: {cpu_gen: \"(\"}\n", -5,
         "error Failed to parse " + folder + "\\index.yaml: "},
        {"index: {e: [\n", -5, "error Failed to parse " + folder + "\\index.yaml: "},
        {"index:\n  any: {}\n", 0, ""},
    };
    host.clear_led_conf();
    host.write("vendor.yaml", "vendors:\n  A: [\"Acme\"]\n");
    for (const auto& c : cases) {
        host.log.clear();
        host.write("A/Box/index.yaml", c.index);
        std::string path;
        EXPECT_EQ(select_led_conf_file(host.kernel, path, false), c.result) << c.index;
        // An empty line marks the case that succeeds, where the path is checked instead.
        if (!c.line.empty())
            EXPECT_NE(host.log.text().find(c.line), std::string::npos)
                << c.index << host.log.text();
        else
            EXPECT_EQ(path, folder + "\\any.yaml");
    }
    // An attribute the system cannot tell ends the selection, and the line says why.
    const int rule = sim::faults::add({{"point", "wmi.ExecQuery"},
                                       {"match", {{"class", "Win32_BIOS"}}},
                                       {"count", 0},
                                       {"action", {{"fail", 0x80041001u}}}});
    host.log.clear();
    host.write("A/Box/index.yaml", "index:\n  e: {sysinfo: {bios_version: \"x\"}}\n");
    std::string chosen;
    EXPECT_EQ(select_led_conf_file(host.kernel, chosen, false), -22);
    EXPECT_TRUE(host.log.has("warning Failed to get sysinfo attr bios_version, the system query "
                             "failed"))
        << host.log.text();
    sim::faults::remove(rule);

    // A family folder without an index.
    std::filesystem::remove(host.led_conf() / "A/Box/index.yaml");
    std::string path;
    // The emptied folder still fits the model, so it is entered, and its missing index ends the
    // search.
    EXPECT_EQ(select_led_conf_file(host.kernel, path, false), -2);
    EXPECT_TRUE(host.log.has("warning Missing index.yaml in " + folder)) << host.log.text();
}

// Index files come from outside: an expression that a backtracking matcher would recurse
// into once per group, or try exponentially many ways, is matched in bounded stack and time;
// one that needs backtracking is an invalid expression; YAML nested beyond bound is a parse
// error.
TEST(LedConfSelect, HostileIndexesEndWithoutExhaustingTheMatcher) {
    struct Case {
        std::string expression;  // of product_name; empty: the index is given whole
        std::string index;
        int result;
    };
    const std::string model = "PowerBox R750 Rack Server Generation 15 Model 2U";
    // The first expression nests 50000 groups around the "P" that starts the model, and fits. The
    // next two end in x and y while the model ends in "U", so they cannot fit, and a backtracking
    // matcher would learn that only after trying every split. Lookahead and back-reference are
    // refused with -5. The sixth shows that ordinary classes and counts still work, and the last
    // nests 100000 lists in the YAML itself.
    const Case cases[] = {
        {std::string(50000, '(') + "P" + std::string(50000, ')') + ".*", "", 0},
        {"(.*.*.*)*x", "", -2},
        {"(a*)*(b*)*(c*)*(d*)*(.*)*(.*)*y", "", -2},
        {"(?=P).*", "", -5},
        {"(P)\\1.*", "", -5},
        {"Power\\w+ R7\\d{2}.*", "", 0},
        {"",
         "index: {e: {sysinfo: {product_name: " + std::string(100000, '[') +
             std::string(100000, ']') + "}}}\n",
         -5},
    };
    LedHost host("", made_by("Acme", model));
    host.clear_led_conf();
    host.write("vendor.yaml", "vendors:\n  A: [\"Acme\"]\n");
    const std::string folder = LedHost::windows_path("A\\Box");
    for (const auto& c : cases) {
        host.log.clear();
        // The expression stands in single quotes, where YAML keeps backslashes as they are; in
        // double quotes, "\w" would be read as an escape and break the file before the matcher saw
        // it.
        host.write("A/Box/index.yaml", c.index.empty() ? "index:\n  e: {sysinfo: {product_name: '" +
                                                             c.expression + "'}}\n"
                                                       : c.index);
        std::string path;
        // The texts reach 100000 characters and more, so a failure message shows only their
        // beginning.
        EXPECT_EQ(select_led_conf_file(host.kernel, path, false), c.result)
            << c.expression.substr(0, 40) << host.log.text().substr(0, 400);
        if (c.result == -5) {
            // A refused expression and YAML nested too deep are logged with the same start of
            // line, so one check serves both.
            EXPECT_NE(host.log.text().find("error Failed to parse " + folder + "\\index.yaml: "),
                      std::string::npos)
                << host.log.text().substr(0, 400);
        }
        if (c.result == 0) {
            EXPECT_EQ(path, folder + "\\e.yaml");
        }
    }
}

}  // namespace
}  // namespace lumra::test
