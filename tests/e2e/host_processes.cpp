/*
 * Finds a host's processes by scanning /proc: host_processes passes the numeric entries to
 * runs_on_host, which looks for the root in the process's environment and then rules out a dead
 * state in its stat. Nothing is cached, so a result is a snapshot, and a pid in it may have ended
 * by the time the caller uses it.
 */
#include "host_processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string_view>

namespace lumra::e2e {

namespace {

// The whole of /proc/<pid>/<name>, empty when it cannot be read (gone, or another user's).
std::string read_proc(pid_t pid, const char* name) {
    const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        // An error ends the loop like end of file and keeps what was read so far.
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

bool zombie(pid_t pid) {
    // "pid (comm) state ...": the name may hold blanks and parentheses.
    const std::string stat = read_proc(pid, "stat");
    const size_t close = stat.rfind(')');
    // The state letter stands two past the last ')': in "7 (a) b) S 1" that is the S. A stat that
    // is empty or cut short counts as dead, so a process that vanished meanwhile is not reported
    // as live.
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' ||
           stat[close + 2] == 'X';
}

}  // namespace

bool runs_on_host(pid_t pid, const std::string& root) {
    const std::string entry = "LUMRA_SIM_ROOT=" + root;
    const std::string environment = read_proc(pid, "environ");
    bool named = false;
    // Entries end in NUL and are compared whole: a search for the text alone would let root /tmp/a
    // match a process of /tmp/ab.
    for (size_t at = 0; at < environment.size() && !named;) {
        size_t end = environment.find('\0', at);
        if (end == std::string::npos) end = environment.size();
        named = std::string_view(environment).substr(at, end - at) == entry;
        at = end + 1;
    }
    return named && !zombie(pid);
}

std::vector<pid_t> host_processes(const std::string& root, pid_t except) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (const dirent* e = ::readdir(proc)) {
        if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid != except && runs_on_host(pid, root)) found.push_back(pid);
    }
    ::closedir(proc);
    return found;
}

}  // namespace lumra::e2e
