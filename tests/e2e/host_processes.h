// The processes of one simulated host: every program started on it carries the host's state
// directory in LUMRA_SIM_ROOT from its start, whoever its parent is by now.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace lumra::e2e {

// Whether `pid` is a live process (not a zombie) whose environment names `root` as its host.
// A pid that another program took over after the host's one ended does not.
bool runs_on_host(pid_t pid, const std::string& root);

// The live processes of the host but `except`.
std::vector<pid_t> host_processes(const std::string& root, pid_t except);

}  // namespace lumra::e2e
