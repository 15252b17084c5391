// A fiber on Boost.Context's fcontext with a guarded stack, annotated for AddressSanitizer and
// ThreadSanitizer. A fiber is resumed and yields on one OS thread; it never migrates.
// Stacks come from a process-wide pool and go back to it, so that a launch of thousands of
// threads maps no memory once earlier launches have filled the pool.
#pragma once

#include <cstddef>

#include <boost/context/detail/fcontext.hpp>

namespace lumra::sim::cuda {

class Fiber {
  public:
    using Entry = void (*)(void* arg);

    Fiber(std::size_t stack_bytes, Entry entry, void* arg);
    ~Fiber();
    Fiber(const Fiber&) = delete;
    Fiber& operator=(const Fiber&) = delete;

    // Runs the fiber until it yields or its entry returns. Called by its scheduler.
    void resume();
    // Returns to the scheduler that resumed this fiber. Called on the fiber itself.
    void yield();
    bool finished() const { return finished_; }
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
    void switch_in_done();

    Entry entry_;
    void* arg_;
    void* stack_ = nullptr;  // mapping including the guard page
    std::size_t stack_map_bytes_ = 0;
    boost::context::detail::fcontext_t context_ = nullptr;
    boost::context::detail::fcontext_t caller_ = nullptr;
    bool finished_ = false;
    // AddressSanitizer bookkeeping of the two stacks this fiber switches between.
    void* fake_stack_ = nullptr;
    void* caller_fake_stack_ = nullptr;
    const void* caller_stack_bottom_ = nullptr;
    std::size_t caller_stack_size_ = 0;
    // ThreadSanitizer's fiber of this one and of the thread that resumed it.
    void* tsan_fiber_ = nullptr;
    void* tsan_caller_ = nullptr;
};

}  // namespace lumra::sim::cuda
