/*
 * Runs LumraServerConfig on a simulated host and checks what it reads from a configuration file
 * there. The fixture installs a default logger that writes to a string stream, so a test can tell
 * whether loading failed. A test that wants a file writes it before building the config, because
 * the constructor does the reading; the first test writes none and expects the defaults.
 */
#include "lumraserver/host/server_config.h"

#include <gtest/gtest.h>
#include <lumrasim/paths.h>
#include <lumrasim/testing.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "lumraserver/platform/install_paths.h"

namespace lumra {
namespace {

// The keys that have readers, with their defaults.
const std::map<std::string, bool> kReadKeys = {
    {"hags", true},
    {"adaptive_gpu_kernel", true},
    {"hold_pd_handle", true},
    {"all_auto_dblfwd", false},
    {"intel_auto_dblfwd", false},
};

class ServerConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
        auto logger = std::make_shared<spdlog::logger>("lumra_server", sink_);
        // The load failure is logged at debug, which a new logger's info level would drop.
        logger->set_level(spdlog::level::debug);
        spdlog::set_default_logger(logger);
    }

    void write_server_conf(const std::string& text) {
        std::filesystem::path file = lumra::sim::native_path(get_server_conf_path());
        std::filesystem::create_directories(file.parent_path());
        // Binary mode keeps the line endings exactly as the test gives them, and the temporary
        // stream closes at the end of the statement, so the file is complete before a config reads
        // it.
        std::ofstream(file, std::ios::binary) << text;
    }

    lumra::sim::TempHost host_;
    std::ostringstream log_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST_F(ServerConfigTest, MissingFileLeavesEveryDefault) {
    LumraServerConfig config;
    for (const auto& [key, expected] : kReadKeys) {
        EXPECT_EQ(config.get_global_bool(key), expected) << key;
    }
    EXPECT_NE(log_.str().find("[debug] [LumraServerConfig] fail to load config"), std::string::npos)
        << log_.str();
}

TEST_F(ServerConfigTest, FileOverridesDefaultsOfTheGlobalSectionOnly) {
    write_server_conf(
        "hags=false\n"  // before any section: never read
        "[ global ]\r\n"
        "  adaptive_gpu_kernel = FALSE \r\n"
        "hold_pd_handle=0\n"
        "HAGS=false\n"  // another key: hags keeps its default
        "all_auto_dblfwd=1\n"
        "all_auto_dblfwd=0\n"  // the first occurrence counts
        "intel_auto_dblfwd=true # note\n"
        "[other]\n"
        "hags=false\n");
    LumraServerConfig config;
    EXPECT_TRUE(config.get_global_bool("hags"));
    EXPECT_FALSE(config.get_global_bool("adaptive_gpu_kernel"));
    EXPECT_FALSE(config.get_global_bool("hold_pd_handle"));
    EXPECT_TRUE(config.get_global_bool("all_auto_dblfwd"));
    // The text after the value keeps it from counting as true.
    EXPECT_FALSE(config.get_global_bool("intel_auto_dblfwd"));
    EXPECT_EQ(log_.str().find("fail to load config"), std::string::npos) << log_.str();
}

TEST_F(ServerConfigTest, EachReaderSeesTheFileAsItIsThen) {
    write_server_conf("[global]\nhags=false\n");
    LumraServerConfig before;
    write_server_conf("[global]\nhags=true\n");
    LumraServerConfig after;
    // Both reads come after the second write, so the false shows that an object keeps the values
    // it loaded when built.
    EXPECT_FALSE(before.get_global_bool("hags"));
    EXPECT_TRUE(after.get_global_bool("hags"));
}

}  // namespace
}  // namespace lumra
