// A fresh default machine in a temporary state directory, with the miniport's openers
// registered, for the tests that reach the miniport through the simulated host.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "lumrasim/devtree.h"
#include "lumrasim/machine.h"
#include "lumrasim/miniport_device.h"
#include "lumrasim/runtime.h"
#include "lumrasim/state.h"

namespace lumra::sim::testing {

// Makes a new directory from `dir_template` ("/tmp/name-XXXXXX") the state of this process and
// of the programs it starts, and builds the default machine there.
inline void enter_fresh_machine(std::string dir_template, std::string& root) {
    ASSERT_NE(::mkdtemp(dir_template.data()), nullptr);
    root = dir_template;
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

// Forgets the cached machine and tree and removes the directory.
inline void leave_fresh_machine(const std::string& root) {
    reset_machine_cache();
    reset_devtree_cache();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

}  // namespace lumra::sim::testing
