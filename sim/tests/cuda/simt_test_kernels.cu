#include "simt_test_kernels.h"

using namespace simt_test;

SIMT_DEFINE_RUNTIME_VARIABLES();

SIMT_DEVVAR(std::uint32_t[kIdBlocks * kIdThreads], simt_test_hits, kIdBlocks* kIdThreads * 4);
SIMT_DEVVAR(std::uint32_t[kIdBlocks * kIdThreads], simt_test_order, kIdBlocks* kIdThreads * 4);
SIMT_DEVVAR(WarpResults, simt_test_warp, sizeof(WarpResults));
SIMT_DEVVAR(AtomicResults, simt_test_atomics, sizeof(AtomicResults));
SIMT_DEVVAR(std::uint32_t[64], simt_test_small, 256);
SIMT_CONST(std::uint32_t, simt_test_answer, 42);
SIMT_DEVVAR(std::uint8_t[simt_test::kPoolBytes], simt_test_pool, simt_test::kPoolBytes);

// Every (blockIdx, threadIdx) counts itself once and records the global id it computed.
SIMT_KERNEL(512, record_ids) {
    unsigned int global = blockIdx.x * blockDim.x + threadIdx.x;
    simt::atomic_add<simt::relaxed, simt::device>(&simt_test_hits[global], 1u);
    simt_test_order[global] = blockIdx.x << 16 | threadIdx.x;
}

// Three phases separated by barriers: every thread must see its neighbours' writes of the
// phase before, and none of the phase after.
SIMT_KERNEL(512, barrier_phases, std::uint32_t* out) {
    SIMT_SHARED(std::uint32_t[512], stage);
    unsigned int t = threadIdx.x;
    unsigned int n = blockDim.x;
    stage[t] = t * 3;
    simt::syncthreads();
    std::uint32_t right = stage[(t + 1) % n];
    simt::syncthreads();
    stage[t] = right + 1;
    int odd = simt::syncthreads_count(t % 2 == 1);
    out[t] = stage[(t + n - 1) % n];
    out[n + t] = static_cast<std::uint32_t>(odd);
}

SIMT_KERNEL(64, warp_collectives) {
    unsigned int t = threadIdx.x;
    unsigned int lane = t & 31;
    WarpResults& r = simt_test_warp;

    r.ballot[t] = simt::ballot(simt::kFullMask, lane % 3 == 0);
    r.any_all[t] = (simt::any(simt::kFullMask, lane == 17) ? 1u : 0u) |
                   (simt::all(simt::kFullMask, lane < 32) ? 2u : 0u) |
                   (simt::all(simt::kFullMask, lane != 5) ? 4u : 0u);

    int v = static_cast<int>(t) + 1;
    for (int offset = 16; offset > 0; offset /= 2) v += simt::shfl_down(simt::kFullMask, v, offset);
    r.reduce_down[t] = v;

    r.broadcast[t] = simt::shfl(simt::kFullMask, static_cast<int>(t * 10), 7);
    r.butterfly[t] = simt::shfl_xor(simt::kFullMask, static_cast<int>(lane), 1);

    // Inclusive scan within groups of 8 lanes.
    int s = static_cast<int>(lane);
    for (int d = 1; d < 8; d *= 2) {
        int up = simt::shfl_up(simt::kFullMask, s, d, 8);
        if ((lane & 7) >= static_cast<unsigned int>(d)) s += up;
    }
    r.scan_up8[t] = s;

    std::uint64_t wide = (std::uint64_t(t) << 40) | 0xABCDu;
    r.wide[t] = simt::shfl(simt::kFullMask, wide, 31 - static_cast<int>(lane));

    // Two half-warps synchronise separately, at different program points, and exchange
    // values through shared memory between their barriers.
    SIMT_SHARED(int[64], exchange);
    unsigned int half = lane < 16 ? 0x0000FFFFu : 0xFFFF0000u;
    if (lane < 16) {
        exchange[t] = static_cast<int>(t) * 2;
        simt::syncwarp(half);
        r.divergent[t] = exchange[(t & ~15u) + ((lane + 1) & 15)];
    } else {
        simt::pause();
        exchange[t] = static_cast<int>(t) * 2;
        simt::syncwarp(half);
        r.divergent[t] = exchange[(t & ~15u) + (((lane - 16 + 1) & 15))];
    }
}

SIMT_KERNEL(256, atomics_across_blocks) {
    AtomicResults& r = simt_test_atomics;
    unsigned int global = blockIdx.x * blockDim.x + threadIdx.x;
    simt::atomic_add<simt::relaxed, simt::system>(&r.sum, static_cast<unsigned long long>(global));
    simt::atomic_max<simt::relaxed, simt::device>(&r.max, global);
    simt::atomic_min<simt::relaxed, simt::device>(&r.min, global);
    simt::atomic_or<simt::relaxed, simt::device>(&r.bits, 1u << (global % 32));
    // A lock word shared by every block (taken with acquire, left with release): the plain
    // counter behind it loses no update, and the sanitizer finds every pair of its accesses
    // ordered.
    if (threadIdx.x % 32 == 0) {
        while (simt::atomic_cas<simt::acquire, simt::device>(&r.lock, 0u, 1u) != 0u) simt::pause();
        std::uint32_t c = simt::guarded_load(&r.locked_counter);
        simt::pause();
        simt::guarded_store(&r.locked_counter, c + 1);
        simt::atomic_exch<simt::release, simt::device>(&r.lock, 0u);
    }
    std::uint32_t before = simt::atomic_exch<simt::relaxed, simt::device>(&r.exch_seen, global + 1);
    if (before != 0) simt::atomic_add<simt::relaxed, simt::device>(&r.exch_seen, 0u);
}

// Each block fills its dynamic shared memory with its own index, then checks that it reads
// only its own index back after a barrier.
SIMT_KERNEL(512, dynamic_shared_blocks, std::uint32_t words, std::uint32_t* errors) {
    std::uint32_t* mem = simt::dyn_smem<std::uint32_t>();
    for (std::uint32_t i = threadIdx.x; i < words; i += blockDim.x) mem[i] = blockIdx.x + 1;
    simt::syncthreads();
    for (int round = 0; round < 3; ++round) simt::pause();
    std::uint32_t bad = 0;
    for (std::uint32_t i = threadIdx.x; i < words; i += blockDim.x)
        if (mem[(i + 97) % words] != blockIdx.x + 1) ++bad;
    if (bad != 0) simt::atomic_add<simt::relaxed, simt::system>(errors, bad);
}

SIMT_DEV bool version_changed(simt_test::PersistentControl* control) {
    return simt::ld_acquire_sys(&control->requested_version) !=
           simt::ld_acquire_sys(&control->running_version);
}

// A long-running grid: polls the version words until they differ, as the engine's grids do.
SIMT_KERNEL(384, persistent_primary, simt_test::PersistentControl* control) {
    std::uint8_t* mem = simt::dyn_smem<std::uint8_t>();
    mem[threadIdx.x] = static_cast<std::uint8_t>(blockIdx.x);
    simt::atomic_add<simt::relaxed, simt::system>(&control->primary_threads_running, 1u);
    while (!version_changed(control)) simt::pause();
    simt::syncthreads();
    if (mem[threadIdx.x] != static_cast<std::uint8_t>(blockIdx.x))
        simt::atomic_add<simt::relaxed, simt::system>(&control->shared_private_errors, 1u);
    simt::atomic_add<simt::relaxed, simt::system>(&control->primary_exited, 1u);
}

SIMT_KERNEL(1024, persistent_secondary, simt_test::PersistentControl* control) {
    simt::atomic_add<simt::relaxed, simt::system>(&control->secondary_threads_running, 1u);
    unsigned int lane = simt::lane_id();
    for (;;) {
        // Lane 0 polls for the warp and broadcasts what it saw.
        int changed = lane == 0 ? (version_changed(control) ? 1 : 0) : 0;
        changed = simt::shfl(simt::kFullMask, changed, 0);
        if (changed != 0) break;
        simt::pause();
    }
    simt::atomic_add<simt::relaxed, simt::system>(&control->secondary_exited, 1u);
}

// One warp that counts a beat at every poll until the version changes.
SIMT_KERNEL(32, persistent_beating, simt_test::PersistentControl* control) {
    while (!version_changed(control)) {
        if (threadIdx.x == 0) simt::atomic_add<simt::relaxed, simt::system>(&control->beats, 1u);
        simt::pause();
    }
}

// Thread 0 polls `words[0]`. Whenever it runs `beat_ns` or more after its last beat (at a
// park time-out, as the engine's warps stamp their heartbeat) it first counts a beat in
// `words[1]`; once the word changed it copies it to `words[2]` and the beats then to
// `words[3]`, and ends.
SIMT_KERNEL(32, poll_with_heartbeat, std::uint32_t* words, std::uint64_t beat_ns) {
    if (threadIdx.x != 0) return;
    std::uint64_t beat_at = simt::globaltimer_ns();
    std::uint32_t beats = 0;
    for (;;) {
        const std::uint64_t now = simt::globaltimer_ns();
        if (now - beat_at >= beat_ns) {
            beat_at = now;
            simt::st_release_sys(&words[1], ++beats);
        }
        const std::uint32_t v = simt::ld_acquire_sys(&words[0]);
        if (v != 0) {
            simt::st_relaxed_sys(&words[3], beats);
            simt::st_release_sys(&words[2], v);
            return;
        }
        simt::pause();
    }
}

// Thread 0 echoes every new ping; thread 1 also reads a word through plain loads and
// copies it once it changes; the rest poll the stop word, as idle engine warps do.
SIMT_KERNEL(384, ping_pong, simt_test::PingPong* words) {
    std::uint32_t last = 0;
    for (;;) {
        if (simt::ld_acquire_sys(&words->stop) != 0) break;
        if (threadIdx.x == 0) {
            const std::uint32_t v = simt::ld_acquire_sys(&words->ping);
            if (v != last) {
                last = v;
                simt::st_relaxed_sys(&words->pong_ns,
                                     static_cast<std::uint64_t>(simt::globaltimer_ns()));
                simt::st_release_sys(&words->pong, v);
            }
        } else if (threadIdx.x == 1) {
            const std::uint32_t v = *static_cast<volatile std::uint32_t*>(&words->plain);
            if (v != last) {
                last = v;
                simt::st_release_sys(&words->plain_seen, v);
            }
        }
        simt::pause();
    }
}

// One warp; thread 0 answers every ping with a pong of the same value until stop.
SIMT_KERNEL(32, answer_each_ping, simt_test::PingPong* words) {
    if (threadIdx.x != 0) return;
    std::uint32_t last = 0;
    while (simt::ld_acquire_sys(&words->stop) == 0) {
        const std::uint32_t v = simt::ld_acquire_sys(&words->ping);
        if (v != last) {
            last = v;
            simt::st_release_sys(&words->pong, v);
        }
        simt::pause();
    }
}

// Thread 0 polls a word while the rest of the block waits for it at the barrier.
SIMT_KERNEL(256, barrier_after_poll, std::uint32_t* word, std::uint32_t* passed) {
    if (threadIdx.x == 0)
        while (simt::ld_acquire_sys(word) == 0) simt::pause();
    simt::syncthreads();
    simt::atomic_add<simt::relaxed, simt::system>(passed, 1u);
}

// A doorbell store, then an ordinary store next to it.
SIMT_KERNEL(32, ring_doorbell, std::uint32_t* reg, std::uint32_t value) {
    if (threadIdx.x == 0) {
        simt::mmio_store32(reg, value);
        simt::st_relaxed_sys(reg + 1, value);
    }
}

// %globaltimer and clock64 before and after the host raises the flag: out[0..1] and [2..3].
SIMT_KERNEL(32, timers_across_flag, std::uint32_t* flag, std::uint64_t* out) {
    if (threadIdx.x == 0) {
        simt::st_relaxed_sys(&out[2], static_cast<std::uint64_t>(simt::cycles()));
        simt::st_release_sys(&out[0], simt::globaltimer_ns());
        while (simt::ld_acquire_sys(flag) == 0) simt::pause();
        simt::st_relaxed_sys(&out[1], simt::globaltimer_ns());
        simt::st_relaxed_sys(&out[3], static_cast<std::uint64_t>(simt::cycles()));
    }
}

// Lane 0 leaves the warp while the others wait for it in a full-mask collective.
SIMT_KERNEL(32, exit_before_collective) {
    if (simt::lane_id() == 0) return;
    simt::pause();
    simt::syncwarp(simt::kFullMask);
}

// Three quarters of the block wait at the barrier; the last quarter waits in a collective
// for lanes that are at the barrier: neither can complete.
SIMT_KERNEL(64, barrier_never_reached) {
    if (threadIdx.x >= 32 && threadIdx.x < 48)
        simt::syncwarp(simt::kFullMask);
    else
        simt::syncthreads();
}

// A polling loop that forgot simt::pause(): the fiber never yields.
SIMT_KERNEL(32, spin_without_pause, std::uint32_t* flag) {
    if (threadIdx.x == 0)
        while (simt::ld_acquire_sys(flag) == 0) {
        }
    simt::syncwarp(simt::kFullMask);
}

// Thread 3 stores through the pointer the host passed (null in the tests).
SIMT_KERNEL(32, store_through, std::uint32_t* target) {
    if (threadIdx.x == 3) simt::st_relaxed_sys(target, 1u);
    simt::syncwarp(simt::kFullMask);
}

// The same store as a plain dereference, which only the hardware (a signal) can catch.
SIMT_KERNEL(32, plain_store_through, std::uint32_t* target) {
    if (threadIdx.x == 3) *static_cast<volatile std::uint32_t*>(target) = 1u;
    simt::syncwarp(simt::kFullMask);
}

// Lane 0 of every block stores its block's number + 1 to words[block * spread] with a plain
// store: with a spread of 0 every block stores to the same word, and blocks, or a block and the
// host, that reach one word without ordering race (the sanitizer test looks for the report).
SIMT_KERNEL(64, racy_store, std::uint32_t* words, unsigned int spread) {
    if (threadIdx.x == 0) words[blockIdx.x * spread] = blockIdx.x + 1;
    simt::syncwarp(simt::kFullMask);
}

// Thread 0 copies one word from `source` to `out` through the shared-memory accessors.
SIMT_KERNEL(32, load_through, const std::uint32_t* source, std::uint32_t* out) {
    if (threadIdx.x == 0) simt::st_relaxed_sys(out, simt::ld_relaxed_sys(source));
    simt::syncwarp(simt::kFullMask);
}

// Every lane loads a word of base[0..15] (so that the executor has checked the range and its
// pages), then lane 0 also loads base[stray]; out[lane] gets what each lane loaded.
SIMT_KERNEL(32, load_beside_neighbours, const std::uint32_t* base, std::uint32_t stray,
            std::uint32_t* out) {
    std::uint32_t sum = simt::ld_relaxed_sys(&base[threadIdx.x % 16]);
    simt::syncwarp(simt::kFullMask);
    if (threadIdx.x == 0) sum += simt::ld_relaxed_sys(&base[stray]);
    simt::st_relaxed_sys(&out[threadIdx.x], sum);
    simt::syncwarp(simt::kFullMask);
}

// Each lane stores into a local variable of its own through the accessors, then lane 0 loads
// the one of lane 1 (local memory is each thread's own: an illegal address on the GPU).
SIMT_KERNEL(32, load_neighbours_local, std::uint32_t* out) {
    std::uint32_t mine = 0;
    simt::st_relaxed_sys(&mine, threadIdx.x + 1);
    const auto neighbour = simt::shfl(simt::kFullMask, reinterpret_cast<std::uintptr_t>(&mine), 1);
    if (threadIdx.x == 0)
        simt::st_relaxed_sys(
            out, simt::ld_relaxed_sys(reinterpret_cast<const std::uint32_t*>(neighbour)));
    simt::syncwarp(simt::kFullMask);
}

SIMT_KERNEL(64, trap_in_block, std::uint32_t block) {
    if (blockIdx.x == block && threadIdx.x == 5) simt::trap();
    simt::syncthreads();
    simt_test_small[blockIdx.x % 64] = 1;
}

SIMT_KERNEL(32, print_and_assert, std::uint32_t* flag, std::uint32_t value) {
    if (threadIdx.x == 0) {
        simt::set_assert_flag(flag);
        simt::dprintf("value %u name %s wide %llu", value, "gpu", 0x1122334455667788ull);
        SIMT_ASSERT(value != 7, "value is %u", value);
    }
}

SIMT_KERNEL(256, add_one, std::uint32_t* words, std::uint32_t count) {
    unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < count) words[i] += 1;
}

SIMT_KERNEL(256, add_two, std::uint32_t* words, std::uint32_t count) {
    unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < count) words[i] += 2;
}

// Thread 0 polls every word of `tails`, as a coordinator polls the queue tails of its groups,
// and once one moves reports which and how many passes it made; the rest of the block waits
// for it at the barrier.
SIMT_KERNEL(64, poll_many_words, const std::uint32_t* tails, std::uint32_t count,
            std::uint32_t* report) {
    if (threadIdx.x == 0) {
        std::uint32_t passes = 0;
        for (;;) {
            ++passes;
            std::uint32_t moved = count;
            for (std::uint32_t q = 0; q < count; ++q)
                if (simt::ld_acquire_sys(&tails[q]) != 0 && moved == count) moved = q;
            if (moved != count) {
                simt::st_relaxed_sys(&report[1], passes);
                simt::st_release_sys(&report[0], moved + 1);
                break;
            }
            simt::pause();
        }
    }
    simt::syncthreads();
}

// Lane 0 of each warp polls a word through plain loads (nothing the executor can watch) and
// counts its polls; the other lanes wait for it at the end, as the engine's warps wait for
// their leader.
// The warp votes on what its lanes 0 and 1 polled (`words[0]`, `words[1]`) and pauses when
// neither was set; once one was, lane 0 stores 1 to `words[2]` and the warp ends. Lane 1's
// word changing brings it into the vote while lane 0, whose word stays, is still parked: the
// vote must bring lane 0 along.
SIMT_KERNEL(32, vote_between_polls, std::uint32_t* words) {
    const unsigned int lane = simt::lane_id();
    for (;;) {
        const std::uint32_t seen = lane < 2 ? simt::ld_acquire_sys(&words[lane]) : 0u;
        if (simt::any(simt::kFullMask, seen != 0)) break;
        simt::pause();
    }
    if (lane == 0) simt::st_release_sys(&words[2], 1u);
}

// Lane 0 polls `words[0]` once and pauses before every vote of its warp, whose other lanes
// go from vote to vote; once a vote finds the word set, lane 0 stores 1 to `words[2]` and the
// warp ends. Lane 0 pauses after the others came to the vote, so that only their being there
// can bring it along.
SIMT_KERNEL(32, pause_before_each_vote, std::uint32_t* words) {
    const unsigned int lane = simt::lane_id();
    std::uint32_t seen = 0;
    for (;;) {
        if (lane == 0) {
            seen = simt::ld_acquire_sys(&words[0]);
            simt::pause();
        }
        if (simt::any(simt::kFullMask, seen != 0)) break;
    }
    if (lane == 0) simt::st_release_sys(&words[2], 1u);
}

SIMT_KERNEL(64, leader_polls_plain, const std::uint32_t* word, std::uint32_t* polls,
            std::uint32_t* started) {
    if (simt::lane_id() == 0) {
        simt::atomic_add<simt::relaxed, simt::system>(started, 1u);
        std::uint32_t n = 0;
        while (*static_cast<const volatile std::uint32_t*>(word) == 0) {
            ++n;
            simt::pause();
        }
        simt::atomic_add<simt::relaxed, simt::system>(polls, n);
    }
    simt::syncwarp(simt::kFullMask);
}

// Waits for the completion word, then rings the bell with it: by a release store (how 0), a
// doorbell store (1) or an exchange (2).
SIMT_KERNEL(32, relay_completion, const std::uint32_t* done, std::uint32_t* bell,
            std::uint32_t how) {
    if (threadIdx.x != 0) return;
    std::uint32_t v;
    while ((v = simt::ld_acquire_sys(done)) == 0) simt::pause(1000);
    if (how == 0) simt::st_release_sys(bell, v);
    if (how == 1) simt::mmio_store32(bell, v);
    if (how == 2) simt::atomic_exch<simt::release, simt::system>(bell, v);
}
