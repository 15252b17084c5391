// A set of short jobs run in parallel, one thread per job, with one integer result: the last
// non-zero result in the order the jobs were added. Used wherever many drives are handled at
// once (bring-up, partition clearing, deallocation of new group members, flushes, shutdown).
// Header-only, so that the drive layer below the service core can use it too.
#pragma once

#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

namespace lumra {

class TaskGroup {
  public:
    using Job = std::function<int()>;

    // One job: its thread starts in the constructor and stores the job's result when done.
    class Task {
      public:
        explicit Task(Job job) { start_task(std::move(job)); }
        Task(const Task&) = delete;
        Task& operator=(const Task&) = delete;

        // Waits for the result, then joins the thread.
        int wait() {
            const int result = result_.get();
            thread_.join();
            return result;
        }

      private:
        void start_task(Job job) {
            std::promise<int> promise;
            result_ = promise.get_future();
            thread_ = std::thread([job = std::move(job), promise = std::move(promise)]() mutable {
                // A job reports failure through its result; one that throws anyway failed.
                int result = -5;
                try {
                    result = job();
                } catch (...) {
                }
                promise.set_value(result);
            });
        }

        std::future<int> result_;
        std::thread thread_;
    };

    TaskGroup() = default;
    // Jobs not waited for yet (the owner left early, e.g. by an exception) are joined here.
    ~TaskGroup() { wait_all(); }
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // The job may already run, or have finished, when add returns. A job must not call add or
    // wait_all on its own group.
    void add(Job job) {
        std::lock_guard lock(mutex_);
        tasks_.emplace_back(std::move(job));
    }

    // Joins every job in insertion order; returns the last non-zero result, or 0. The group is
    // empty and reusable afterwards.
    int wait_all() {
        std::lock_guard lock(mutex_);
        int result = 0;
        for (Task& task : tasks_) {
            const int r = task.wait();
            if (r != 0) result = r;
        }
        tasks_.clear();
        return result;
    }

  private:
    std::mutex mutex_;       // guards tasks_
    std::list<Task> tasks_;  // not yet waited for, insertion order
};

}  // namespace lumra
