#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <spawn.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lumrasim/machine.h"
#include "lumrasim/state.h"
#include "lumrasim/testing.h"

extern char** environ;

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
    // The parent has its lock open before it forks: each child must take the lock through a
    // description of its own, or parent and children would all get in at once.
    update_json("counter.json", [](nlohmann::json& j) {
        j["n"] = j.value("n", 0) + 1;
        return true;
    });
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
    EXPECT_EQ(read_json("counter.json")["n"], 4 * kPerWorker + 1);
    EXPECT_EQ(generation("counter.json"), 4u * kPerWorker + 1);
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

// A child process registered on the host in its current boot, waiting until it is killed;
// -1 when it did not come up.
pid_t registered_child(const TempHost& host) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t child = fork();
    if (child == 0) {
        set_state_root(host.root());  // registers the child in this boot
        char c = 1;
        (void)!write(ready[1], &c, 1);
        pause();
        _exit(0);
    }
    char c = 0;
    const bool up = child > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
    close(ready[1]);
    return up ? child : -1;
}

TEST(StateDirectory, RebootRefusesWhileAnotherProcessLives) {
    TempHost host;
    const pid_t child = registered_child(host);
    ASSERT_GT(child, 0);
    std::string before = boot_id();
    EXPECT_FALSE(reboot());
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(reboot());
    EXPECT_NE(boot_id(), before);
}

// Process ids are few (32768 by default) and a busy machine (a test run beside this one) takes
// them again within minutes: a process of the machine that ended leaves its registration, and a
// program that later gets its id is not it. Here the registration of an ended process is moved
// to the id of a live program that never registered, as a reuse of its id would leave it.
TEST(StateDirectory, AProgramThatGotTheIdOfAnEndedProcessIsNotThatProcess) {
    TempHost host;
    pid_t ended = fork();
    if (ended == 0) {
        set_state_root(host.root());  // registers, then ends
        _exit(0);
    }
    ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
    const std::string registration = host.path("run/procs/" + std::to_string(ended));
    ASSERT_TRUE(std::filesystem::exists(registration));
    // A start time is told apart at the clock's tick: the other program starts a tick later,
    // as a reuse of the id comes only after the machine went through every other id.
    timespec start{};
    clock_gettime(CLOCK_BOOTTIME, &start);
    const long tick_ns = 1000000000L / sysconf(_SC_CLK_TCK);
    for (timespec now = start;
         (now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) <= 2 * tick_ns;
         clock_gettime(CLOCK_BOOTTIME, &now)) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(tick_ns));
    }
    pid_t other = fork();
    if (other == 0) {
        pause();
        _exit(0);
    }
    std::filesystem::copy_file(registration, host.path("run/procs/" + std::to_string(other)));
    EXPECT_FALSE(process_alive(other)) << "a program with a reused id is taken for the process";
    EXPECT_TRUE(reboot()) << "the machine waits for a process that ended";

    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);

    // A process that registered is alive for as long as it runs.
    const pid_t registered = registered_child(host);
    ASSERT_GT(registered, 0);
    EXPECT_TRUE(process_alive(registered));
    kill(registered, SIGKILL);
    waitpid(registered, nullptr, 0);
    EXPECT_FALSE(process_alive(registered));
}

// Every component takes the same machine lock: a thread that holds it may go on to update the
// files of the core and to build the machine (device tree included) without waiting for itself.
TEST(MachineLock, NestsAcrossComponentsInAThread) {
    TempHost host;
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    std::thread([done] {
        StateLock outer;
        update_json("nested.json", [](nlohmann::json& j) {
            j["n"] = 1;
            return true;
        });
        done->set_value(ensure_machine_state());
    }).detach();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the thread waits for itself";
    EXPECT_TRUE(result.get());
    EXPECT_EQ(read_json("nested.json")["n"], 1);
}

// Another process (simctl changing the clock) waits while this one holds the lock.
TEST(MachineLock, AnotherProcessWaitsForTheHolder) {
    TempHost host;
    std::string path = SIMCTL_PATH;
    std::vector<std::string> args{path, "clock", "rate", "3"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    {
        StateLock held;
        ASSERT_EQ(posix_spawn(&child, path.c_str(), nullptr, nullptr, argv.data(), environ), 0);
        usleep(300000);
        EXPECT_EQ(waitpid(child, nullptr, WNOHANG), 0) << "simctl did not wait for the lock";
        EXPECT_TRUE(read_json("run/clock").is_null());
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_json("run/clock").value("rate", 0.0), 3.0);
}

}  // namespace
}  // namespace lumra::sim
