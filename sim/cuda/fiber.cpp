#include "fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define LUMRA_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LUMRA_FIBER_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define LUMRA_FIBER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LUMRA_FIBER_TSAN 1
#endif
#endif

#if defined(LUMRA_FIBER_ASAN)
extern "C" {
void __sanitizer_start_switch_fiber(void** fake_stack_save, const void* bottom, std::size_t size);
void __sanitizer_finish_switch_fiber(void* fake_stack_save, const void** bottom_old,
                                     std::size_t* size_old);
void __asan_unpoison_memory_region(void const volatile* addr, std::size_t size);
}
#endif

#if defined(LUMRA_FIBER_TSAN)
extern "C" {
void* __tsan_get_current_fiber(void);
void* __tsan_create_fiber(unsigned flags);
void __tsan_destroy_fiber(void* fiber);
void __tsan_switch_to_fiber(void* fiber, unsigned flags);
void __tsan_set_fiber_name(void* fiber, const char* name);
void __tsan_acquire(void* addr);
void __tsan_release(void* addr);
}
#define LUMRA_FIBER_NO_TSAN __attribute__((no_sanitize("thread")))
#else
#define LUMRA_FIBER_NO_TSAN
#endif

namespace lumra::sim::cuda {

namespace bctx = boost::context::detail;

namespace {

std::size_t page_bytes() {
    static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

// Stacks by mapping size. A returned stack keeps its committed pages and its guard page, so
// that the next launch neither maps nor faults them in again. The pool holds enough for the
// engine's two long-running grids and a test grid beside them; more go back to the system.
class StackPool {
  public:
    void* take(std::size_t map_bytes) {
        {
            std::lock_guard lock(mutex_);
            std::vector<void*>& free = free_[map_bytes];
            if (!free.empty()) {
                void* p = free.back();
                free.pop_back();
                --count_;
                return p;
            }
        }
        // Reserved, committed on first touch; the lowest page stays inaccessible so an
        // overflow faults instead of writing into a neighbour.
        void* p = mmap(nullptr, map_bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (p == MAP_FAILED) {
            std::fprintf(stderr, "simt: cannot map a fiber stack of %zu bytes\n", map_bytes);
            std::abort();
        }
#if !defined(LUMRA_FIBER_TSAN)
        mprotect(p, page_bytes(), PROT_NONE);
#else
        // No guard page under the thread sanitizer: it keeps five mappings of its own for
        // every fiber, and a guard page splits each stack from its neighbours, which otherwise
        // merge into one mapping; the thousands of fibers of the engine's grids would then pass the
        // kernel's limit on the mappings of a process (65530 by default). Its stacks are
        // eight times those of the other builds, which keep their guard pages.
#endif
        return p;
    }

    void give(void* p, std::size_t map_bytes) {
        {
            std::lock_guard lock(mutex_);
            if (count_ < kMaxStacks) {
                free_[map_bytes].push_back(p);
                ++count_;
                return;
            }
        }
        munmap(p, map_bytes);
    }

  private:
    static constexpr std::size_t kMaxStacks = 8192;
    std::mutex mutex_;
    std::unordered_map<std::size_t, std::vector<void*>> free_;  // guarded by mutex_
    std::size_t count_ = 0;                                     // guarded by mutex_
};

StackPool& stack_pool() {
    static StackPool* pool = new StackPool;  // outlives fibers of detached threads
    return *pool;
}

// The stacks a thread returned, taken again by the same thread without the pool's lock: a
// block thread creates and destroys the fibers of its blocks itself, launch after launch.
class LocalStacks {
  public:
    ~LocalStacks() { flush(); }

    void* take(std::size_t map_bytes) {
        if (map_bytes != map_bytes_ || stacks_.empty()) return stack_pool().take(map_bytes);
        void* p = stacks_.back();
        stacks_.pop_back();
        return p;
    }

    void give(void* p, std::size_t map_bytes) {
        if (map_bytes != map_bytes_) {
            flush();
            map_bytes_ = map_bytes;
        }
        if (stacks_.size() < kMaxStacks) {
            stacks_.push_back(p);
            return;
        }
        stack_pool().give(p, map_bytes);
    }

  private:
    void flush() {
        for (void* p : stacks_) stack_pool().give(p, map_bytes_);
        stacks_.clear();
    }

    static constexpr std::size_t kMaxStacks = 1024;  // a block's worth
    std::size_t map_bytes_ = 0;
    std::vector<void*> stacks_;
};

thread_local LocalStacks t_stacks;

#if defined(LUMRA_FIBER_TSAN)
constexpr unsigned kTsanSwitchNoSync = 1;  // the sanitizer's FiberSwitchFlagNoSync

bool tsan_context_per_lane() {
    static const bool per_lane = [] {
        const char* v = std::getenv("LUMRA_SIMT_TSAN_LANES");
        return v != nullptr && std::strcmp(v, "1") == 0;
    }();
    return per_lane;
}

// Switches the sanitizer to `to`: what the current context did before is handed over through
// `sync`, which the fiber owns (see fiber.h). Without a frame of its own, which would be
// entered on one context and left on the other.
LUMRA_FIBER_NO_TSAN void tsan_switch(void* to, char* sync) {
    __tsan_release(sync);
    __tsan_switch_to_fiber(to, kTsanSwitchNoSync);
    __tsan_acquire(sync);
}
#endif

}  // namespace

FiberGroup::FiberGroup([[maybe_unused]] const char* name) {
#if defined(LUMRA_FIBER_TSAN)
    if (tsan_context_per_lane()) return;
    tsan_context_ = __tsan_create_fiber(0);
    if (name != nullptr) __tsan_set_fiber_name(tsan_context_, name);
#endif
}

bool FiberGroup::sanitized() {
#if defined(LUMRA_FIBER_TSAN)
    return true;
#else
    return false;
#endif
}

FiberGroup::~FiberGroup() {
#if defined(LUMRA_FIBER_TSAN)
    if (tsan_context_ != nullptr) __tsan_destroy_fiber(tsan_context_);
#endif
}

std::size_t Fiber::default_stack_bytes() {
#if defined(LUMRA_FIBER_ASAN) || defined(LUMRA_FIBER_TSAN)
    return 512 * 1024;
#else
    return 64 * 1024;
#endif
}

Fiber::Fiber(std::size_t stack_bytes, Entry entry, void* arg, [[maybe_unused]] FiberGroup* group)
    : entry_(entry), arg_(arg) {
    if (stack_bytes == 0) stack_bytes = default_stack_bytes();
    const std::size_t page = page_bytes();
    stack_bytes = (stack_bytes + page - 1) / page * page;
    stack_map_bytes_ = stack_bytes + page;
    stack_ = t_stacks.take(stack_map_bytes_);
    char* top = static_cast<char*>(stack_) + stack_map_bytes_;
    context_ = bctx::make_fcontext(top, stack_bytes, &Fiber::trampoline);
#if defined(LUMRA_FIBER_TSAN)
    tsan_fiber_ = group != nullptr ? group->tsan_context_ : nullptr;
    if (tsan_fiber_ == nullptr) {
        tsan_fiber_ = __tsan_create_fiber(0);
        tsan_owned_ = true;
    }
#endif
}

Fiber::~Fiber() {
#if defined(LUMRA_FIBER_TSAN)
    if (tsan_owned_) __tsan_destroy_fiber(tsan_fiber_);
#endif
#if defined(LUMRA_FIBER_ASAN)
    // A fiber abandoned after a fault leaves the redzones of its frames poisoned.
    __asan_unpoison_memory_region(static_cast<char*>(stack_) + page_bytes(),
                                  stack_map_bytes_ - page_bytes());
#endif
    if (stack_ != nullptr) t_stacks.give(stack_, stack_map_bytes_);
}

namespace {

// What a jump hands the fiber or scheduler it enters: the fiber that jumped (null: the
// scheduler) and the fiber entered (null: the scheduler). Set just before every jump and read
// just after it lands, on the same OS thread: fibers never migrate.
struct Handover {
    Fiber* from = nullptr;
    Fiber* to = nullptr;
};
constinit thread_local Handover t_handover;

}  // namespace

Fiber* Fiber::resume() {
#if defined(LUMRA_FIBER_ASAN)
    void* scheduler_fake_stack = nullptr;
    __sanitizer_start_switch_fiber(&scheduler_fake_stack, static_cast<char*>(stack_) + page_bytes(),
                                   stack_map_bytes_ - page_bytes());
#endif
#if defined(LUMRA_FIBER_TSAN)
    tsan_caller_ = __tsan_get_current_fiber();
    tsan_switch(tsan_fiber_, &tsan_switch_in_);
#endif
    t_handover = {nullptr, this};
    const bctx::transfer_t t = bctx::jump_fcontext(context_, nullptr);
#if defined(LUMRA_FIBER_ASAN)
    __sanitizer_finish_switch_fiber(scheduler_fake_stack, nullptr, nullptr);
#endif
    Fiber* back = t_handover.from;
    back->context_ = t.fctx;
    return back;
}

void Fiber::yield() {
#if defined(LUMRA_FIBER_ASAN)
    __sanitizer_start_switch_fiber(&fake_stack_, caller_stack_bottom_, caller_stack_size_);
#endif
#if defined(LUMRA_FIBER_TSAN)
    tsan_switch(tsan_caller_, &tsan_switch_out_);
#endif
    t_handover = {this, nullptr};
    entered(bctx::jump_fcontext(caller_, nullptr));
}

void Fiber::switch_to(Fiber& next) {
#if defined(LUMRA_FIBER_ASAN)
    __sanitizer_start_switch_fiber(&fake_stack_, static_cast<char*>(next.stack_) + page_bytes(),
                                   next.stack_map_bytes_ - page_bytes());
#endif
#if defined(LUMRA_FIBER_TSAN)
    // Lanes of one warp mostly share a context: nothing to switch then.
    if (next.tsan_fiber_ != tsan_fiber_) tsan_switch(next.tsan_fiber_, &next.tsan_switch_in_);
#endif
    t_handover = {this, &next};
    entered(bctx::jump_fcontext(next.context_, nullptr));
}

Fiber* Fiber::entered(bctx::transfer_t t) {
    const Handover h = t_handover;
    Fiber* self = h.to;
    if (h.from == nullptr) {
        // From the scheduler: the context to return to is the one that just jumped.
        self->caller_ = t.fctx;
#if defined(LUMRA_FIBER_ASAN)
        __sanitizer_finish_switch_fiber(self->fake_stack_, &self->caller_stack_bottom_,
                                        &self->caller_stack_size_);
#endif
        return self;
    }
    // From a fiber of the same scheduler: it waits where it jumped, and this one returns to
    // the scheduler it would have returned to.
    h.from->context_ = t.fctx;
    self->caller_ = h.from->caller_;
#if defined(LUMRA_FIBER_ASAN)
    __sanitizer_finish_switch_fiber(self->fake_stack_, nullptr, nullptr);
    self->caller_stack_bottom_ = h.from->caller_stack_bottom_;
    self->caller_stack_size_ = h.from->caller_stack_size_;
#endif
#if defined(LUMRA_FIBER_TSAN)
    self->tsan_caller_ = h.from->tsan_caller_;
#endif
    return self;
}

// The entry and the end of a fiber carry no sanitizer frames: neither returns, and a frame
// entered there would stay on the stack of a context that the other lanes of its group share.
LUMRA_FIBER_NO_TSAN void Fiber::trampoline(bctx::transfer_t t) {
    Fiber* self = entered(t);
    self->entry_(self->arg_);
    self->abandon();
}

LUMRA_FIBER_NO_TSAN void Fiber::abandon() {
    finished_ = true;
#if defined(LUMRA_FIBER_ASAN)
    // A null save slot tells the sanitizer that this stack is done for good.
    __sanitizer_start_switch_fiber(nullptr, caller_stack_bottom_, caller_stack_size_);
#endif
#if defined(LUMRA_FIBER_TSAN)
    tsan_switch(tsan_caller_, &tsan_switch_out_);
#endif
    t_handover = {this, nullptr};
    bctx::jump_fcontext(caller_, nullptr);
    std::abort();  // a finished fiber is never resumed
}

}  // namespace lumra::sim::cuda
