// Short waits on this core for an answer that is due within microseconds (a model's
// completion, the GPU side's next store), instead of sleeping until its author wakes the
// waiter: a wake-up costs tens of microseconds on a virtual machine, more than the wait.
// Spinning only pays while the host has idle cores: on a machine with more runnable threads
// than cores it would take the core the author needs, so then spin_pays() is false and the
// waiter sleeps at once.
#pragma once

#include <chrono>
#include <cstdint>

namespace lumra::sim::spin {

// Host monotonic time in nanoseconds.
inline uint64_t host_ns() {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

// True while fewer threads are runnable on the host than this process has cores to run on
// (read from the kernel's load figures at most every few milliseconds).
bool spin_pays();

// Calls `changed` until it returns true (then true) or until host time `until_ns` (then
// false), with the processor's spin-wait hint between calls.
template <class Changed>
bool spin_until(Changed&& changed, uint64_t until_ns) {
    for (;;) {
        for (int i = 0; i < 32; ++i) {
            if (changed()) return true;
            __builtin_ia32_pause();
        }
        if (host_ns() >= until_ns) return changed();
    }
}

}  // namespace lumra::sim::spin
