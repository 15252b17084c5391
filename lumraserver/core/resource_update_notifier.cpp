#include "resource_update_notifier.h"

#include "lumraserver/core/start_objects.h"
#include "lumraserver/host/process_globals.h"
#include "lumraserver/host/shutdown_cleaner.h"
#include "lumraserver/platform/logger.h"

namespace lumra {

namespace {

std::shared_ptr<ResourceUpdateNotifier>& process_notifier() {
    static std::shared_ptr<ResourceUpdateNotifier> notifier;
    return notifier;
}

}  // namespace

void build_notifier_pointer() { process_notifier(); }

std::shared_ptr<ResourceUpdateNotifier> ResourceUpdateNotifier::instance() {
    // A lock of its own: the notifier is made before the other singletons exist. The release
    // is registered after the lock is let go: it runs under the cleaner's lock and takes ours.
    static std::mutex instance_mutex;
    std::shared_ptr<ResourceUpdateNotifier> created;
    {
        std::lock_guard<std::mutex> lock(instance_mutex);
        if (process_notifier()) return process_notifier();
        created = process_notifier() = std::make_shared<ResourceUpdateNotifier>();
    }
    if (ShutdownCleaner* cleaner = process_cleaner()) {
        cleaner->add([] {
            std::shared_ptr<ResourceUpdateNotifier> released;  // destroyed after the unlock
            std::lock_guard<std::mutex> relock(instance_mutex);
            released = std::move(process_notifier());
        });
    }
    return created;
}

void ResourceUpdateNotifier::notify(const std::vector<luapi::ResourceType>& types) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (luapi::ResourceType type : types) pending_.insert(static_cast<int>(type));
}

bool ResourceUpdateNotifier::add_listener(ResourceUpdateListener* listener) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return false;
        listeners_.insert(listener);
    }
    log()->debug("[ResourceUpdateNotifier] Listener added.");
    return true;
}

void ResourceUpdateNotifier::remove_listener(ResourceUpdateListener* listener) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        listeners_.erase(listener);
    }
    log()->debug("[ResourceUpdateNotifier] Listener removed.");
}

void ResourceUpdateNotifier::ResourceNotifier() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_.empty()) return;
    luapi::ResourceChangeInfo info;
    for (int value : pending_) {
        // Only enumerators are ever marked; anything else is left out of the notice rather
        // than ending the notifier thread.
        if (!luapi::ResourceType_IsValid(value)) {
            log()->error("Unknown ResourceType.");
            continue;
        }
        info.add_types(static_cast<luapi::ResourceType>(value));
    }
    for (ResourceUpdateListener* listener : listeners_) listener->OnResourceChange(info);
    pending_.clear();
}

void ResourceUpdateNotifier::cancel_listeners() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    for (ResourceUpdateListener* listener : listeners_) listener->Cancel();
}

size_t ResourceUpdateNotifier::listener_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return listeners_.size();
}

}  // namespace lumra
