// Another process of the same machine for the cross-process tests: this test binary started
// again, running only the case ChildProcess.ActsWhenAsked, which does what LUMRA_TEST_CHILD
// says. A process that already runs threads must not fork and carry on in the child.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace lumra::sim::testing {

// `output_fd`: where the child's standard output and error go (-1: the parent's).
inline pid_t spawn_child(const std::string& action, int output_fd = -1) {
    // The child runs its one case whatever shard of the parent's run it was started from.
    const char* const dropped[] = {"LUMRA_TEST_CHILD=", "GTEST_TOTAL_SHARDS=", "GTEST_SHARD_INDEX=",
                                   "GTEST_SHARD_STATUS_FILE="};
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool keep = true;
        for (const char* prefix : dropped) keep = keep && entry.rfind(prefix, 0) != 0;
        if (keep) env_text.push_back(entry);
    }
    env_text.push_back("LUMRA_TEST_CHILD=" + action);
    std::vector<char*> env;
    for (auto& s : env_text) env.push_back(s.data());
    env.push_back(nullptr);
    std::string self = "/proc/self/exe", filter = "--gtest_filter=ChildProcess.ActsWhenAsked";
    char* argv[] = {self.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (output_fd >= 0) {
        ::posix_spawn_file_actions_adddup2(&actions, output_fd, STDOUT_FILENO);
        ::posix_spawn_file_actions_adddup2(&actions, output_fd, STDERR_FILENO);
    }
    pid_t pid = -1;
    const int e = ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, env.data());
    ::posix_spawn_file_actions_destroy(&actions);
    return e == 0 ? pid : -1;
}

// Runs the child to its end; true when it exited with 0.
inline bool run_child(const std::string& action) {
    const pid_t pid = spawn_child(action);
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs the child to its end and returns what it wrote to its standard output and error;
// `status` gets its wait status (-1 when it could not be started).
inline std::string child_output(const std::string& action, int* status) {
    *status = -1;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    const pid_t pid = spawn_child(action, fds[1]);
    ::close(fds[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof(buffer))) != 0;) {
        if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
        else if (errno != EINTR) break;
    }
    ::close(fds[0]);
    if (pid > 0 && ::waitpid(pid, status, 0) != pid) *status = -1;
    return out;
}

}  // namespace lumra::sim::testing
