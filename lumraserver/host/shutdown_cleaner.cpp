/*
 * One mutex covers both the list and count_, so each method changes or reads them as a pair.
 */
#include "lumraserver/host/shutdown_cleaner.h"

namespace lumra {

ShutdownCleaner::~ShutdownCleaner() { run(); }

void ShutdownCleaner::add(const Callback& callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    callbacks_.push_front(callback);
    ++count_;
}

void ShutdownCleaner::run() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& callback : callbacks_) {
        // Calling an empty std::function throws, which would skip the releases after it and, from
        // the destructor, terminate the process.
        if (callback) callback();
    }
    callbacks_.clear();
    count_ = 0;
}

void ShutdownCleaner::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    callbacks_.clear();
    count_ = 0;
}

uint64_t ShutdownCleaner::count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

}  // namespace lumra
