#include <mutex>

#include "lumraserver/core/cc_manager.h"
#include "lumraserver/core/config_store.h"
#include "lumraserver/core/resource_update_notifier.h"
#include "lumraserver/core/start_objects.h"
#include "lumraserver/host/process_globals.h"
#include "lumraserver/host/shutdown_cleaner.h"

namespace lumra {

namespace {

// The process-wide manager; its own mutex guards only the pointer, so the shutdown cleaner can
// drop it without the singleton lock.
std::mutex g_manager_mutex;
std::shared_ptr<CCManager>& manager_pointer() {  // guarded by g_manager_mutex
    static std::shared_ptr<CCManager> manager;
    return manager;
}

std::recursive_mutex& creation_lock() {
    static std::recursive_mutex fallback;  // for callers that run before the entry made one
    std::recursive_mutex* lock = singleton_lock();
    return lock ? *lock : fallback;
}

}  // namespace

void build_cc_manager_pointer() { manager_pointer(); }

std::shared_ptr<CCManager> CCManager::instance() {
    std::lock_guard<std::recursive_mutex> creating(creation_lock());
    {
        std::lock_guard<std::mutex> lock(g_manager_mutex);
        if (manager_pointer()) return manager_pointer();
    }
    std::shared_ptr<LumraConfig> store = LumraConfig::instance();
    if (!store) return nullptr;
    std::shared_ptr<ResourceUpdateNotifier> notifier = ResourceUpdateNotifier::instance();
    auto created = std::make_shared<CCManager>(store->message().mutable_cc_conf(),
                                               [notifier] { notifier->notify({luapi::LUMRA_CC}); });
    created->conf_owner_ = store;
    {
        std::lock_guard<std::mutex> lock(g_manager_mutex);
        manager_pointer() = created;
    }
    if (ShutdownCleaner* cleaner = process_cleaner()) {
        cleaner->add([] {
            std::shared_ptr<CCManager> released;
            std::lock_guard<std::mutex> lock(g_manager_mutex);
            released = std::move(manager_pointer());
        });
    }
    return created;
}

}  // namespace lumra
