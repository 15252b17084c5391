// Used only while the simulated host's Windows declarations are not part of the tree: the
// environment and the process id of the host, paths mapped under the state directory, and
// no programs to run.
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "internal/winsys/winsys.h"

namespace lumractl::winsys {

std::optional<std::string> get_env(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

std::uint32_t process_id() { return static_cast<std::uint32_t>(getpid()); }

std::string native_path(const std::string& windows_path) {
    const char* root = std::getenv("LUMRA_SIM_ROOT");
    std::string base = root != nullptr ? root : "/tmp/lumra-sim";
    std::string p = windows_path;
    std::string drive = "C";
    if (p.size() >= 2 && p[1] == ':') {
        drive = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(p[0]))));
        p = p.substr(2);
    }
    for (char& c : p) {
        if (c == '\\') c = '/';
    }
    return base + "/fs/" + drive + p;
}

void record_exit_code(std::uint32_t) {}

}  // namespace lumractl::winsys
