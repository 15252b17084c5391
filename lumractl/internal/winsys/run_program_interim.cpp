// Used only while the stand-in's process creation is not part of the tree: no program can
// be started, as on a machine where it is not installed.
#include "internal/winsys/winsys.h"

namespace lumractl::winsys {

ProgramResult run_program(const std::string& program, const std::vector<std::string>&) {
    ProgramResult r;
    r.error = "failed to start " + program + ": error 2";
    return r;
}

}  // namespace lumractl::winsys
