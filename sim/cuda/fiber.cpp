#include "fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define LUMRA_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LUMRA_FIBER_ASAN 1
#endif
#endif

#if defined(LUMRA_FIBER_ASAN)
extern "C" {
void __sanitizer_start_switch_fiber(void** fake_stack_save, const void* bottom, std::size_t size);
void __sanitizer_finish_switch_fiber(void* fake_stack_save, const void** bottom_old,
                                     std::size_t* size_old);
}
#endif

namespace lumra::sim::cuda {

namespace bctx = boost::context::detail;

namespace {

std::size_t page_bytes() {
    static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

}  // namespace

std::size_t Fiber::default_stack_bytes() {
#if defined(LUMRA_FIBER_ASAN)
    return 512 * 1024;
#else
    return 64 * 1024;
#endif
}

Fiber::Fiber(std::size_t stack_bytes, Entry entry, void* arg) : entry_(entry), arg_(arg) {
    if (stack_bytes == 0) stack_bytes = default_stack_bytes();
    const std::size_t page = page_bytes();
    stack_bytes = (stack_bytes + page - 1) / page * page;
    stack_map_bytes_ = stack_bytes + page;
    // Reserved, committed on first touch; the lowest page stays inaccessible so an overflow
    // faults instead of writing into a neighbour.
    stack_ = mmap(nullptr, stack_map_bytes_, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (stack_ == MAP_FAILED) {
        std::fprintf(stderr, "simt: cannot map a fiber stack of %zu bytes\n", stack_map_bytes_);
        std::abort();
    }
    mprotect(stack_, page, PROT_NONE);
    char* top = static_cast<char*>(stack_) + stack_map_bytes_;
    context_ = bctx::make_fcontext(top, stack_bytes, &Fiber::trampoline);
}

Fiber::~Fiber() {
    if (stack_ != nullptr) munmap(stack_, stack_map_bytes_);
}

void Fiber::resume() {
#if defined(LUMRA_FIBER_ASAN)
    __sanitizer_start_switch_fiber(&caller_fake_stack_,
                                   static_cast<char*>(stack_) + page_bytes(),
                                   stack_map_bytes_ - page_bytes());
#endif
    bctx::transfer_t t = bctx::jump_fcontext(context_, this);
#if defined(LUMRA_FIBER_ASAN)
    __sanitizer_finish_switch_fiber(caller_fake_stack_, nullptr, nullptr);
#endif
    context_ = t.fctx;
}

void Fiber::yield() {
#if defined(LUMRA_FIBER_ASAN)
    __sanitizer_start_switch_fiber(&fake_stack_, caller_stack_bottom_, caller_stack_size_);
#endif
    bctx::transfer_t t = bctx::jump_fcontext(caller_, nullptr);
    caller_ = t.fctx;
    switch_in_done();
}

void Fiber::switch_in_done() {
#if defined(LUMRA_FIBER_ASAN)
    __sanitizer_finish_switch_fiber(fake_stack_, &caller_stack_bottom_, &caller_stack_size_);
#endif
}

void Fiber::trampoline(bctx::transfer_t t) {
    Fiber* self = static_cast<Fiber*>(t.data);
    self->caller_ = t.fctx;
    self->switch_in_done();
    self->entry_(self->arg_);
    self->abandon();
}

void Fiber::abandon() {
    finished_ = true;
#if defined(LUMRA_FIBER_ASAN)
    // A null save slot tells the sanitizer that this stack is done for good.
    __sanitizer_start_switch_fiber(nullptr, caller_stack_bottom_, caller_stack_size_);
#endif
    bctx::jump_fcontext(caller_, nullptr);
    std::abort();  // a finished fiber is never resumed
}

}  // namespace lumra::sim::cuda
