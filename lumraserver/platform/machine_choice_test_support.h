// The machine description a test host's state directory is built from, chosen before the
// directory exists. Whoever builds the directory first (a thread of an earlier test that looks
// at the machine once the state root moves, say) then builds it from this description and not
// from the default one: a test host holds its choice as a member constructed before its
// sim::TempHost.
#pragma once

#include <stdlib.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <lumrasim/owned_temp_dir.h>
#include <nlohmann/json.hpp>

namespace lumra::test {

class MachineChoice {
  public:
    // With a description: written to a file of its own and named in LUMRA_SIM_MACHINE. Without:
    // the default machine. A profile named in the environment by an earlier test is forgotten.
    explicit MachineChoice(const std::optional<nlohmann::json>& machine) {
        if (machine) {
            // In a folder of its own, which the next test process removes if this one is killed.
            dir_ = std::make_unique<sim::OwnedTempDir>("lumra-machine-");
            EXPECT_FALSE(dir_->path().empty());
            const std::string file = dir_->path() + "/machine.json";
            std::ofstream(file) << machine->dump();
            ::setenv("LUMRA_SIM_MACHINE", file.c_str(), 1);
        } else {
            ::unsetenv("LUMRA_SIM_MACHINE");
        }
        ::unsetenv("LUMRA_SIM_PROFILE");
    }
    ~MachineChoice() { ::unsetenv("LUMRA_SIM_MACHINE"); }
    MachineChoice(const MachineChoice&) = delete;
    MachineChoice& operator=(const MachineChoice&) = delete;

  private:
    std::unique_ptr<sim::OwnedTempDir> dir_;
};

}  // namespace lumra::test
