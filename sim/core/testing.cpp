#include "lumrasim/testing.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "lumrasim/runtime.h"
#include "lumrasim/state.h"

namespace lumra::sim {

TempHost::TempHost() : root_(dir_.path()) {
    if (root_.empty()) std::abort();  // no test can run without its host; the cause is printed
    ::setenv("LUMRA_SIM_ROOT", root_.c_str(), 1);
    set_state_root(root_);
    ensure_runtime();
}

namespace {

pid_t parent_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
    size_t close = line.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t ppid = -1;
    rest >> state >> ppid;
    return ppid;
}

// The programs this process started on the host end with it. A service or helper that a failed
// test left running would keep the test's output pipe open, and ctest would wait for it until
// its time-out. Only own children are ended: a pid of the list may belong to someone else by now.
void end_own_programs(const std::string& root) {
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(root + "/run/procs", ec)) {
        pid_t pid = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
        if (pid <= 0 || pid == ::getpid() || parent_of(pid) != ::getpid()) continue;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);  // a watcher thread may reap it first; then this returns at once
    }
}

}  // namespace

TempHost::~TempHost() {
    end_own_programs(root_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

std::string TempHost::path(const std::string& relative) const { return root_ + "/" + relative; }

}  // namespace lumra::sim
