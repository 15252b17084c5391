// Streams: one FIFO and one worker thread per stream, with the legacy default stream's
// ordering against blocking streams.
#include <condition_variable>
#include <deque>
#include <memory>
#include <set>
#include <thread>

#include "state.h"

namespace lumra::sim::cuda {

namespace {

class Completion {
public:
    void set(cudaError_t result) {
        std::lock_guard lock(mutex_);
        done_ = true;
        result_ = result;
        cv_.notify_all();
    }
    cudaError_t wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return done_; });
        return result_;
    }
    bool done() {
        std::lock_guard lock(mutex_);
        return done_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;                 // guarded by mutex_
    cudaError_t result_ = cudaSuccess;  // guarded by mutex_
};

struct Operation {
    std::string what;
    bool is_kernel = false;
    StreamWork work;
    std::vector<std::shared_ptr<Completion>> after;
    std::shared_ptr<Completion> done;
};

struct Stream {
    explicit Stream(unsigned int f, bool is_legacy) : flags(f), legacy(is_legacy) {}
    const unsigned int flags;
    const bool legacy;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Operation> queue;  // guarded by mutex
    bool destroyed = false;       // guarded by mutex
    std::atomic<int> pending{0};  // queued or running operations
    std::atomic<int> kernels{0};  // queued or running kernels
    std::shared_ptr<Completion> last;  // guarded by the registry's order mutex
};

struct Streams {
    std::mutex order;                         // orders submissions across streams
    std::set<Stream*> live;                   // guarded by order
    std::shared_ptr<Stream> legacy;           // created on first use, guarded by order
};

Streams& streams() {
    static Streams* s = new Streams;
    return *s;
}

void worker(std::shared_ptr<Stream> s) {
    for (;;) {
        Operation op;
        {
            std::unique_lock lock(s->mutex);
            s->cv.wait(lock, [&] { return !s->queue.empty() || s->destroyed; });
            if (s->queue.empty()) return;
            op = std::move(s->queue.front());
            s->queue.pop_front();
        }
        for (auto& before : op.after) before->wait();
        // After a sticky error the device runs nothing more.
        cudaError_t result = sticky_error();
        if (result == cudaSuccess) result = op.work();
        // The stream counts the operation as finished before anyone waiting on it wakes, so a
        // query right after a synchronize sees an idle stream.
        if (op.is_kernel) --s->kernels;
        --s->pending;
        op.done->set(result);
    }
}

std::shared_ptr<Stream> start_stream(unsigned int flags, bool legacy) {
    auto s = std::make_shared<Stream>(flags, legacy);
    std::thread(worker, s).detach();
    return s;
}

// Caller holds streams().order.
Stream* resolve(cudaStream_t handle) {
    Streams& all = streams();
    if (handle == nullptr || handle == cudaStreamLegacy || handle == cudaStreamPerThread) {
        if (!all.legacy) all.legacy = start_stream(0, true);
        return all.legacy.get();
    }
    Stream* s = reinterpret_cast<Stream*>(handle);
    return all.live.count(s) != 0 ? s : nullptr;
}

// Live blocking streams and the legacy stream; caller holds streams().order.
std::vector<Stream*> every_stream() {
    Streams& all = streams();
    std::vector<Stream*> out(all.live.begin(), all.live.end());
    if (all.legacy) out.push_back(all.legacy.get());
    return out;
}

// Keeps user streams alive by handle: the worker holds one reference, the table another.
std::map<Stream*, std::shared_ptr<Stream>>& owners() {
    static auto* o = new std::map<Stream*, std::shared_ptr<Stream>>;
    return *o;
}

// Waits until the last operation queued on every stream so far has ended (after a sticky error
// what was queued behind it is skipped by its worker, and running grids end at their next
// primitive).
void wait_for_every_stream() {
    std::vector<std::shared_ptr<Completion>> lasts;
    {
        std::lock_guard lock(streams().order);
        for (Stream* s : every_stream())
            if (s->last) lasts.push_back(s->last);
    }
    for (auto& last : lasts) last->wait();
}

// A synchronisation on a failed context reports the failure once the context's work has
// stopped, as on the GPU, where the fault ends every grid of the context before the host sees
// it: a host that frees what the grids used, once it has seen the error, must not have them
// still at work on it (a grid beside the failed one is aborted at once, but ends only at its
// next primitive).
cudaError_t failed_context_synchronized(cudaError_t sticky) {
    wait_for_every_stream();
    wait_until_no_grid_runs();
    return fail(sticky);
}

// enter() for the synchronisation calls.
cudaError_t enter_synchronize(const char* function) {
    if (cudaError_t sticky = sticky_error(); sticky != cudaSuccess)
        return failed_context_synchronized(sticky);
    return enter(function);
}

}  // namespace

bool valid_stream(cudaStream_t handle) {
    std::lock_guard lock(streams().order);
    return resolve(handle) != nullptr;
}

cudaError_t submit(cudaStream_t handle, const char* what, bool is_kernel, StreamWork work,
                   bool wait) {
    std::shared_ptr<Completion> done = std::make_shared<Completion>();
    {
        std::lock_guard lock(streams().order);
        Stream* s = resolve(handle);
        if (s == nullptr) return cudaErrorInvalidResourceHandle;
        Operation op{what, is_kernel, std::move(work), {}, done};
        if (s->legacy) {
            for (Stream* other : every_stream()) {
                if (other == s || (other->flags & cudaStreamNonBlocking) != 0) continue;
                if (other->last && !other->last->done()) {
                    if (other->kernels > 0)
                        trace(std::string("default-stream operation waits behind a running "
                                          "kernel: ") + what);
                    op.after.push_back(other->last);
                }
            }
        } else if ((s->flags & cudaStreamNonBlocking) == 0) {
            Stream* legacy = resolve(nullptr);
            if (legacy->last && !legacy->last->done()) op.after.push_back(legacy->last);
        }
        s->last = done;
        ++s->pending;
        if (is_kernel) ++s->kernels;
        std::lock_guard queue_lock(s->mutex);
        s->queue.push_back(std::move(op));
        s->cv.notify_one();
    }
    return wait ? done->wait() : cudaSuccess;
}

void reset_streams() {
    // Waits for queued work even after a sticky error or an injected failure of the
    // synchronize call: the reset that follows unmaps the memory that work uses.
    wait_for_every_stream();
    std::lock_guard lock(streams().order);
    for (Stream* s : streams().live) {
        std::lock_guard queue_lock(s->mutex);
        s->destroyed = true;
        s->cv.notify_one();
    }
    streams().live.clear();
    owners().clear();
}

}  // namespace lumra::sim::cuda

using namespace lumra::sim::cuda;

extern "C" {

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags) {
    if (cudaError_t e = enter("cudaStreamCreateWithFlags")) return e;
    if (stream == nullptr || (flags & ~cudaStreamNonBlocking) != 0)
        return fail(cudaErrorInvalidValue);
    std::shared_ptr<Stream> s = start_stream(flags, false);
    std::lock_guard lock(streams().order);
    streams().live.insert(s.get());
    owners()[s.get()] = s;
    *stream = reinterpret_cast<cudaStream_t>(s.get());
    return ok();
}

cudaError_t cudaStreamCreate(cudaStream_t* stream) {
    if (cudaError_t e = enter("cudaStreamCreate")) return e;
    return cudaStreamCreateWithFlags(stream, cudaStreamDefault);
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
    if (cudaError_t e = enter("cudaStreamDestroy")) return e;
    std::lock_guard lock(streams().order);
    Stream* s = reinterpret_cast<Stream*>(stream);
    if (stream == nullptr || streams().live.count(s) == 0)
        return fail(cudaErrorInvalidResourceHandle);
    // The worker drains what is queued, then ends and releases the stream.
    streams().live.erase(s);
    {
        std::lock_guard queue_lock(s->mutex);
        s->destroyed = true;
        s->cv.notify_one();
    }
    owners().erase(s);
    return ok();
}

cudaError_t cudaStreamQuery(cudaStream_t stream) {
    if (cudaError_t e = enter("cudaStreamQuery")) return e;
    std::lock_guard lock(streams().order);
    Stream* s = resolve(stream);
    if (s == nullptr) return fail(cudaErrorInvalidResourceHandle);
    return s->pending > 0 ? cudaErrorNotReady : cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
    if (cudaError_t e = enter_synchronize("cudaStreamSynchronize")) return e;
    std::shared_ptr<Completion> last;
    {
        std::lock_guard lock(streams().order);
        Stream* s = resolve(stream);
        if (s == nullptr) return fail(cudaErrorInvalidResourceHandle);
        last = s->last;
    }
    if (last) last->wait();
    cudaError_t sticky = sticky_error();
    return sticky == cudaSuccess ? ok() : failed_context_synchronized(sticky);
}

cudaError_t cudaDeviceSynchronize(void) {
    if (cudaError_t e = enter_synchronize("cudaDeviceSynchronize")) return e;
    wait_for_every_stream();
    cudaError_t sticky = sticky_error();
    return sticky == cudaSuccess ? ok() : failed_context_synchronized(sticky);
}

cudaError_t cudaDeviceReset(void) {
    if (cudaError_t e = enter_synchronize("cudaDeviceReset")) return e;
    return cudaDeviceSynchronize();
}

}  // extern "C"
