// A fresh simulated host for one test: a new temporary state directory, made the current one of
// this process (and of programs it starts, through LUMRA_SIM_ROOT), removed afterwards. The
// directories that killed tests left are removed when a process makes its first host.
#pragma once

#include <string>

#include "lumrasim/owned_temp_dir.h"

namespace lumra::sim {

class TempHost {
public:
    TempHost();
    ~TempHost();
    TempHost(const TempHost&) = delete;
    TempHost& operator=(const TempHost&) = delete;
    const std::string& root() const { return root_; }
    // <root>/<relative>
    std::string path(const std::string& relative) const;

private:
    OwnedTempDir dir_{"lumra-sim-host-"};
    std::string root_;
};

}  // namespace lumra::sim
