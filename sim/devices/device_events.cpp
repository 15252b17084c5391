#include "device_events.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>



namespace lumra::sim {

namespace {

struct EventQueue {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<DeviceEvent> pending;  // guarded by mutex
    bool busy = false;                // guarded by mutex: a delivery is in progress
    std::map<int, std::function<void(const DeviceEvent&)>> listeners;  // guarded by mutex
    int next_id = 1;                                                    // guarded by mutex
    std::thread::id worker_id;
    bool started = false;  // guarded by mutex

    void start_locked() {
        if (started) return;
        started = true;
        std::thread([this] { run(); }).detach();
    }

    void run() {
        worker_id = std::this_thread::get_id();
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            cv.wait(lock, [&] { return !pending.empty(); });
            DeviceEvent ev = std::move(pending.front());
            pending.pop_front();
            busy = true;
            auto snapshot = listeners;
            lock.unlock();
            for (auto& [id, fn] : snapshot) fn(ev);
            lock.lock();
            busy = false;
            cv.notify_all();
        }
    }
};

EventQueue& queue() {
    // Never destroyed: the worker thread may still run while the process exits.
    static EventQueue* q = new EventQueue;
    return *q;
}

}  // namespace

void enqueue_device_event(const DeviceEvent& event) {
    auto& q = queue();
    std::lock_guard<std::mutex> lock(q.mutex);
    q.start_locked();
    q.pending.push_back(event);
    q.cv.notify_all();
}

void broadcast_device_event(const DeviceEvent& event) { enqueue_device_event(event); }

int add_device_event_listener(std::function<void(const DeviceEvent&)> listener) {
    auto& q = queue();
    std::lock_guard<std::mutex> lock(q.mutex);
    q.start_locked();
    start_devtree_watcher();
    const int id = q.next_id++;
    q.listeners[id] = std::move(listener);
    return id;
}

void remove_device_event_listener(int id) {
    auto& q = queue();
    std::lock_guard<std::mutex> lock(q.mutex);
    q.listeners.erase(id);
}

bool flush_device_events(uint32_t timeout_ms) {
    auto& q = queue();
    std::unique_lock<std::mutex> lock(q.mutex);
    if (std::this_thread::get_id() == q.worker_id) return q.pending.empty();
    return q.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                         [&] { return q.pending.empty() && !q.busy; });
}

}  // namespace lumra::sim
