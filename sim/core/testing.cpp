#include "lumrasim/testing.h"

#include <stdlib.h>

#include <filesystem>

#include "lumrasim/runtime.h"
#include "lumrasim/state.h"

namespace lumra::sim {

TempHost::TempHost() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/lumra-sim-XXXXXX";
    char* made = ::mkdtemp(tmpl.data());
    root_ = made ? made : tmpl;
    ::setenv("LUMRA_SIM_ROOT", root_.c_str(), 1);
    set_state_root(root_);
    ensure_runtime();
}

TempHost::~TempHost() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

std::string TempHost::path(const std::string& relative) const { return root_ + "/" + relative; }

}  // namespace lumra::sim
