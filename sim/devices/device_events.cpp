#include "device_events.h"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>



namespace lumra::sim {

namespace {

struct EventQueue;

// Destroyed at exit before the objects of the listeners (it is created after them).
struct ExitStop {
    explicit ExitStop(EventQueue& q) : queue(q) {}
    ~ExitStop();
    EventQueue& queue;
};

struct EventQueue {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<DeviceEvent> pending;  // guarded by mutex
    bool busy = false;                // guarded by mutex: a delivery is in progress
    std::map<int, std::function<void(const DeviceEvent&)>> listeners;  // guarded by mutex
    int next_id = 1;                                                    // guarded by mutex
    std::thread::id worker_id;  // guarded by mutex
    bool started = false;       // guarded by mutex
    bool stopping = false;      // guarded by mutex: the process is exiting
    pid_t pid = 0;              // guarded by mutex: a forked child has no worker to wait for

    void start_locked() {
        if (started) return;
        started = true;
        pid = ::getpid();
        std::thread([this] { run(); }).detach();
        // Listeners use objects of their own that the exit of the process destroys; no
        // delivery may run once that has begun.
        static ExitStop stop(*this);
    }

    // True on the delivering thread, which must not wait for its own delivery to end.
    bool on_worker_locked() const { return std::this_thread::get_id() == worker_id; }

    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        worker_id = std::this_thread::get_id();
        for (;;) {
            cv.wait(lock, [&] { return !pending.empty() || stopping; });
            if (stopping) return;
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

ExitStop::~ExitStop() {
    std::unique_lock<std::mutex> lock(queue.mutex);
    queue.stopping = true;
    queue.cv.notify_all();
    if (queue.pid != ::getpid()) return;
    if (queue.on_worker_locked()) return;  // a listener ends the process
    // Bounded: a listener stuck at exit must not keep the process from ending.
    queue.cv.wait_for(lock, std::chrono::seconds(30), [&] { return !queue.busy; });
}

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

// Returns once no delivery to the listener runs any more, so the caller may free what it uses.
void remove_device_event_listener(int id) {
    auto& q = queue();
    std::unique_lock<std::mutex> lock(q.mutex);
    q.listeners.erase(id);
    if (!q.on_worker_locked()) q.cv.wait(lock, [&] { return !q.busy; });
}

bool flush_device_events(uint32_t timeout_ms) {
    auto& q = queue();
    std::unique_lock<std::mutex> lock(q.mutex);
    if (q.on_worker_locked()) return q.pending.empty();
    return q.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                         [&] { return q.pending.empty() && !q.busy; });
}

}  // namespace lumra::sim
