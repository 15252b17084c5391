// Another process of the same machine for the cross-process tests: this test binary started
// again, running only the case ChildProcess.ActsWhenAsked, which does what LUMRA_TEST_CHILD
// says. A process that already runs threads must not fork and carry on in the child.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace lumra::sim::testing {

inline pid_t spawn_child(const std::string& action) {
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
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, env.data()) != 0) return -1;
    return pid;
}

// Runs the child to its end; true when it exited with 0.
inline bool run_child(const std::string& action) {
    const pid_t pid = spawn_child(action);
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace lumra::sim::testing
