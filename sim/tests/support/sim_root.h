// A fresh simulated host per test: its own state directory, removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "lumrasim/devtree.h"
#include "lumrasim/machine.h"
#include "lumrasim/testing.h"

namespace lumra::sim::testing {

// How long a test waits for something another thread or process does. Generous on purpose:
// the suite runs on loaded machines and under sanitizers; a passing wait ends as soon as the
// condition holds, so only a real failure pays the full bound.
inline constexpr std::chrono::seconds kPatience{60};
inline constexpr uint32_t kPatienceMs = 60000;

class FreshSimRoot : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("LUMRA_SIM_PROFILE");
        ::unsetenv("LUMRA_SIM_MACHINE");
        register_machine_reset_hook();
        host_ = std::make_unique<TempHost>();
        root_ = host_->root();
    }
    void TearDown() override {
        EXPECT_TRUE(flush_device_events(kPatienceMs));
        host_.reset();
    }
    std::string path(const std::string& rel) const { return root_ + "/" + rel; }

    std::unique_ptr<TempHost> host_;
    std::string root_;
};

}  // namespace lumra::sim::testing
