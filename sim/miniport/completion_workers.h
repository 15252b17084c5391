// Threads that finish the miniport's pending commands. Each command gets its own thread, so a
// command that waits (for a controller, or held by a fault rule) never delays another one, as
// the real driver completes its requests independently.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace lumra::sim {

class CompletionWorkers {
public:
    CompletionWorkers() = default;
    ~CompletionWorkers();
    CompletionWorkers(const CompletionWorkers&) = delete;
    CompletionWorkers& operator=(const CompletionWorkers&) = delete;

    // Runs `work` on a new thread; false once stop() has begun (the caller then finishes the
    // command itself).
    bool run(std::function<void()> work);
    // Refuses new work and waits for every running command to finish.
    void stop();
    int running() const;

private:
    void reap_locked();

    mutable std::mutex mu_;
    std::map<uint64_t, std::thread> threads_;  // guarded by mu_
    std::vector<uint64_t> finished_;           // guarded by mu_
    uint64_t next_ = 1;                        // guarded by mu_
    bool stopping_ = false;                    // guarded by mu_
};

}  // namespace lumra::sim
