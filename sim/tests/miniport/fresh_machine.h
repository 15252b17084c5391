// A fresh default machine in a temporary state directory, with the miniport's openers
// registered, for the tests that reach the miniport through the simulated host.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <string>

#include "lumrasim/devtree.h"
#include "lumrasim/machine.h"
#include "lumrasim/miniport_device.h"
#include "lumrasim/owned_temp_dir.h"
#include "lumrasim/runtime.h"
#include "lumrasim/state.h"

namespace lumra::sim::testing {

// The state directories of the fixtures below, held by this process until they are left: the
// next test process removes those a killed test left.
inline std::map<std::string, std::unique_ptr<OwnedTempDir>>& fresh_machine_dirs() {
    static std::map<std::string, std::unique_ptr<OwnedTempDir>> dirs;
    return dirs;
}

// Makes a new temporary directory <prefix>XXXXXX for a state (removed by leave_fresh_machine).
inline void make_fresh_machine_dir(const std::string& prefix, std::string& root) {
    auto dir = std::make_unique<OwnedTempDir>(prefix);
    ASSERT_FALSE(dir->path().empty()) << prefix;
    root = dir->path();
    fresh_machine_dirs()[root] = std::move(dir);
}

// Makes a new directory <prefix>XXXXXX the state of this process and of the programs it starts,
// and builds the default machine there.
inline void enter_fresh_machine(const std::string& prefix, std::string& root) {
    make_fresh_machine_dir(prefix, root);
    if (::testing::Test::HasFatalFailure()) return;
    ::setenv("LUMRA_SIM_ROOT", root.c_str(), 1);
    set_state_root(root);
    ::unsetenv("LUMRA_SIM_PROFILE");
    ::unsetenv("LUMRA_SIM_MACHINE");
    reset_machine_cache();
    reset_devtree_cache();
    ensure_runtime();
    ensure_machine_state();
    register_miniport_device();
}

// Forgets the cached machine and tree and removes the directory (its holder does).
inline void leave_fresh_machine(const std::string& root) {
    reset_machine_cache();
    reset_devtree_cache();
    fresh_machine_dirs().erase(root);
}

}  // namespace lumra::sim::testing
