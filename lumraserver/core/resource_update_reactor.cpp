/*
 * Passes notices from the notifier's push to a gRPC stream: a push appends to the queue, and each
 * completed write removes the front and starts the next. The open flag is cleared by whichever of
 * a failed write or a cancel comes first, so the status is sent once. gRPC's final callback
 * unregisters the reactor and deletes it, so it has to live on the heap.
 */
#include "resource_update_reactor.h"

#include <utility>

namespace lumra {

ResourceUpdateReactor::ResourceUpdateReactor(grpc::CallbackServerContext* context)
    : context_(context) {}

ResourceUpdateReactor::~ResourceUpdateReactor() = default;

bool ResourceUpdateReactor::register_with(std::shared_ptr<ResourceUpdateNotifier> notifier) {
    std::shared_ptr<ResourceUpdateNotifier> earlier;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        earlier = std::exchange(notifier_, notifier);
    }
    // The notifier's mutex is taken only without ours: a push holds the notifier's mutex
    // while it calls into us.
    if (earlier) earlier->remove_listener(this);
    if (notifier->add_listener(this)) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    // Refused, so OnDone must find no notifier to unregister from.
    notifier_.reset();
    return false;
}

void ResourceUpdateReactor::OnResourceChange(luapi::ResourceChangeInfo info) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) return;
    queue_.push_back(std::move(info));
    if (!writing_) start_next_write();
}

void ResourceUpdateReactor::start_next_write() {
    writing_ = true;
    // gRPC gets a pointer to the front element, which therefore stays queued until OnWriteDone;
    // appending to a deque does not move it.
    StartWrite(&queue_.front());
}

void ResourceUpdateReactor::Cancel() { context_->TryCancel(); }

void ResourceUpdateReactor::OnWriteDone(bool ok) {
    std::lock_guard<std::mutex> lock(mutex_);
    writing_ = false;
    if (ok) {
        queue_.pop_front();
        if (open_ && !queue_.empty()) start_next_write();
        return;
    }
    if (open_) {
        open_ = false;
        Finish(grpc::Status(grpc::StatusCode::ABORTED, "client cancelled"));
    }
}

void ResourceUpdateReactor::OnCancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) return;
    open_ = false;
    Finish(grpc::Status(grpc::StatusCode::CANCELLED, ""));
}

void ResourceUpdateReactor::OnDone() {
    std::shared_ptr<ResourceUpdateNotifier> notifier;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        writing_ = false;
        open_ = false;
        notifier = std::move(notifier_);
    }
    // Must precede the delete: it waits for the notifier's mutex, so a push under way finishes
    // first and later ones no longer see this object.
    if (notifier) notifier->remove_listener(this);
    delete this;
}

ResourceUpdateAbortReactor::ResourceUpdateAbortReactor() {
    Finish(grpc::Status(grpc::StatusCode::ABORTED, "service is closing"));
}

void ResourceUpdateAbortReactor::OnDone() { delete this; }

}  // namespace lumra
