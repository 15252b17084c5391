// The programs of a test's host end with the test process, also when it is killed: its server,
// the programs it started and theirs, and the state directory goes.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "host_processes.h"

namespace lumra::e2e {
namespace {

using namespace std::chrono_literals;

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

TEST(HostReaper, ProgramsOfAKilledTestEndAndItsStateDirectoryGoes) {
    Process test(ORPHANED_HOST_BINARY, {LUMRA_SERVER_BINARY});
    // The state directory, then the server's, the shell's and the shell's child's pids.
    std::vector<std::string> lines;
    const auto started_by = std::chrono::steady_clock::now() + 180s;
    while (lines.size() < 4) {
        ASSERT_TRUE(test.running()) << test.err();
        ASSERT_LT(std::chrono::steady_clock::now(), started_by) << test.err();
        std::this_thread::sleep_for(20ms);
        std::istringstream out(test.out());
        lines.clear();
        for (std::string line; std::getline(out, line);) lines.push_back(line);
    }
    const std::string root = lines[0];
    const std::vector<pid_t> programs = {std::stoi(lines[1]), std::stoi(lines[2]),
                                         std::stoi(lines[3])};
    for (pid_t pid : programs) ASSERT_TRUE(runs_on_host(pid, root)) << pid;
    ASSERT_TRUE(exists(root));

    test.signal(SIGKILL);
    ASSERT_EQ(test.wait(30s), 128 + SIGKILL);

    const auto until = std::chrono::steady_clock::now() + 60s;
    auto left = [&] {
        std::vector<pid_t> running;
        for (pid_t pid : programs)
            if (runs_on_host(pid, root)) running.push_back(pid);
        return running;
    };
    while ((!left().empty() || exists(root)) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    const std::vector<pid_t> running = left();
    for (pid_t pid : running) ::kill(pid, SIGKILL);  // not to leave them to the next test
    EXPECT_TRUE(running.empty()) << running.size() << " programs of the killed test still run";
    EXPECT_FALSE(exists(root)) << root;
}

}  // namespace
}  // namespace lumra::e2e
