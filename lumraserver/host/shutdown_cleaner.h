// A list of release callbacks run newest first. Whoever acquires something that must be given
// back at shutdown adds its release here, so teardown is always the reverse of start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

namespace lumra {

class ShutdownCleaner {
  public:
    using Callback = std::function<void()>;

    ShutdownCleaner() = default;
    // Deleting a cleaner performs every release still registered.
    ~ShutdownCleaner();
    ShutdownCleaner(const ShutdownCleaner&) = delete;
    ShutdownCleaner& operator=(const ShutdownCleaner&) = delete;

    // Safe from any thread. Must not be called from a callback of this cleaner.
    void add(const Callback& callback);
    // Calls every callback, newest first, then forgets them all. The mutex is held while the
    // callbacks run, so entries added concurrently land either before or after the whole run.
    void run();
    // Forgets every callback without calling it (a rollback list that is no longer needed).
    void clear();
    uint64_t count() const;

  private:
    mutable std::mutex mutex_;
    std::list<Callback> callbacks_;  // guarded by mutex_; newest at the front
    uint64_t count_ = 0;             // guarded by mutex_
};

}  // namespace lumra
