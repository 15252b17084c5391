// A fresh simulated host per test: its own state directory, removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "lumrasim/devtree.h"
#include "lumrasim/machine.h"
#include "lumrasim/testing.h"

namespace lumra::sim::testing {

// Test suites use this fixture directly through an alias, or derive from it and call its
// TearDown() last.
class FreshSimRoot : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("LUMRA_SIM_PROFILE");
        ::unsetenv("LUMRA_SIM_MACHINE");
        register_machine_reset_hook();
        // Created after the environment is cleared, so settings left by the caller cannot replace
        // the default machine.
        host_ = std::make_unique<TempHost>();
        root_ = host_->root();
    }
    void TearDown() override {
        // Pending device events are delivered while the host still exists.
        flush_device_events();
        host_.reset();
    }
    std::string path(const std::string& rel) const { return root_ + "/" + rel; }

    std::unique_ptr<TempHost> host_;
    std::string root_;
};

}  // namespace lumra::sim::testing
