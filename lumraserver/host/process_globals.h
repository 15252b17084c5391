// The process-wide cleaner and singleton lock, made first thing by the entry. Process-wide
// singletons (configuration store, notifier, event database, consistency-check manager, LED
// manager) are created under the lock and add their release to the cleaner while holding it.
#pragma once

#include <mutex>

namespace lumra {

class ShutdownCleaner;

// Null before the entry made them and after the process cleaner ran.
ShutdownCleaner* process_cleaner();
void set_process_cleaner(ShutdownCleaner* cleaner);

std::recursive_mutex* singleton_lock();
void set_singleton_lock(std::recursive_mutex* lock);

}  // namespace lumra
