// A fiber on Boost.Context's fcontext with a guarded stack, annotated for AddressSanitizer and
// ThreadSanitizer. A fiber is resumed and yields on one OS thread; it never migrates.
// Stacks come from a process-wide pool and go back to it, so that a launch of thousands of
// threads maps no memory once earlier launches have filled the pool.
#pragma once

#include <cstddef>

#include <boost/context/detail/fcontext.hpp>

namespace lumra::sim::cuda {

// Fibers that run one at a time on one OS thread (the lanes of a warp) and share one
// ThreadSanitizer context. The sanitizer's state is per context: about 0.8 MiB each, and a
// switch merges vector clocks as long as the number of contexts alive, so that a context per
// lane made the engine's 4608 resident lanes hold 4 GiB and a switch cost ~76 us; a warp's
// share is a 32nd of that. The races seen stay the same: lanes of one OS thread are ordered by
// their switches whether they share a context or not (a switch hands over all that was done
// before it), so only other threads (other blocks, the host, the device models) can race with
// a lane, and what orders those is unchanged. Only a report's stack differs: below the frames
// of the lane that raced it may show those of lanes of its warp that wait in a primitive (from
// their thread_entry on). LUMRA_SIMT_TSAN_LANES=1 in the environment gives every lane a context
// of its own, for exact stacks. Outside the sanitized build a group holds nothing.
class FiberGroup {
  public:
    // `name` labels the shared context in the sanitizer's reports ("block (1,0,0) warp 2").
    explicit FiberGroup(const char* name = nullptr);
    ~FiberGroup();
    FiberGroup(const FiberGroup&) = delete;
    FiberGroup& operator=(const FiberGroup&) = delete;

    // True in the ThreadSanitizer build, the only one where a group holds anything.
    static bool sanitized();

  private:
    friend class Fiber;
    void* tsan_context_ = nullptr;
};

class Fiber {
  public:
    using Entry = void (*)(void* arg);

    // `group`: the group whose sanitizer context this fiber shares (null: one of its own). It
    // must outlive the fiber.
    Fiber(std::size_t stack_bytes, Entry entry, void* arg, FiberGroup* group = nullptr);
    ~Fiber();
    Fiber(const Fiber&) = delete;
    Fiber& operator=(const Fiber&) = delete;

    // Runs the fiber until it, or a fiber it switched to (switch_to), yields or its entry
    // returns; returns the fiber that came back. Called by its scheduler.
    Fiber* resume();
    // Returns to the scheduler that resumed this fiber, or the fiber that switched to it.
    // Called on the fiber itself.
    void yield();
    // Called on the fiber itself: runs `next`, a fiber of the same scheduler that has started
    // and now waits in yield() or switch_to(), as if the scheduler had resumed it; this one
    // waits until it is resumed or switched to in turn. Next yields to the scheduler that
    // resumed this one. One switch where a yield and a resume would take two.
    void switch_to(Fiber& next);
    bool finished() const { return finished_; }
    // The argument its entry was given.
    void* arg() const { return arg_; }
    // Ends the fiber from its own stack without unwinding it (after a fault in device
    // code); control returns to the scheduler as if the entry had returned.
    [[noreturn]] void abandon();
    // Highest usable address of the stack, for a fault handler that restarts the fiber
    // on a fresh frame.
    void* stack_top() const { return static_cast<char*>(stack_) + stack_map_bytes_; }
    // Lowest address of the stack's mapping (its guard page).
    void* stack_bottom() const { return stack_; }

    // Stack size used when the caller asks for 0: larger under AddressSanitizer, whose
    // instrumented frames are several times bigger.
    static std::size_t default_stack_bytes();

  private:
    static void trampoline(boost::context::detail::transfer_t t);
    // On the stack of the fiber just entered: takes over what the jump handed it (who came
    // in, and the context to go back to). Returns the fiber entered.
    static Fiber* entered(boost::context::detail::transfer_t t);

    Entry entry_;
    void* arg_;
    void* stack_ = nullptr;  // mapping including the guard page
    std::size_t stack_map_bytes_ = 0;
    boost::context::detail::fcontext_t context_ = nullptr;
    boost::context::detail::fcontext_t caller_ = nullptr;
    bool finished_ = false;
    // AddressSanitizer bookkeeping of this fiber's stack and of its scheduler's.
    void* fake_stack_ = nullptr;
    const void* caller_stack_bottom_ = nullptr;
    std::size_t caller_stack_size_ = 0;
    // ThreadSanitizer's context of this fiber (its own or its group's) and of the thread that
    // resumed it, and the two addresses through which a switch in and a switch out hand over
    // what happened before it. They are the fiber's own: freed with it, they take their
    // history along (the sanitizer's own switch syncs on the address of a context, where a
    // context created later in its memory, on any thread, would find the history of the
    // last one and be ordered after lanes it never saw).
    void* tsan_fiber_ = nullptr;
    void* tsan_caller_ = nullptr;
    bool tsan_owned_ = false;
    char tsan_switch_in_ = 0;
    char tsan_switch_out_ = 0;
};

}  // namespace lumra::sim::cuda
