// A fresh simulated host for one client test, with "ProgramFiles" set as on a default
// install, and an in-process run of the client that captures both streams.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/cli/command.h"

namespace lumractl::testing {

class ClientEnv {
  public:
    ClientEnv();
    ~ClientEnv();
    ClientEnv(const ClientEnv&) = delete;
    ClientEnv& operator=(const ClientEnv&) = delete;

    // The host path of a path under the simulated C:\ ("C:\Program Files\...").
    std::string host_path(const std::string& windows_path) const;
    const std::string& root() const { return root_; }

  private:
    struct Host;
    std::unique_ptr<Host> host_;
    std::string root_;
};

struct RunResult {
    int code = 0;
    std::string out;
    std::string err;
};

// lumractl with these arguments (the program path is added), in-process.
RunResult run_client(const std::vector<std::string>& args);
// The same on a given tree.
RunResult run_client_tree(std::unique_ptr<cli::Command> root, const std::vector<std::string>& args);

// The lines of the client's log file on this host.
std::vector<std::string> log_lines(const ClientEnv& env);

}  // namespace lumractl::testing
