// Paths handed to third-party libraries (the rotating log file) that open files with the C
// library. On Windows the path is used as it is; on the simulated host it is mapped to the
// host file that stands for it.
#pragma once

#include <string>

namespace lumra {

std::string native_path(const std::string& windows_path);

}  // namespace lumra
