// The programs of a test's simulated host end with the test: a reaper process (a program of its
// own, not a child that depends on the test's threads) waits on a socket the test holds and,
// when the test closes it or dies, ends every process of the host, its children's children
// included, and removes the state directory a dead test left.
#pragma once

#include <sys/types.h>

#include <string>

namespace lumra::e2e {

class HostReaper {
  public:
    explicit HostReaper(const std::string& root);
    // Ends the programs still on the host and waits for the reaper.
    ~HostReaper();
    HostReaper(const HostReaper&) = delete;
    HostReaper& operator=(const HostReaper&) = delete;

  private:
    int socket_ = -1;
    pid_t pid_ = -1;
};

}  // namespace lumra::e2e
