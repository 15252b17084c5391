// The machine description a test host's state directory is built from, chosen before the
// directory exists. Whoever builds the directory first (a thread of an earlier test that looks
// at the machine once the state root moves, say) then builds it from this description and not
// from the default one: a test host holds its choice as a member constructed before its
// sim::TempHost.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace lumra::test {

class MachineChoice {
  public:
    // With a description: written to a file of its own and named in LUMRA_SIM_MACHINE. Without:
    // the default machine. A profile named in the environment by an earlier test is forgotten.
    explicit MachineChoice(const std::optional<nlohmann::json>& machine) {
        if (machine) {
            std::string name =
                std::filesystem::temp_directory_path().string() + "/lumra-machine-XXXXXX.json";
            const int fd = ::mkstemps(name.data(), 5);
            EXPECT_GE(fd, 0) << name;
            if (fd >= 0) ::close(fd);
            file_ = name;
            std::ofstream(file_) << machine->dump();
            ::setenv("LUMRA_SIM_MACHINE", file_.c_str(), 1);
        } else {
            ::unsetenv("LUMRA_SIM_MACHINE");
        }
        ::unsetenv("LUMRA_SIM_PROFILE");
    }
    ~MachineChoice() {
        ::unsetenv("LUMRA_SIM_MACHINE");
        if (!file_.empty()) std::filesystem::remove(file_);
    }
    MachineChoice(const MachineChoice&) = delete;
    MachineChoice& operator=(const MachineChoice&) = delete;

  private:
    std::string file_;
};

}  // namespace lumra::test
