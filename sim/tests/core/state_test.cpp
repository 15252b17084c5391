#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lumrasim/machine.h"
#include "lumrasim/state.h"
#include "lumrasim/testing.h"

namespace lumra::sim {
namespace {

TEST(StateDirectory, RootFollowsTheEnvironmentAndHoldsTheLayout) {
    TempHost host;
    EXPECT_EQ(state_root(), host.root());
    for (const char* dir : {"fs/C", "run/trace", "run/sock", "disks", "secrets"})
        EXPECT_TRUE(std::filesystem::is_directory(host.path(dir))) << dir;
    EXPECT_FALSE(boot_id().empty());
    EXPECT_TRUE(process_alive(getpid()));
}

// Threads and processes that update the same shared file at once lose no write, and the
// generation moves once per change.
TEST(StateDirectory, ConcurrentUpdatesFromThreadsAndProcessesLoseNothing) {
    TempHost host;
    constexpr int kPerWorker = 40;
    auto bump = [] {
        for (int i = 0; i < kPerWorker; ++i)
            update_json("counter.json", [](nlohmann::json& j) {
                j["n"] = j.value("n", 0) + 1;
                return true;
            });
    };
    std::vector<pid_t> children;
    for (int c = 0; c < 2; ++c) {
        pid_t pid = fork();
        if (pid == 0) {
            bump();
            _exit(0);
        }
        children.push_back(pid);
    }
    std::thread t1(bump), t2(bump);
    t1.join();
    t2.join();
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    EXPECT_EQ(read_json("counter.json")["n"], 4 * kPerWorker);
    EXPECT_EQ(generation("counter.json"), 4u * kPerWorker);
}

TEST(StateDirectory, UnchangedUpdateKeepsTheGenerationAndCacheReloadsOnChange) {
    TempHost host;
    SharedJson cache("things.json");
    EXPECT_EQ(cache.get(), nlohmann::json::object());
    update_json("things.json", [](nlohmann::json& j) {
        j["a"] = 1;
        return true;
    });
    EXPECT_EQ(cache.get()["a"], 1);
    uint64_t gen = generation("things.json");
    update_json("things.json", [](nlohmann::json&) { return false; });
    EXPECT_EQ(generation("things.json"), gen);
}

TEST(StateDirectory, RebootRefusesWhileAnotherProcessLives) {
    TempHost host;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        set_state_root(host.root());  // registers the child in this boot
        char c = 1;
        (void)!write(ready[1], &c, 1);
        pause();
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    std::string before = boot_id();
    EXPECT_FALSE(reboot());
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(reboot());
    EXPECT_NE(boot_id(), before);
}

// Runs `body` in a child process; false when it does not end within the patience bound (a
// deadlock) or fails.
bool finishes_in_child(const std::function<void()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    for (int i = 0; i < 6000; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
}

// Every component takes the same machine lock: a thread that holds it may go on to update the
// files of the core and to build the machine (device tree included) without waiting for itself,
// and another process waits until it lets go.
TEST(MachineLock, NestsAcrossComponentsInAThreadAndExcludesOtherProcesses) {
    TempHost host;
    EXPECT_TRUE(finishes_in_child([] {
        StateLock outer;
        update_json("nested.json", [](nlohmann::json& j) {
            j["n"] = 1;
            return true;
        });
        if (!ensure_machine_state()) _exit(2);
    }));
    EXPECT_EQ(read_json("nested.json")["n"], 1);

    pid_t child = -1;
    {
        StateLock held;
        child = fork();
        if (child == 0) {
            update_json("other.json", [](nlohmann::json& j) {
                j["n"] = 1;
                return true;
            });
            _exit(0);
        }
        usleep(200000);
        EXPECT_TRUE(read_json("other.json").is_null()) << "the other process did not wait";
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(read_json("other.json")["n"], 1);
}

}  // namespace
}  // namespace lumra::sim
