// The full 32-bit exit code of a program, for the parent's GetExitCodeProcess.
#include <unistd.h>

#include <string>

#include "lumrasim/process.h"
#include "lumrasim/state.h"

namespace lumra::sim::process {

void record_exit_code(uint32_t code) {
    std::string path = "run/exit." + std::to_string(::getpid());
    write_json(path, nlohmann::json{{"code", code}});
}

}  // namespace lumra::sim::process
