// Process start-up pieces shared by CreateProcess and the service control manager.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include <windows.h>

namespace lumra::sim {

std::string program_binary(const std::string& windows_image);
std::vector<std::string> split_command_line(const std::string& line);
// fds: a host descriptor for 0, 1, 2; -1 inherits; -2 is /dev/null.
pid_t spawn_program(const std::string& binary, const std::vector<std::string>& args,
                    const std::vector<std::string>& extra_env, int fds[3]);
// The whole exit code a program recorded, else the host status.
DWORD reap_exit_code(pid_t pid, int status);

}  // namespace lumra::sim
