/*
 * Ties a spawned reaper process to the lifetime of this object through a socket pair. The
 * constructor hands one end to the reaper as standard input and keeps the other; the destructor
 * reports a normal end, closes its end and waits. If the setup fails, a message goes to stderr and
 * the object stays inert, with both fields at -1.
 */
#include "host_reaper.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

extern char** environ;

namespace lumra::e2e {

HostReaper::HostReaper(const std::string& root) {
    // The test's end is never inherited: a program the test starts must not keep the socket
    // open past the test.
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        std::fprintf(stderr, "host reaper: socketpair failed: %s\n", std::strerror(errno));
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate on descriptor 0 does not carry close-on-exec, so this end alone survives into
    // the reaper.
    posix_spawn_file_actions_adddup2(&actions, ends[1], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const std::string test = std::to_string(::getpid());
    const char* argv[] = {LUMRA_HOST_REAPER, root.c_str(), test.c_str(), nullptr};
    const int rc = ::posix_spawn(&pid_, LUMRA_HOST_REAPER, &actions, nullptr,
                                 const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    // posix_spawn returns the error number itself, hence rc and not errno in the message.
    if (rc != 0) {
        std::fprintf(stderr, "host reaper: cannot start %s: %s\n", LUMRA_HOST_REAPER,
                     std::strerror(rc));
        pid_ = -1;
        ::close(ends[0]);
        return;
    }
    socket_ = ends[0];
}

HostReaper::~HostReaper() {
    if (socket_ >= 0) {
        const char ended = 'E';
        ::send(socket_, &ended, 1, MSG_NOSIGNAL);
        ::close(socket_);
    }
    // Only after the close above: the reaper reads until end of file, so waiting with the socket
    // still open would never return.
    if (pid_ > 0) {
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace lumra::e2e
