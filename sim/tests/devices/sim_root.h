// A fresh simulated host per test: its own state directory under /tmp, removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "lumrasim/devtree.h"
#include "lumrasim/machine.h"

namespace lumra::sim::testing {

class FreshSimRoot : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/lumra-sim-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ::setenv("LUMRA_SIM_ROOT", root_.c_str(), 1);
        ::unsetenv("LUMRA_SIM_PROFILE");
        ::unsetenv("LUMRA_SIM_MACHINE");
        reset_machine_cache();
        reset_devtree_cache();
    }
    void TearDown() override {
        flush_device_events();
        reset_machine_cache();
        reset_devtree_cache();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    std::string path(const std::string& rel) const { return root_ + "/" + rel; }
    std::string root_;
};

}  // namespace lumra::sim::testing
