/*
 * Sets up a simulated host for a test and runs the client inside the test process. A run redirects
 * the client's output to string streams, executes the command tree, then restores the streams and
 * returns the exit code with both texts. A ClientEnv should be alive around such a run.
 */
#include "testing/client_env.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "cmd/lumractl/root.h"
#include "internal/luoutput/streams.h"
#include "internal/winsys/winsys.h"

#include <lumrasim/testing.h>

namespace lumractl::testing {

struct ClientEnv::Host {
    lumra::sim::TempHost host;
};

ClientEnv::ClientEnv() : host_(std::make_unique<Host>()) {
    root_ = host_->host.root();
    ::setenv("ProgramFiles", "C:\\Program Files", 1);
}

// Defined here because unique_ptr needs the complete Host type to delete it.
ClientEnv::~ClientEnv() = default;

std::string ClientEnv::host_path(const std::string& windows_path) const {
    return winsys::native_path(windows_path);
}

RunResult run_client_tree(std::unique_ptr<cli::Command> root,
                          const std::vector<std::string>& args) {
    std::vector<std::string> argv{"lumractl"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::ostringstream out, err;
    luoutput::set_streams(&out, &err);
    RunResult r;
    r.code = run_tree(std::move(root), argv);
    // The client must let go of the two local streams before they are destroyed on return.
    luoutput::set_streams(nullptr, nullptr);
    r.out = out.str();
    r.err = err.str();
    return r;
}

RunResult run_client(const std::vector<std::string>& args) {
    return run_client_tree(NewRootCommand(), args);
}

std::vector<std::string> log_lines(const ClientEnv& env) {
    // A log file that does not exist gives an empty list, not an error.
    std::ifstream in(env.host_path("C:\\Program Files\\Vantorix\\logs\\lumractl.log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace lumractl::testing
