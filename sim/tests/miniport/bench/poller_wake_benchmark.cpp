// Not a test: how long a command waits for the miniport's slot poller after the poller went
// idle, with the doorbell store announced (SimPhys::notify, as the GPU stand-in does after a
// device doorbell store) and without (the poller finds it on its next backoff pass).
//   sim_miniport_wake_benchmark --benchmark_filter=Slot
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "../../miniport/slot_server.h"
#include "lumrasim/nvme_controller.h"
#include "lumrasim/sim_phys.h"

namespace lumra::sim {
namespace {

constexpr uint64_t kSq = 0x1'0000'0000, kCq = 0x1'1000'0000, kBells = 0x1'2000'0000;

void SlotCommandAfterIdle(benchmark::State& state) {
    const bool announce = state.range(0) != 0;
    SimPhys phys(uint64_t(64) << 20);
    phys.add_region(kSq, 65 * 512 * 64, "sq");
    phys.add_region(kCq, 65 * 512 * 16, "cq");
    phys.add_region(kBells, 4096, "doorbells");
    SlotLayout layout;
    layout.sq = [](int q) { return kSq + uint64_t(q - 1) * 512 * 64; };
    layout.cq = [](int q) { return kCq + uint64_t(q - 1) * 512 * 16; };
    layout.doorbell_page = kBells;
    SlotServer server(phys, layout, make_sparse_media(), nullptr);
    uint32_t* bells = reinterpret_cast<uint32_t*>(phys.host(kBells));
    uint32_t tail = 0, cq_head = 0;
    bool phase = true;
    std::vector<double> waits_us;
    for (auto _ : state) {
        // Long enough idle that the poller sleeps its longest backoff.
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        NvmeCommand flush;
        flush.set_opcode_cid(0x00, uint16_t(tail));
        std::memcpy(phys.host(kSq + uint64_t(tail) * 64), flush.dw, 64);
        tail = (tail + 1) % 512;
        const auto start = std::chrono::steady_clock::now();
        __atomic_store_n(&bells[2], tail, __ATOMIC_RELEASE);
        if (announce) phys.notify(kBells + 8);
        const uint32_t* e = reinterpret_cast<const uint32_t*>(phys.host(kCq + uint64_t(cq_head) * 16));
        while (bool((__atomic_load_n(&e[3], __ATOMIC_ACQUIRE) >> 16) & 1) != phase) {
        }
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        waits_us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        if (++cq_head == 512) cq_head = 0, phase = !phase;
        __atomic_store_n(&bells[3], cq_head, __ATOMIC_RELEASE);
    }
    // The mean suffers from the scheduling delays of a busy machine; the median shows the wake.
    std::sort(waits_us.begin(), waits_us.end());
    if (!waits_us.empty()) {
        state.counters["median_us"] = waits_us[waits_us.size() / 2];
        state.counters["p90_us"] = waits_us[waits_us.size() * 9 / 10];
    }
}
BENCHMARK(SlotCommandAfterIdle)->Arg(0)->Arg(1)->ArgName("announced")->UseManualTime()->Iterations(200)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace lumra::sim

BENCHMARK_MAIN();
