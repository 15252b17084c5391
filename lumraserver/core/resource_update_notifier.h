// Which kinds of resources changed: components mark kinds here, and once a second the
// asynchronous service's thread turns everything marked into one notice for every open
// listener stream. Marks are coalesced; a notice names kinds, never objects.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "lumraapi_async.pb.h"

namespace lumra {

// What a listener stream offers the notifier.
class ResourceUpdateListener {
  public:
    virtual ~ResourceUpdateListener() = default;
    // Queues the notice for writing; called with the notifier's mutex held, never blocks.
    virtual void OnResourceChange(luapi::ResourceChangeInfo info) = 0;
    // Ends the stream from the service's side.
    virtual void Cancel() = 0;
};

class ResourceUpdateNotifier {
  public:
    // The process's notifier, made on first use; its release is the first step of the
    // process cleaner.
    static std::shared_ptr<ResourceUpdateNotifier> instance();

    // Marks every kind as changed. Any thread, with or without the service mutex.
    void notify(const std::vector<luapi::ResourceType>& types);

    // False, and the listener not registered, once the listeners were cancelled: a stream
    // that arrives between the cancel and the server's shutdown must end at once, or the
    // shutdown waits for its client.
    bool add_listener(ResourceUpdateListener* listener);
    void remove_listener(ResourceUpdateListener* listener);

    // One push: the kinds marked since the last push, ascending, to every listener; the marks
    // are dropped also when no listener is registered. Called by the notifier thread only.
    void ResourceNotifier();

    // Ends every open stream and accepts no more, so that a server shutdown does not wait for
    // listeners that never hang up.
    void cancel_listeners();

    size_t listener_count() const;

  private:
    mutable std::mutex mutex_;
    std::set<ResourceUpdateListener*> listeners_;  // guarded by mutex_; not owned
    std::set<int> pending_;                        // guarded by mutex_
    bool closed_ = false;                          // guarded by mutex_
};

}  // namespace lumra
