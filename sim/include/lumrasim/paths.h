// Windows paths on the simulated host: "C:\...", "\\?\C:\...", rooted "\..." and "/..." paths map
// into <state>/fs/<drive>/..., never outside; relative paths resolve in the real working
// directory; "\\.\..." and "\\?\...#{guid}" name devices.
#pragma once

#include <string>
#include <string_view>

namespace lumra::sim {

enum class PathKind { file, device, null_device, invalid };

struct MappedPath {
    PathKind kind = PathKind::invalid;
    std::string host;      // host path for files (existing components matched without case)
    std::string key;       // lower-case Windows form "c:\a\b" for attributes and sharing
    uint32_t error = 0;    // Win32 error when the path cannot be mapped (3: no such drive)
};

MappedPath map_path(std::u16string_view windows_path);
MappedPath map_path_utf8(std::string_view windows_path);

// The host path a third-party library (spdlog, SQLite, yaml-cpp, fstream) opens for a Windows
// path. Subject to the fault point "fs.native_path", which can hand back an unusable path.
std::string native_path(std::u16string_view windows_path);
std::string native_path(std::string_view windows_path_utf8);

}  // namespace lumra::sim
