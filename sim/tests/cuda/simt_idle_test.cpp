// Idle grids: threads that only poll are parked and their block sleeps, but every change
// still reaches them: a word they load changing (without a notification), a word only
// plain loads read (at the idle fallback), and peers that need a parked thread at a
// barrier or in a collective.
#include <sys/mman.h>

#include <atomic>
#include <cstring>

#include "cuda_test_support.h"
#include "lumrasim/clock.h"
#include "lumrasim/testing.h"
#include "simt_test_kernels.h"

using namespace cuda_test;
using lumra::sim::cuda::ExecutorMode;

namespace {

template <class T>
std::uint32_t load(T& word) {
    return std::atomic_ref<T>(word).load();
}
template <class T>
void store(T& word, T value) {
    std::atomic_ref<T>(word).store(value);
}

class IdleGrid : public FreshGpu, public ::testing::WithParamInterface<ExecutorMode> {
  protected:
    void SetUp() override {
        FreshGpu::SetUp();
        lumra::sim::cuda::set_executor_mode(GetParam(), 3);
        // A short fallback keeps the plain-load case quick; the watched words must not
        // need it.
        lumra::sim::cuda::GpuDescription d;
        d.idle_park_max_ms = 50;
        lumra::sim::cuda::set_gpu_description(d);
        page_ = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(page_, MAP_FAILED);
        // Registered without an alias, so the device sees the page at its host address.
        ASSERT_EQ(cudaHostRegister(page_, 4096, cudaHostRegisterMapped), cudaSuccess);
        ASSERT_EQ(cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking), cudaSuccess);
    }
    void TearDown() override {
        cudaStreamDestroy(stream_);
        cudaDeviceSynchronize();
        cudaHostUnregister(page_);
        munmap(page_, 4096);
        FreshGpu::TearDown();
    }
    void* page_ = nullptr;
    cudaStream_t stream_ = nullptr;
};

TEST_P(IdleGrid, ParkedThreadsSeeEveryChangeOfWhatTheyPoll) {
    auto* w = static_cast<simt_test::PingPong*>(page_);
    ASSERT_EQ(launch(ping_pong, 1, 384, 0, stream_, w), cudaSuccess);
    for (std::uint32_t v = 1; v <= 5; ++v) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // parked, block asleep
        store(w->ping, v);
        ASSERT_TRUE(eventually([&] { return load(w->pong) == v; })) << "ping " << v;
    }
    // Seen only through plain loads, so only when the parked thread runs again.
    store(w->plain, 7u);
    EXPECT_TRUE(eventually([&] { return load(w->plain_seen) == 7u; }));
    EXPECT_EQ(cudaStreamQuery(stream_), cudaErrorNotReady);
    store(w->stop, 1u);
    EXPECT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
}

// What the host announces (notify_device after a store) wakes a sleeping block, and no
// announcement is lost: with the monitor comparing no words on its own and the park limit far
// away, every ping of a host that stores and announces each one gets its pong, whether it
// comes once the block sleeps (every fourth) or while the block may be on its way there.
TEST_P(IdleGrid, EveryAnnouncedChangeReachesASleepingPoller) {
    lumra::sim::cuda::GpuDescription d;
    d.idle_watch_interval_us = 0;
    d.idle_park_max_ms = 600000;
    lumra::sim::cuda::set_gpu_description(d);
    // Looks again at once (a round must not cost a tick of eventually()); a lost announcement
    // leaves the block asleep for the park limit, far beyond this.
    auto soon = [](auto cond) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!cond() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
        return cond();
    };
    auto* w = static_cast<simt_test::PingPong*>(page_);
    ASSERT_EQ(launch(answer_each_ping, 1, 32, 0, stream_, w), cudaSuccess);
    for (std::uint32_t v = 1; v <= 3000; ++v) {
        if (v % 4 == 0) {
            ASSERT_TRUE(soon([] { return lumra::sim::cuda::sleeping_blocks() != 0; }));
        }
        store(w->ping, v);
        lumra::sim::cuda::notify_device();
        ASSERT_TRUE(soon([&] { return load(w->pong) == v; })) << "ping " << v;
    }
    store(w->stop, 1u);
    lumra::sim::cuda::notify_device();
    EXPECT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
}

// Collectives and parked lanes: with the park limit far away and the monitor comparing no words,
// what a sleeping block waits for comes only through the wake-ups under test. The kernels
// report the warp's vote in `words[2]`; a lane 0 that never comes to it is let go by a change
// of its own word, so that the grid ends either way.
class VoteGrid : public IdleGrid {
  protected:
    void SetUp() override {
        IdleGrid::SetUp();
        lumra::sim::cuda::GpuDescription d;
        d.idle_watch_interval_us = 0;
        d.idle_park_max_ms = 600000;
        lumra::sim::cuda::set_gpu_description(d);
    }
    std::uint32_t* words() { return static_cast<std::uint32_t*>(page_); }
    // True once the vote came; `unstick` then goes to lane 0's word if it did not.
    bool voted(std::uint32_t unstick) {
        const bool passed = eventually([&] { return load(words()[2]) == 1u; });
        if (!passed) {
            store(words()[0], unstick);
            lumra::sim::cuda::notify_device();
        }
        EXPECT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
        return passed;
    }
};

// A lane that enters a collective needs the parked lanes of its mask, whatever their own words
// hold: when it comes after them in its block's pass, the block must not go to sleep on their
// words before they have run. Here lane 1's word changes while lane 0's stays.
TEST_P(VoteGrid, AVoteBringsAlongTheParkedLanesBeforeIt) {
    const std::uint64_t deep_before = lumra::sim::cuda::idle_wake_stats().deep_sleeps;
    ASSERT_EQ(launch(vote_between_polls, 1, 32, 0, stream_, words()), cudaSuccess);
    // Every lane parked and the block asleep on the two words (one OS thread runs every block
    // in the deterministic mode, which never sleeps on words).
    ASSERT_TRUE(eventually([&] {
        return lumra::sim::cuda::sleeping_blocks() != 0 &&
               (GetParam() == ExecutorMode::Deterministic ||
                lumra::sim::cuda::idle_wake_stats().deep_sleeps > deep_before);
    }));
    store(words()[1], 1u);
    lumra::sim::cuda::notify_device();
    EXPECT_TRUE(voted(1u)) << "the vote waited for lane 0's park limit";
}

// The same for a lane that pauses while its peers wait in the collective already: they need
// it, so it is not parked on its words. Lane 0 loads its word set, pauses, and only the vote
// after the pause ends the warp.
TEST_P(VoteGrid, LanesWaitingInAVoteBringAlongTheLaneThatPausesBeforeIt) {
    store(words()[0], 1u);
    ASSERT_EQ(launch(pause_before_each_vote, 1, 32, 0, stream_, words()), cudaSuccess);
    EXPECT_TRUE(voted(2u)) << "the vote waited for lane 0's park limit";
}

// A block idle for longer than the monitor's short interval, whose poller runs at every park
// time-out for a heartbeat store, still has its word watched: an unannounced change reaches
// the poller long before its next time-out would.
TEST_P(IdleGrid, AHeartbeatingPollerIdleForLongStillSeesItsWordChange) {
    lumra::sim::cuda::GpuDescription d;
    d.idle_park_max_ms = 400;
    lumra::sim::cuda::set_gpu_description(d);
    auto* words = static_cast<std::uint32_t*>(page_);
    ASSERT_EQ(launch(poll_with_heartbeat, 1, 32, 0, stream_, words, std::uint64_t(200000000)),
              cudaSuccess);
    // Past the long idle (200 ms without work), with the beats at the time-outs between.
    ASSERT_TRUE(eventually([&] { return load(words[1]) >= 2u; }));
    const std::uint32_t beats = load(words[1]);
    store(words[0], 5u);
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    EXPECT_EQ(load(words[2]), 5u);
    EXPECT_EQ(load(words[3]), beats) << "seen only at the next time-out";
}

TEST_P(IdleGrid, ABarrierWaitsForItsParkedPollerAndThenPasses) {
    auto* words = static_cast<std::uint32_t*>(page_);
    ASSERT_EQ(launch(barrier_after_poll, 2, 256, 0, stream_, &words[0], &words[1]), cudaSuccess);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(load(words[1]), 0u);
    store(words[0], 1u);
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    EXPECT_EQ(load(words[1]), 512u);
}

// Lane 0 of every warp polls and broadcasts; the other lanes wait for it in the shuffle.
TEST_P(IdleGrid, LanesWaitingForTheirParkedLeaderFollowItsChange) {
    auto* control = static_cast<simt_test::PersistentControl*>(page_);
    ASSERT_EQ(cudaFuncSetAttribute(persistent_secondary,
                                   cudaFuncAttributeMaxDynamicSharedMemorySize, 0x3DC0),
              cudaSuccess);
    ASSERT_EQ(launch(persistent_secondary, 2, 1024, 0x3DC0, stream_, control), cudaSuccess);
    ASSERT_TRUE(eventually([&] { return load(control->secondary_threads_running) == 2048u; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(load(control->secondary_exited), 0u);
    store(control->requested_version, std::uint64_t(1));
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    EXPECT_EQ(load(control->secondary_exited), 2048u);
}

// Lanes held in a collective for a leader that polls do not keep their block awake: it sleeps
// between its idle passes like any idle block (backing off to idle_sleep_max_us, 1 ms), so the
// leaders poll about a hundred times in 100 ms, where a block that never slept would resume
// them tens of thousands of times.
TEST_P(IdleGrid, LanesWaitingForAPollingLeaderLetTheirBlockSleep) {
    auto* words = static_cast<std::uint32_t*>(page_);
    ASSERT_EQ(launch(leader_polls_plain, 1, 64, 0, stream_, &words[0], &words[1], &words[2]),
              cudaSuccess);
    // Both leaders poll before the window opens: a loaded machine may start the block late.
    ASSERT_TRUE(eventually([&] { return load(words[2]) == 2u; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    store(words[0], 1u);
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    EXPECT_GT(load(words[1]), 0u);
    EXPECT_LT(load(words[1]), 2000u);
}

// A coordinator polls hundreds of words in every pass. It is parked on all of them: it is not
// resumed while they hold (the park limit is far away and the block's fallback sleep short,
// so every resume of a thread that is not parked would show as a pass), and a change of any
// one of them, the last included, still reaches it.
TEST_P(IdleGrid, ACoordinatorPollingHundredsOfWordsIsParkedOnAllOfThem) {
    lumra::sim::cuda::GpuDescription d;
    d.idle_park_max_ms = 600000;
    d.idle_sleep_max_us = 20;
    lumra::sim::cuda::set_gpu_description(d);
    constexpr std::uint32_t kWords = 512;
    auto* tails = static_cast<std::uint32_t*>(page_);
    std::uint32_t* report = tails + kWords;
    for (std::uint32_t moved : {kWords - 1, 200u}) {
        std::memset(page_, 0, 4096);
        ASSERT_EQ(launch(poll_many_words, 1, 64, 0, stream_, tails, kWords, report), cudaSuccess);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(load(report[0]), 0u);
        store(tails[moved], 1u);
        ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
        EXPECT_EQ(load(report[0]), moved + 1);
        // The first pass, and the one that saw the change; a wake-up that finds its words
        // unchanged leaves a parked thread parked.
        EXPECT_LE(load(report[1]), 3u) << "word " << moved;
    }
}

// Device time is the machine's sim clock: in manual mode it moves only by advance(), and a
// parked thread sees the jump when it runs again.
TEST_P(IdleGrid, DeviceTimersFollowTheSimClock) {
    lumra::sim::TempHost host;
    lumra::sim::clock::set_manual(true);
    auto* flag = static_cast<std::uint32_t*>(page_);
    auto* out = reinterpret_cast<std::uint64_t*>(static_cast<char*>(page_) + 64);
    ASSERT_EQ(launch(timers_across_flag, 1, 32, 0, stream_, flag, out), cudaSuccess);
    ASSERT_TRUE(eventually([&] { return std::atomic_ref<std::uint64_t>(out[0]).load() != 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    lumra::sim::clock::advance(std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    store(*flag, 1u);
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    lumra::sim::clock::reset();
    EXPECT_EQ(out[1] - out[0], 5000000000ull);
    // clock64 counts cycles of the 1695 MHz SM clock on the same time base.
    EXPECT_NEAR(double(out[3] - out[2]), 5.0 * 1695e6, 1695e3);
}

INSTANTIATE_TEST_SUITE_P(Modes, IdleGrid,
                         ::testing::Values(ExecutorMode::Threads, ExecutorMode::Deterministic));
INSTANTIATE_TEST_SUITE_P(Modes, VoteGrid,
                         ::testing::Values(ExecutorMode::Threads, ExecutorMode::Deterministic));

}  // namespace
