/*
 * Returns the path unchanged on Windows and asks the simulator for the host file elsewhere.
 */
#include "lumraserver/host/native_path.h"

#ifndef _WIN32
#include <lumrasim/paths.h>
#endif

namespace lumra {

std::string native_path(const std::string& windows_path) {
#ifdef _WIN32
    return windows_path;
#else
    return lumra::sim::native_path(windows_path);
#endif
}

}  // namespace lumra
