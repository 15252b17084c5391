// The owner process of the cross-process VD cases: vd_owner_helper, which owns the miniport
// with one VD, prints the VD's disk number and lives until its standard input closes.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace lumra::sim::testing {

class VdOwnerProcess {
public:
    VdOwnerProcess() = default;
    VdOwnerProcess(const VdOwnerProcess&) = delete;
    VdOwnerProcess& operator=(const VdOwnerProcess&) = delete;
    ~VdOwnerProcess() { stop(0); }

    // Starts the helper; returns the VD's disk number it reports, or -1.
    int start() {
        int in[2], out[2];
        if (pipe(in) || pipe(out)) return -1;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        char* argv[] = {const_cast<char*>(VD_OWNER_HELPER), nullptr};
        const int rc = posix_spawn(&pid_, VD_OWNER_HELPER, &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        if (rc != 0) {
            pid_ = 0;
            ::close(out[0]);
            return -1;
        }
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        return line.empty() ? -1 : std::atoi(line.c_str());
    }

    // Closes the helper's standard input (its cue to end), sends `sig` unless it is 0, and
    // waits for the helper to exit.
    void stop(int sig) {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
        if (pid_ <= 0) return;
        if (sig) ::kill(pid_, sig);
        int status;
        ::waitpid(pid_, &status, 0);
        pid_ = 0;
    }

private:
    pid_t pid_ = 0;
    int stdin_ = -1;
};

}  // namespace lumra::sim::testing
