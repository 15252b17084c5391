// Kernels that exercise each primitive of the SIMT dialect; run by the executor tests and
// compiled by nvcc in the cuda-flavour check.
#pragma once

#include <simt.h>

#include <cstddef>
#include <cstdint>

namespace simt_test {

inline constexpr unsigned int kIdBlocks = 4;
// A variable large enough to span whole pages, whose reset must not commit them.
inline constexpr std::size_t kPoolBytes = 5 * 4096 + 100;
inline constexpr unsigned int kIdThreads = 512;
inline constexpr unsigned int kWarpTestThreads = 64;
inline constexpr unsigned int kAtomicBlocks = 8;
inline constexpr unsigned int kAtomicThreads = 256;

// One entry per lane and result of the warp collectives kernel.
struct WarpResults {
    std::uint32_t ballot[kWarpTestThreads];
    std::uint32_t any_all[kWarpTestThreads];
    std::int32_t reduce_down[kWarpTestThreads];
    std::int32_t broadcast[kWarpTestThreads];
    std::int32_t butterfly[kWarpTestThreads];
    std::int32_t scan_up8[kWarpTestThreads];
    std::uint64_t wide[kWarpTestThreads];
    std::int32_t divergent[kWarpTestThreads];
};

struct AtomicResults {
    unsigned long long sum;
    std::uint32_t max;
    std::uint32_t min;
    std::uint32_t bits;
    std::uint32_t lock;
    std::uint32_t locked_counter;
    std::uint32_t exch_seen;
};

// Host-visible words of the persistent-grid test, in memory the host registers.
struct PersistentControl {
    std::uint64_t requested_version;
    std::uint64_t running_version;
    std::uint32_t primary_threads_running;
    std::uint32_t secondary_threads_running;
    std::uint32_t primary_exited;
    std::uint32_t secondary_exited;
    std::uint32_t shared_private_errors;
    std::uint32_t beats;  // counted by persistent_beating while it runs
};

// Words of the wake-up test: the host moves `ping`, the grid answers with the same value in
// `pong`; every other thread polls `stop`.
struct PingPong {
    std::uint32_t ping;
    std::uint32_t pong;
    std::uint32_t stop;
    // Words only plain loads read: a parked thread sees them change at the latest after the
    // executor's idle fallback.
    std::uint32_t plain;
    std::uint32_t plain_seen;
    std::uint64_t pong_ns;  // %globaltimer when the grid answered
};

}  // namespace simt_test

SIMT_DEVVAR_EXTERN(std::uint32_t[simt_test::kIdBlocks * simt_test::kIdThreads], simt_test_hits);
SIMT_DEVVAR_EXTERN(std::uint32_t[simt_test::kIdBlocks * simt_test::kIdThreads], simt_test_order);
SIMT_DEVVAR_EXTERN(simt_test::WarpResults, simt_test_warp);
SIMT_DEVVAR_EXTERN(simt_test::AtomicResults, simt_test_atomics);
SIMT_DEVVAR_EXTERN(std::uint32_t[64], simt_test_small);
SIMT_DEVVAR_EXTERN(std::uint8_t[simt_test::kPoolBytes], simt_test_pool);

SIMT_KERNEL_DECL(record_ids);
SIMT_KERNEL_DECL(barrier_phases, std::uint32_t* out);
SIMT_KERNEL_DECL(warp_collectives);
SIMT_KERNEL_DECL(atomics_across_blocks);
SIMT_KERNEL_DECL(dynamic_shared_blocks, std::uint32_t words, std::uint32_t* errors);
SIMT_KERNEL_DECL(persistent_primary, simt_test::PersistentControl* control);
SIMT_KERNEL_DECL(persistent_secondary, simt_test::PersistentControl* control);
SIMT_KERNEL_DECL(persistent_beating, simt_test::PersistentControl* control);
SIMT_KERNEL_DECL(ping_pong, simt_test::PingPong* words);
SIMT_KERNEL_DECL(answer_each_ping, simt_test::PingPong* words);
SIMT_KERNEL_DECL(poll_with_heartbeat, std::uint32_t* words, std::uint64_t beat_ns);
SIMT_KERNEL_DECL(barrier_after_poll, std::uint32_t* word, std::uint32_t* passed);
SIMT_KERNEL_DECL(ring_doorbell, std::uint32_t* reg, std::uint32_t value);
SIMT_KERNEL_DECL(timers_across_flag, std::uint32_t* flag, std::uint64_t* out);
SIMT_KERNEL_DECL(exit_before_collective);
SIMT_KERNEL_DECL(barrier_never_reached);
SIMT_KERNEL_DECL(spin_without_pause, std::uint32_t* flag);
SIMT_KERNEL_DECL(store_through, std::uint32_t* target);
SIMT_KERNEL_DECL(plain_store_through, std::uint32_t* target);
SIMT_KERNEL_DECL(racy_store, std::uint32_t* words, unsigned int spread);
SIMT_KERNEL_DECL(load_through, const std::uint32_t* source, std::uint32_t* out);
SIMT_KERNEL_DECL(load_beside_neighbours, const std::uint32_t* base, std::uint32_t stray,
                 std::uint32_t* out);
SIMT_KERNEL_DECL(load_neighbours_local, std::uint32_t* out);
SIMT_KERNEL_DECL(trap_in_block, std::uint32_t block);
SIMT_KERNEL_DECL(print_and_assert, std::uint32_t* flag, std::uint32_t value);
SIMT_KERNEL_DECL(add_one, std::uint32_t* words, std::uint32_t count);
SIMT_KERNEL_DECL(add_two, std::uint32_t* words, std::uint32_t count);
SIMT_KERNEL_DECL(poll_many_words, const std::uint32_t* tails, std::uint32_t count,
                 std::uint32_t* report);
SIMT_KERNEL_DECL(vote_between_polls, std::uint32_t* words);
SIMT_KERNEL_DECL(pause_before_each_vote, std::uint32_t* words);
SIMT_KERNEL_DECL(leader_polls_plain, const std::uint32_t* word, std::uint32_t* polls,
                 std::uint32_t* started);
SIMT_KERNEL_DECL(relay_completion, const std::uint32_t* done, std::uint32_t* bell,
                 std::uint32_t how);
