/*
 * Keeps two process-wide pointers in atomics, so one thread may read them while another stores; a
 * setter neither takes ownership nor deletes the pointer it replaces.
 */
#include "lumraserver/host/process_globals.h"

#include <atomic>

namespace lumra {

namespace {
std::atomic<ShutdownCleaner*> g_process_cleaner{nullptr};
std::atomic<std::recursive_mutex*> g_singleton_lock{nullptr};
}  // namespace

ShutdownCleaner* process_cleaner() { return g_process_cleaner.load(); }
void set_process_cleaner(ShutdownCleaner* cleaner) { g_process_cleaner.store(cleaner); }

std::recursive_mutex* singleton_lock() { return g_singleton_lock.load(); }
void set_singleton_lock(std::recursive_mutex* lock) { g_singleton_lock.store(lock); }

}  // namespace lumra
