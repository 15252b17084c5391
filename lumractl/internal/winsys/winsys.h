// The few facilities of the operating system that the client uses outside gRPC: the
// environment, the process id, the host path of a Windows path, and running a program with
// its output collected. Everything Windows-specific of the client stays behind this file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumractl::winsys {

// The value of an environment variable, or nothing when it is not set.
std::optional<std::string> get_env(const std::string& name);

std::uint32_t process_id();

// The path under which the C runtime and the standard library reach a Windows path. On
// Windows this is the path itself; on the simulated host it lies in the machine's state.
std::string native_path(const std::string& windows_path);

// The number of existing paths that a file-name pattern ("*" and "?") matches.
std::size_t count_matching_paths(const std::string& pattern);

struct ProgramResult {
    bool started = false;
    std::string error;  // why it could not be started, or how it ended badly
    std::uint32_t exit_code = 0;
    std::string output;  // standard output and error, interleaved as written
};

// Runs program with args (no command interpreter), waits for it, and collects its output
// and error streams together.
ProgramResult run_program(const std::string& program, const std::vector<std::string>& args);

#ifdef _WIN32
// The program's wide arguments as UTF-8.
std::vector<std::string> utf8_arguments(int argc, wchar_t** argv);
#endif

// Leaves the full exit code where a parent on the simulated host reads it.
void record_exit_code(std::uint32_t code);

}  // namespace lumractl::winsys
