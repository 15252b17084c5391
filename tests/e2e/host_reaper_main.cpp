// Ends the programs of a test's simulated host once the test process is gone, however it went:
// a test that crashed or that ctest killed at its time-out would otherwise leave its server and
// helpers running (without a parent, still working on the state directory) and the state
// directory behind.
//
//   lumra_host_reaper <state directory> <pid of the test>
//
// Its standard input is a socket the test process holds: end of file means the test closed it
// or ended. A test that ends normally sends "E" first; its host then removes the state
// directory itself, after the reaper ended the programs still on it.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "host_processes.h"

namespace {

using namespace std::chrono_literals;

// Until no program of the host is left (at most a minute, for one stuck in the kernel): a
// program being ended may still have started another one.
void end_host_programs(const std::string& root, pid_t test) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    std::set<pid_t> killed;
    for (;;) {
        bool left = false;
        for (pid_t pid : lumra::e2e::host_processes(root, ::getpid())) {
            if (pid == test) continue;  // the test's own environment never names its host
            left = true;
            if (killed.insert(pid).second) ::kill(pid, SIGKILL);
        }
        if (!left) return;
        if (std::chrono::steady_clock::now() >= until) {
            std::fprintf(stderr, "lumra_host_reaper: programs of %s do not end\n", root.c_str());
            return;
        }
        std::this_thread::sleep_for(5ms);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: lumra_host_reaper <state directory> <pid of the test>\n");
        return 2;
    }
    // A Ctrl-C or hang-up reaches the test's whole process group: the reaper has its work
    // still to do when it ends the test.
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    const std::string root = argv[1];
    const pid_t test = static_cast<pid_t>(std::atoi(argv[2]));

    bool ended_normally = false;
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(0, &c, 1);
        if (n == 0) break;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        ended_normally = ended_normally || c == 'E';
    }

    end_host_programs(root, test);
    // Only ever a host's own directory.
    if (!ended_normally &&
        std::filesystem::path(root).filename().string().rfind("lumra-sim-", 0) == 0) {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    return 0;
}
