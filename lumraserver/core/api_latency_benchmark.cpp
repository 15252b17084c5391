// Round-trip figures of the management API on a loopback port of a fresh simulated host, the
// service initialised with four test drives, a RAID 5 group and a VD:
//   - Ping and PhysicalDriveList through lumractl's connection code (its process client, its
//     liveness check, its call deadline) against a minimal gRPC client making the same calls
//     on a channel of its own, both warm (one connection, many calls) and cold (a dial per
//     command, as every lumractl run makes);
//   - the latency of PhysicalDriveList with 32 concurrent clients, each on its own connection.
// Targets: lumractl within 1.5 times the minimal client; p99 with 32 clients at most 2 ms.
//   api_latency_benchmark [calls-per-figure] [concurrent-clients]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <lumrasim/testing.h>

#include "internal/luapi/connection.h"
#include "lumractl/internal/luapi/ping_mask.h"
#include "lumraserver/core/api_fuzz_support.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
    double mean_us = 0, p50_us = 0, p99_us = 0, max_us = 0;
    size_t failures = 0;
};

Figures figures_of(std::vector<double> samples, size_t failures) {
    Figures f;
    f.failures = failures;
    if (samples.empty()) return f;
    std::sort(samples.begin(), samples.end());
    double sum = 0;
    for (double s : samples) sum += s;
    f.mean_us = sum / static_cast<double>(samples.size());
    f.p50_us = samples[samples.size() / 2];
    f.p99_us = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    f.max_us = samples.back();
    return f;
}

// Both calls n times, alternating.
void measure_pair(int n, const std::function<bool()>& first, const std::function<bool()>& second,
                  Figures& first_figures, Figures& second_figures) {
    for (int i = 0; i < 20; ++i) first(), second();
    std::vector<double> a, b;
    size_t a_failed = 0, b_failed = 0;
    for (int i = 0; i < n; ++i) {
        auto start = Clock::now();
        a_failed += !first();
        a.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        start = Clock::now();
        b_failed += !second();
        b.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    first_figures = figures_of(std::move(a), a_failed);
    second_figures = figures_of(std::move(b), b_failed);
}

void print(const char* name, const Figures& f) {
    std::printf("  %-44s mean %8.1f us  p50 %8.1f us  p99 %8.1f us  max %8.1f us%s\n", name,
                f.mean_us, f.p50_us, f.p99_us, f.max_us,
                f.failures ? "  (failures!)" : "");
}

void compare(const char* what, const Figures& lumractl, const Figures& minimal) {
    const double ratio = minimal.mean_us > 0 ? lumractl.mean_us / minimal.mean_us : 0;
    std::printf("  %-44s %.2f x the minimal client (target <= 1.5)%s\n", what, ratio,
                ratio <= 1.5 ? "" : "  MISSED");
}

// A channel as lumractl makes it (no proxy), distinct from every other one, so that each
// client has a connection of its own.
std::shared_ptr<grpc::Channel> own_channel(const std::string& target, int n) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    args.SetInt("lumra.benchmark.client", n);
    auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
    channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(3));
    return channel;
}

bool minimal_ping(luapi::LumraAPIPublic::Stub& stub, uint32_t seed) {
    grpc::ClientContext context;
    luapi::PingRequest request;
    request.set_seed(seed);
    luapi::PingReply reply;
    return stub.Ping(&context, request, &reply).ok() &&
           reply.seed() == (seed ^ lumra::kPingSeedMask);
}

bool list_drives(luapi::LumraAPIPublic::Stub& stub, bool with_deadline) {
    grpc::ClientContext context;
    if (with_deadline) lumractl::api::set_call_deadline(context);
    luapi::PhysicalDriveListRequest request;
    request.set_dg_id(-1);
    request.set_all(true);
    luapi::PhysicalDriveListReply reply;
    return stub.PhysicalDriveList(&context, request, &reply).ok() &&
           reply.physical_drives_size() > 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::max(100, std::atoi(argv[1])) : 5000;
    const int clients = argc > 2 ? std::max(1, std::atoi(argv[2])) : 32;

    lumra::sim::TempHost host;
    lumra::fuzz::ServedCore served;
    if (!served.up()) {
        std::fprintf(stderr, "the service did not start\n");
        return 2;
    }
    const std::string target = "127.0.0.1:" + std::to_string(served.port());
    auto minimal_channel = own_channel(target, -1);
    auto minimal = luapi::LumraAPIPublic::NewStub(minimal_channel);
    {
        luapi::PhysicalDriveListRequest request;
        request.set_dg_id(-1);
        request.set_all(true);
        luapi::PhysicalDriveListReply reply;
        grpc::ClientContext context;
        minimal->PhysicalDriveList(&context, request, &reply);
        std::printf("service on %s with %d physical drives; %d calls per figure\n",
                    target.c_str(), reply.physical_drives_size(), n);
    }

    if (lumractl::api::SetPort(served.port())) {
        std::fprintf(stderr, "lumractl refused the port\n");
        return 2;
    }
    if (lumractl::api::GetAPIClient() == nullptr) {
        std::fprintf(stderr, "lumractl could not dial %s\n", target.c_str());
        return 2;
    }

    // The two clients take turns call by call, so that a change in the machine's load between
    // two runs does not count as a difference between them.
    std::printf("\nwarm: one connection, one call per round trip\n");
    uint32_t seed = 1;
    Figures ping_min, ping_ctl, list_min, list_ctl;
    measure_pair(
        n, [&] { return minimal_ping(*minimal, seed++); },
        [] { return lumractl::api::CheckLumraServer(); }, ping_min, ping_ctl);
    measure_pair(
        n, [&] { return list_drives(*minimal, false); },
        [] { return list_drives(lumractl::api::GetAPIClient()->pub(), true); }, list_min,
        list_ctl);
    print("Ping, minimal client", ping_min);
    print("Ping, lumractl liveness check", ping_ctl);
    print("PhysicalDriveList, minimal client", list_min);
    print("PhysicalDriveList, lumractl client", list_ctl);
    compare("Ping through lumractl:", ping_ctl, ping_min);
    compare("PhysicalDriveList through lumractl:", list_ctl, list_min);

    // A lumractl run: dial, liveness check, the command's call, close.
    std::printf("\ncold: a new connection per command\n");
    const int cold = std::max(100, n / 10);
    int dial = 0;
    Figures cold_min, cold_ctl;
    measure_pair(
        cold,
        [&] {
            auto stub = luapi::LumraAPIPublic::NewStub(own_channel(target, 1000 + dial++));
            return list_drives(*stub, false);
        },
        [&] {
            lumractl::api::CloseConnection();
            lumractl::api::LumraAPIClient* client = lumractl::api::GetAPIClient();
            return client && lumractl::api::CheckLumraServer() && list_drives(client->pub(), true);
        },
        cold_min, cold_ctl);
    print("dial + PhysicalDriveList, minimal client", cold_min);
    print("dial + Ping + PhysicalDriveList, lumractl", cold_ctl);
    compare("a lumractl command:", cold_ctl, cold_min);

    std::printf("\n%d concurrent clients, PhysicalDriveList, each on its own connection\n",
                clients);
    std::vector<std::vector<double>> per_client(static_cast<size_t>(clients));
    std::vector<size_t> failed(static_cast<size_t>(clients), 0);
    std::vector<std::shared_ptr<grpc::Channel>> channels;
    for (int c = 0; c < clients; ++c) channels.push_back(own_channel(target, c));
    const int each = std::max(50, n / 4);
    std::vector<std::thread> threads;
    const auto started = Clock::now();
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            auto stub = luapi::LumraAPIPublic::NewStub(channels[static_cast<size_t>(c)]);
            auto& samples = per_client[static_cast<size_t>(c)];
            for (int i = 0; i < 10; ++i) list_drives(*stub, true);
            for (int i = 0; i < each; ++i) {
                const auto start = Clock::now();
                failed[static_cast<size_t>(c)] += !list_drives(*stub, true);
                samples.push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
        });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::vector<double> all;
    size_t failures = 0;
    for (int c = 0; c < clients; ++c) {
        all.insert(all.end(), per_client[static_cast<size_t>(c)].begin(),
                   per_client[static_cast<size_t>(c)].end());
        failures += failed[static_cast<size_t>(c)];
    }
    const Figures busy = figures_of(all, failures);
    print("PhysicalDriveList under load", busy);
    std::printf("  %zu calls in %.2f s: %.0f calls/s; p99 %.3f ms (target <= 2 ms)%s\n",
                all.size(), seconds, static_cast<double>(all.size()) / seconds,
                busy.p99_us / 1000, busy.p99_us <= 2000 ? "" : "  MISSED");

    lumractl::api::reset();
    return failures + ping_ctl.failures + list_ctl.failures ? 1 : 0;
}
