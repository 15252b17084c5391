#include "completion_workers.h"

namespace lumra::sim {

CompletionWorkers::~CompletionWorkers() { stop(); }

bool CompletionWorkers::run(std::function<void()> work) {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    reap_locked();
    const uint64_t id = next_++;
    // The thread reports its end under mu_, which is held here until it is in the table.
    threads_.emplace(id, std::thread([this, id, work = std::move(work)] {
                         work();
                         std::lock_guard done(mu_);
                         finished_.push_back(id);
                     }));
    return true;
}

void CompletionWorkers::reap_locked() {
    for (uint64_t id : finished_) {
        auto it = threads_.find(id);
        if (it == threads_.end()) continue;
        it->second.join();  // past its last use of mu_: only its exit is left
        threads_.erase(it);
    }
    finished_.clear();
}

void CompletionWorkers::stop() {
    std::map<uint64_t, std::thread> threads;
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        threads.swap(threads_);
    }
    for (auto& [id, t] : threads) t.join();
    std::lock_guard lock(mu_);
    finished_.clear();
}

int CompletionWorkers::running() const {
    std::lock_guard lock(mu_);
    return int(threads_.size() - finished_.size());
}

}  // namespace lumra::sim
