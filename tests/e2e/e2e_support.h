// Helpers of the whole-system tests: start the built programs as processes on a fresh
// simulated host, read what they wrote, and talk to the server.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <lumrasim/testing.h>

#include "host_reaper.h"

namespace lumra::e2e {

// A fresh simulated host (its own state directory, also for the programs the test starts) with
// the default machine already built. The programs started on it end with it, or with the test
// process if that dies first (a crash, ctest's time-out).
class FreshHost {
  public:
    FreshHost();
    const std::string& root() const { return host_.root(); }

  private:
    lumra::sim::TempHost host_;
    HostReaper reaper_{host_.root()};  // ends before host_ removes the state directory
};

// Listens on a loopback port in the test process (the port is then taken).
class PortHolder {
  public:
    PortHolder();
    ~PortHolder();
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// A program started as a child process; its standard output and error go to files.
class Process {
  public:
    Process(const std::string& binary, const std::vector<std::string>& args);
    ~Process();  // kills the child if it still runs
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    void signal(int signo);
    // The exit code, or nullopt when the child has not ended within the time.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    std::string out() const;
    std::string err() const;

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string out_path_;
    std::string err_path_;
};

// Runs a program to its end (at most 60 s) and returns {exit code, stdout, stderr}.
struct Result {
    int exit_code = -1;
    std::string out;
    std::string err;
};
Result run(const std::string& binary, const std::vector<std::string>& args);

std::string read_file(const std::string& host_path);
// The host file behind a Windows path of the simulated host.
std::string host_file(const std::string& windows_path);
std::string server_log();
std::string stdout_log();
// How many times `needle` occurs in `text`.
size_t count(const std::string& text, const std::string& needle);

// A loopback port nothing listens on at the moment. Any program may take it the moment after
// (another test's server, or one of a test run beside this one): for a server started on it,
// which must then be seen serving there itself (start_debug_server), never for a port where
// nothing may answer.
int free_port();
// The addresses ("127.0.0.1:6000", "[::]:6000") the process listens on with TCP; IPv4 addresses
// on dual-stack sockets are shown in their IPv4 form.
std::vector<std::string> listening_addresses(pid_t pid);

// The standard health check of the server at the address: "SERVING", another status name, or
// the error text.
std::string health_status(const std::string& address, std::chrono::milliseconds deadline);

// Starts lumra_server (`binary`) in debug mode on a free loopback port (written to `port`) and
// waits until it serves there itself. A port found free can be taken by another test's program
// before the server binds it: the server then ends (and the health check would have answered
// from the other program), so another port is tried. `server` is set in any case; false when
// it does not serve.
bool start_debug_server(const std::string& binary, std::string& port,
                        std::unique_ptr<Process>& server, std::chrono::milliseconds timeout);

}  // namespace lumra::e2e
