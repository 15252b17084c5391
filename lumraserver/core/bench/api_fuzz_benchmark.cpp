// The long run of the API fuzzer: every call of the three services gets N random and
// malformed requests (default 10000) from several client threads against the initialised core
// on a loopback port of a fresh simulated host. Prints per call the count, the answers that got
// through (OK) and the slowest answer, then the status histogram, the hangs and the answers
// outside the allowed codes, and whether the service still answers a Ping.
//   api_fuzz_benchmark [requests-per-call] [threads] [seed]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <lumrasim/testing.h>

#include "lumraserver/core/api_fuzz_support.h"

namespace {

struct CallFigures {
    uint64_t ok = 0;
    double slowest_ms = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const long per_call = argc > 1 ? std::atol(argv[1]) : 10000;
    const int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
    const uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 0) : 0x5eed;

    lumra::sim::TempHost host;
    lumra::fuzz::ServedCore served;
    if (!served.up()) {
        std::fprintf(stderr, "the service did not start\n");
        return 2;
    }
    const std::vector<lumra::fuzz::FuzzedCall> calls = lumra::fuzz::all_calls();
    std::printf("%zu calls, %ld requests each, %d client threads, seed 0x%llx\n", calls.size(),
                per_call, threads, static_cast<unsigned long long>(seed));

    std::mutex mutex;
    lumra::fuzz::Tally total;
    std::vector<CallFigures> figures(calls.size());
    std::vector<std::string> faults;
    std::atomic<long> next_round{0};
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            lumra::fuzz::RawClient client(served.channel(), std::chrono::seconds(30),
                                          std::chrono::milliseconds(5));
            lumra::fuzz::Tally tally;
            std::vector<CallFigures> mine(calls.size());
            for (long round; (round = next_round++) < per_call;) {
                if (round > 0 && round % 1000 == 0) {
                    std::fprintf(stderr, "%ld of %ld rounds\n", round, per_call);
                }
                for (size_t c = 0; c < calls.size(); ++c) {
                    const uint64_t request_seed =
                        seed * 1000003ull + static_cast<uint64_t>(round) * 1000 + c;
                    lumra::fuzz::RequestGenerator generator(request_seed);
                    const std::string bytes = generator.make(calls[c].request);
                    const auto t0 = std::chrono::steady_clock::now();
                    const lumra::fuzz::Outcome outcome = client.send(calls[c], bytes);
                    const double ms = std::chrono::duration<double, std::milli>(
                                          std::chrono::steady_clock::now() - t0)
                                          .count();
                    tally.add(calls[c], outcome);
                    if (outcome.code == grpc::StatusCode::OK) ++mine[c].ok;
                    mine[c].slowest_ms = std::max(mine[c].slowest_ms, ms);
                    if (!lumra::fuzz::allowed(outcome)) {
                        std::lock_guard<std::mutex> lock(mutex);
                        faults.push_back(calls[c].path + " seed " + std::to_string(request_seed) +
                                         ": " + lumra::fuzz::code_name(outcome.code) + " \"" +
                                         outcome.message + "\"");
                    }
                }
            }
            std::lock_guard<std::mutex> lock(mutex);
            total.merge(tally);
            for (size_t c = 0; c < calls.size(); ++c) {
                figures[c].ok += mine[c].ok;
                figures[c].slowest_ms = std::max(figures[c].slowest_ms, mine[c].slowest_ms);
            }
        });
    }
    for (auto& w : workers) w.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    std::printf("\n%-52s %9s %9s %11s\n", "call", "requests", "OK", "slowest ms");
    uint64_t requests = 0;
    for (size_t c = 0; c < calls.size(); ++c) {
        const uint64_t n = total.per_call[calls[c].path];
        requests += n;
        std::printf("%-52s %9llu %9llu %11.1f\n", calls[c].path.c_str(),
                    static_cast<unsigned long long>(n),
                    static_cast<unsigned long long>(figures[c].ok), figures[c].slowest_ms);
    }
    std::printf("\nstatus histogram\n");
    for (const auto& [status, n] : total.per_status) {
        std::printf("  %-36s %9llu\n", status.c_str(), static_cast<unsigned long long>(n));
    }
    const bool ping = served.answers_ping();
    std::printf(
        "\n%llu requests in %.1f s (%.0f per second); hangs %llu; codes outside the allowed set "
        "%llu; "
        "Ping afterwards: %s\n",
        static_cast<unsigned long long>(requests), seconds, requests / seconds,
        static_cast<unsigned long long>(total.hangs),
        static_cast<unsigned long long>(total.unexpected), ping ? "answered" : "NO ANSWER");
    for (size_t i = 0; i < faults.size() && i < 50; ++i)
        std::printf("  fault: %s\n", faults[i].c_str());
    return total.unexpected == 0 && ping ? 0 : 1;
}
