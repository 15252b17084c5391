// Round-trip figures of the management API on a loopback port of a fresh simulated host, the
// service initialised with four test drives, a RAID 5 group and a VD:
//   - Ping and PhysicalDriveList through lumractl's connection code (its process client, its
//     liveness check, its call deadline) against a minimal gRPC client making the same calls
//     on a channel of its own, both warm (one connection, many calls) and cold (a dial per
//     command, as every lumractl run makes);
//   - the latency of PhysicalDriveList with 32 concurrent clients, each on its own connection,
//     the clients as threads in the service's own process, as threads of one other process,
//     and as 32 processes of lumractl's connection code (one connection each, as 32 lumractl
//     runs make), with the CPU time, context switches and run-queue waits of a call and the
//     machine's load average while they ran.
// A plain gRPC server (the generated synchronous service on a default builder in a process of
// its own, Ping and the service's four-drive list canned), and the same server with a callback
// service registered beside it as the service's server has one, are measured the same way, call by
// call or phase by phase in turn with the service, so that the machine's load, which changes by the
// second, is the same for both. Targets: lumractl within 1.5 times the minimal client; p99 with 32
// clients at most 2 ms, and at most 3 times the plain gRPC server's. Before the figures the
// service gets four more drives and a second group (eight drives, two groups): PhysicalDriveList
// and DriveGroupList with one client have a p50 of at most 1.3 times the service's own Ping, and
// a DriveGroupDescribe while the driver holds a VD stop answers within 1 s. Every failed call
// fails the run.
//   api_latency_benchmark [calls-per-figure] [concurrent-clients]
//   api_latency_benchmark --clients PORT CLIENTS CALLS   (the client process of the figures)
//   api_latency_benchmark --lumractl PORT CALLS GO_FD   (one of the lumractl client processes)
//   api_latency_benchmark --plain-server SERVICE_PORT plain|callback   (a reference server)
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <lumrasim/faults.h>
#include <lumrasim/testing.h>

#include "internal/luapi/connection.h"
#include "lumraapi_async_service.grpc.pb.h"
#include "lumraapi_ping_mask.h"
#include "lumraserver/core/api_fuzz_support.h"
#include "lumraserver/host/server_options.h"
#include "lumraserver/platform/driver_records.h"
#include "tests/bench/figures.h"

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

// What the process spent: CPU time, context switches, and the time its threads waited on a run
// queue for a CPU (live threads only; the scheduler keeps no total for ended ones).
struct Usage {
    double cpu_us = 0, voluntary = 0, involuntary = 0, run_queue_us = 0;
};

// A running total: what each thread waited since it was last seen (all of it for a thread
// not seen before), so that threads that end or start between two readings never make the
// difference of two readings negative. A thread's last stretch before it ends is lost.
double run_queue_wait_us() {
    static std::mutex mutex;
    static std::map<std::string, double> seen_ns;
    static double total_ns = 0;
    std::lock_guard<std::mutex> lock(mutex);
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return total_ns / 1000;
    std::map<std::string, double> now_ns;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream stat(std::string("/proc/self/task/") + entry->d_name + "/schedstat");
        double on_cpu = 0, waiting = 0;
        if (!(stat >> on_cpu >> waiting)) continue;
        auto last = seen_ns.find(entry->d_name);
        total_ns += waiting - (last == seen_ns.end() ? 0 : last->second);
        now_ns[entry->d_name] = waiting;
    }
    closedir(dir);
    seen_ns = std::move(now_ns);
    return total_ns / 1000;
}

Usage usage_now() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto us = [](const timeval& t) { return t.tv_sec * 1e6 + static_cast<double>(t.tv_usec); };
    return {us(u.ru_utime) + us(u.ru_stime), static_cast<double>(u.ru_nvcsw),
            static_cast<double>(u.ru_nivcsw), run_queue_wait_us()};
}

Usage per_call(const Usage& before, const Usage& after, double calls) {
    return {(after.cpu_us - before.cpu_us) / calls, (after.voluntary - before.voluntary) / calls,
            (after.involuntary - before.involuntary) / calls,
            (after.run_queue_us - before.run_queue_us) / calls};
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
                f.mean_us, f.p50_us, f.p99_us, f.max_us, f.failures ? "  (failures!)" : "");
}

void print_usage(const char* whose, const Usage& u) {
    std::printf(
        "    per call, %-34s %5.0f us CPU, %4.1f + %3.1f context switches, %5.0f us "
        "waiting for a CPU\n",
        whose, u.cpu_us, u.voluntary, u.involuntary, u.run_queue_us);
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

bool list_groups(luapi::LumraAPIPublic::Stub& stub) {
    grpc::ClientContext context;
    luapi::DriveGroupListRequest request;
    request.set_all(true);
    luapi::DriveGroupListReply reply;
    return stub.DriveGroupList(&context, request, &reply).ok() && reply.drive_groups_size() > 0;
}

bool describe_group(luapi::LumraAPIPublic::Stub& stub, int32_t dg_id) {
    grpc::ClientContext context;
    luapi::DriveGroupDescribeRequest request;
    request.set_dg_id(dg_id);
    luapi::DriveGroupDescribeReply reply;
    return stub.DriveGroupDescribe(&context, request, &reply).ok() &&
           reply.drive_group().dg_id() == dg_id;
}

// Four more drives (the machine's fifth NVMe controller, three fake drives) and a RAID 1 of two
// NVMe drives beside the RAID 5 the served core has: eight drives and two groups.
bool add_second_group(luapi::LumraAPIPublic::Stub& stub) {
    const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(30);
    luapi::PhysicalDriveCreateRequest drives;
    for (const char* dev :
         {"nqn.2024-01.org.example.lumrasim:nvme4", "lumra.fake:a", "lumra.fake:b", "lumra.fake:c"})
        drives.add_nvme_devs(dev);
    luapi::PhysicalDriveCreateReply created;
    grpc::ClientContext c1;
    c1.set_deadline(deadline);
    if (!stub.PhysicalDriveCreate(&c1, drives, &created).ok()) return false;
    for (const auto& pd : created.pds()) {
        if (pd.code() != 0) {
            std::fprintf(stderr, "drive %s not created: %s\n", pd.reqname().c_str(),
                         pd.error_message().c_str());
            return false;
        }
    }
    // The served core's fourth drive (free) and the first new controller.
    luapi::DriveGroupCreateRequest group;
    group.set_mode(luapi::DGM_RAID1);
    group.add_pd_ids(3);
    group.add_pd_ids(static_cast<uint32_t>(created.pds(0).pd_id()));
    luapi::DriveGroupCreateReply grouped;
    grpc::ClientContext c2;
    c2.set_deadline(deadline);
    const grpc::Status status = stub.DriveGroupCreate(&c2, group, &grouped);
    if (!status.ok()) std::fprintf(stderr, "second group: %s\n", status.error_message().c_str());
    return status.ok();
}

// The longest DriveGroupDescribe of `calls` while the driver holds the stop of the served
// core's VD (a delete of it waits in the driver meanwhile); the hold goes afterwards and the
// delete ends. Negative when the hold could not be set up.
double describe_during_held_stop(luapi::LumraAPIPublic::Stub& stub, int calls, size_t& failures) {
    char point[32];
    std::snprintf(point, sizeof point, "miniport.0x%X", IOCTL_VD_DESTROY);
    const int held = lumra::sim::faults::add({{"point", point}, {"action", {{"hang", true}}}});
    if (held <= 0) return -1;
    grpc::Status deleted;
    std::thread deleting([&] {
        grpc::ClientContext context;
        luapi::VirtualDriveDeleteRequest request;
        request.set_dg_id(0);
        request.add_vd_ids(0);
        request.set_force(true);
        luapi::VirtualDriveDeleteReply reply;
        deleted = stub.VirtualDriveDelete(&context, request, &reply);
    });
    while (lumra::sim::faults::fired(held) == 0) std::this_thread::yield();
    double longest = 0;
    for (int i = 0; i < calls; ++i) {
        const auto start = Clock::now();
        failures += !describe_group(stub, 0);
        longest = std::max(longest,
                           std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    const bool still_held = lumra::sim::faults::fired(held) == 1;
    lumra::sim::faults::remove(held);
    deleting.join();
    failures += !deleted.ok() + !still_held;
    return longest;
}

// The reference: the generated synchronous service on a default server, nothing else in it.
class PlainService : public luapi::LumraAPIPublic::Service {
  public:
    explicit PlainService(luapi::PhysicalDriveListReply drives) : drives_(std::move(drives)) {}
    grpc::Status Ping(grpc::ServerContext*, const luapi::PingRequest* request,
                      luapi::PingReply* reply) override {
        reply->set_seed(request->seed() ^ lumra::kPingSeedMask);
        return grpc::Status::OK;
    }
    grpc::Status PhysicalDriveList(grpc::ServerContext*, const luapi::PhysicalDriveListRequest*,
                                   luapi::PhysicalDriveListReply* reply) override {
        *reply = drives_;
        return grpc::Status::OK;
    }

  private:
    const luapi::PhysicalDriveListReply drives_;
};

std::string self_path() {
    char self[4096] = {};
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    return length > 0 ? std::string(self, static_cast<size_t>(length)) : std::string();
}

bool all_drives(luapi::LumraAPIPublic::Stub& stub, luapi::PhysicalDriveListReply& reply) {
    grpc::ClientContext context;
    luapi::PhysicalDriveListRequest request;
    request.set_dg_id(-1);
    request.set_all(true);
    return stub.PhysicalDriveList(&context, request, &reply).ok();
}

// The reference server's process: serves the service's list until its standard input ends;
// its port is the first line of its standard output, then one line of its usage for each byte
// read. With `with_callback_service` the asynchronous service's callback form (its calls left
// unanswered) is registered beside it, as on the service's server.
int plain_server_process(int service_port, bool with_callback_service) {
    luapi::PhysicalDriveListReply canned;
    auto service = luapi::LumraAPIPublic::NewStub(
        own_channel("127.0.0.1:" + std::to_string(service_port), -3));
    if (!all_drives(*service, canned)) return 2;
    PlainService plain(canned);
    int port = 0;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&plain);
    luapi::LumraAsyncAPI::CallbackService callbacks;
    if (with_callback_service) builder.RegisterService(&callbacks);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server) return 2;
    std::printf("%d\n", port);
    std::fflush(stdout);
    char byte = 0;
    while (read(STDIN_FILENO, &byte, 1) > 0) {
        const Usage u = usage_now();
        std::printf("%.3f %.3f %.3f %.3f\n", u.cpu_us, u.voluntary, u.involuntary, u.run_queue_us);
        std::fflush(stdout);
    }
    server->Shutdown();
    return 0;
}

// The reference server, started in a process of its own and stopped with this object.
class PlainServerProcess {
  public:
    PlainServerProcess(int service_port, bool with_callback_service) {
        int to_child[2], from_child[2];
        if (pipe(to_child) != 0) return;
        if (pipe(from_child) != 0) return;
        const std::string self = self_path();
        const std::string port_text = std::to_string(service_port);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(to_child[0], STDIN_FILENO);
            dup2(from_child[1], STDOUT_FILENO);
            close(to_child[1]);
            close(from_child[0]);
            execl(self.c_str(), self.c_str(), "--plain-server", port_text.c_str(),
                  with_callback_service ? "callback" : "plain", nullptr);
            _exit(127);
        }
        close(to_child[0]);
        close(from_child[1]);
        stdin_ = to_child[1];
        if (pid_ < 0) return;
        out_ = fdopen(from_child[0], "r");
        if (out_ == nullptr || std::fscanf(out_, "%d", &port_) != 1) port_ = 0;
    }
    ~PlainServerProcess() {
        if (stdin_ >= 0) close(stdin_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        if (out_ != nullptr) std::fclose(out_);
    }
    PlainServerProcess(const PlainServerProcess&) = delete;
    PlainServerProcess& operator=(const PlainServerProcess&) = delete;
    int port() const { return port_; }
    Usage usage() const {
        Usage u;
        if (write(stdin_, "u", 1) != 1 ||
            std::fscanf(out_, "%lf %lf %lf %lf", &u.cpu_us, &u.voluntary, &u.involuntary,
                        &u.run_queue_us) != 4)
            return Usage{};
        return u;
    }

  private:
    FILE* out_ = nullptr;
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
};

// What one round of concurrent clients saw.
struct Round {
    std::vector<double> samples;
    size_t failures = 0;
    double seconds = 0;
    double client_run_queue_us = 0;  // of the client threads, which end with the round
};

double thread_run_queue_wait_us() {
    std::ifstream stat("/proc/thread-self/schedstat");
    double on_cpu = 0, waiting = 0;
    stat >> on_cpu >> waiting;
    return waiting / 1000;
}

// `clients` threads, each on its own connection, `each` PhysicalDriveList calls after a warm-up.
Round concurrent_round(const std::string& target, int clients, int each) {
    std::vector<std::vector<double>> per_client(static_cast<size_t>(clients));
    std::vector<size_t> failed(static_cast<size_t>(clients), 0);
    std::vector<std::shared_ptr<grpc::Channel>> channels;
    for (int c = 0; c < clients; ++c) channels.push_back(own_channel(target, c));
    std::vector<double> waited(static_cast<size_t>(clients), 0);
    std::vector<std::thread> threads;
    const auto started = Clock::now();
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            const double wait_before = thread_run_queue_wait_us();
            auto stub = luapi::LumraAPIPublic::NewStub(channels[static_cast<size_t>(c)]);
            auto& samples = per_client[static_cast<size_t>(c)];
            for (int i = 0; i < 10; ++i) list_drives(*stub, true);
            for (int i = 0; i < each; ++i) {
                const auto start = Clock::now();
                failed[static_cast<size_t>(c)] += !list_drives(*stub, true);
                samples.push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
            waited[static_cast<size_t>(c)] = thread_run_queue_wait_us() - wait_before;
        });
    }
    for (auto& t : threads) t.join();
    Round round;
    round.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    for (int c = 0; c < clients; ++c) {
        round.samples.insert(round.samples.end(), per_client[static_cast<size_t>(c)].begin(),
                             per_client[static_cast<size_t>(c)].end());
        round.failures += failed[static_cast<size_t>(c)];
        round.client_run_queue_us += waited[static_cast<size_t>(c)];
    }
    return round;
}

// The client process: one round, its samples and figures written to the standard output.
int client_process(int port, int clients, int each) {
    const Usage before = usage_now();
    const Round round = concurrent_round("127.0.0.1:" + std::to_string(port), clients, each);
    const double calls = static_cast<double>(round.samples.size()) + 10.0 * clients;
    Usage used = per_call(before, usage_now(), calls);
    used.run_queue_us += round.client_run_queue_us / calls;
    std::printf("%zu %.6f %.3f %.3f %.3f %.3f\n", round.failures, round.seconds, used.cpu_us,
                used.voluntary, used.involuntary, used.run_queue_us);
    for (double s : round.samples) std::printf("%.3f\n", s);
    return 0;
}

// The same round from a client process of its own; false when it could not run.
bool remote_round(int port, int clients, int each, Round& round, Usage& client_usage) {
    const std::string self = self_path();
    if (self.empty()) return false;
    const std::string command = self + " --clients " + std::to_string(port) + " " +
                                std::to_string(clients) + " " + std::to_string(each);
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    round = Round{};
    int read = std::fscanf(pipe, "%zu %lf %lf %lf %lf %lf", &round.failures, &round.seconds,
                           &client_usage.cpu_us, &client_usage.voluntary, &client_usage.involuntary,
                           &client_usage.run_queue_us);
    double sample = 0;
    while (read == 6 && std::fscanf(pipe, "%lf", &sample) == 1) round.samples.push_back(sample);
    const int status = pclose(pipe);
    if (status != 0 || read != 6)
        std::fprintf(stderr, "the client process failed: status %d, %d figures\n", status, read);
    return status == 0 && read == 6;
}

double steady_seconds() {
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// One lumractl client process: dials and checks the service as a lumractl run does, makes
// ten calls, says "ready", waits for the end of GO_FD, then makes its timed calls. Writes the
// failures, the start and end of the timed calls on the steady clock (the same for every
// process of the machine), the usage of a timed call, then the samples. A dial or a liveness
// check that fails (what such a lumractl run would report as the service not running) counts
// as a failure and is told on the standard error.
int lumractl_process(int port, int calls, int go_fd) {
    if (lumractl::api::SetPort(port)) return 2;
    size_t failures = 0;
    const auto dialled = Clock::now();
    lumractl::api::LumraAPIClient* client = lumractl::api::GetAPIClient();
    const double dial_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - dialled).count();
    if (client == nullptr) {
        std::fprintf(stderr, "lumractl client: no connection after %.0f ms\n", dial_ms);
        ++failures;
    } else if (!lumractl::api::CheckLumraServer()) {
        std::fprintf(stderr, "lumractl client: no answer to Ping within 1 s (dialled in %.0f ms)\n",
                     dial_ms);
        ++failures;
    }
    for (int i = 0; client != nullptr && i < 10; ++i) list_drives(client->pub(), true);
    std::printf("ready\n");
    std::fflush(stdout);
    char byte = 0;
    while (read(go_fd, &byte, 1) > 0) {
    }
    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(calls));
    const Usage before = usage_now();
    const double started = steady_seconds();
    for (int i = 0; client != nullptr && i < calls; ++i) {
        const auto start = Clock::now();
        failures += !list_drives(client->pub(), true);
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    const double ended = steady_seconds();
    const Usage used = per_call(before, usage_now(), calls);
    std::printf("%zu %.6f %.6f %.3f %.3f %.3f %.3f\n", failures, started, ended, used.cpu_us,
                used.voluntary, used.involuntary, used.run_queue_us);
    for (double sample : samples) std::printf("%.3f\n", sample);
    lumractl::api::reset();
    return 0;
}

// `clients` lumractl client processes against one port, started together once all of them
// are connected; false when one could not run. The usage is the mean of a timed call's.
bool lumractl_round(int port, int clients, int each, Round& round, Usage& client_usage) {
    const std::string self = self_path();
    if (self.empty()) return false;
    int go[2];
    if (pipe2(go, O_CLOEXEC) != 0) return false;
    fcntl(go[0], F_SETFD, 0);  // the read end only is inherited
    const std::string port_text = std::to_string(port);
    const std::string each_text = std::to_string(each);
    const std::string go_text = std::to_string(go[0]);
    std::vector<pid_t> pids;
    std::vector<FILE*> outputs;
    bool ok = true;
    for (int c = 0; c < clients && ok; ++c) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            ok = false;
            break;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], STDOUT_FILENO);
            execl(self.c_str(), self.c_str(), "--lumractl", port_text.c_str(), each_text.c_str(),
                  go_text.c_str(), nullptr);
            _exit(127);
        }
        close(out[1]);
        if (pid < 0) {
            close(out[0]);
            ok = false;
            break;
        }
        pids.push_back(pid);
        outputs.push_back(fdopen(out[0], "r"));
    }
    close(go[0]);
    char line[64] = {};
    for (FILE* output : outputs)
        ok = ok && output != nullptr && std::fgets(line, sizeof(line), output) != nullptr &&
             std::strcmp(line, "ready\n") == 0;
    close(go[1]);  // every client starts its timed calls
    round = Round{};
    client_usage = Usage{};
    double first = 0, last = 0;
    for (size_t c = 0; c < outputs.size(); ++c) {
        FILE* output = outputs[c];
        size_t failures = 0;
        double started = 0, ended = 0;
        Usage used;
        if (!ok || output == nullptr ||
            std::fscanf(output, "%zu %lf %lf %lf %lf %lf %lf", &failures, &started, &ended,
                        &used.cpu_us, &used.voluntary, &used.involuntary,
                        &used.run_queue_us) != 7) {
            ok = false;
        } else {
            double sample = 0;
            while (std::fscanf(output, "%lf", &sample) == 1) round.samples.push_back(sample);
            round.failures += failures;
            first = c == 0 ? started : std::min(first, started);
            last = std::max(last, ended);
            client_usage.cpu_us += used.cpu_us / clients;
            client_usage.voluntary += used.voluntary / clients;
            client_usage.involuntary += used.involuntary / clients;
            client_usage.run_queue_us += used.run_queue_us / clients;
        }
        if (output != nullptr) std::fclose(output);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
    }
    round.seconds = last - first;
    if (!ok) std::fprintf(stderr, "a lumractl client process did not run\n");
    return ok;
}

double load_average() {
    std::ifstream load("/proc/loadavg");
    double one = 0;
    load >> one;
    return one;
}

// Rounds against the service and the reference in turn; the figures of each, pooled.
struct Pooled {
    Round round;
    Usage server, clients;
    double load = 0;  // the machine's load average after each round, summed
    int rounds = 0;
    void add(const Round& r, const Usage& server_used, const Usage& client_used) {
        load += load_average();
        round.samples.insert(round.samples.end(), r.samples.begin(), r.samples.end());
        round.failures += r.failures;
        round.seconds += r.seconds;
        auto sum = [](Usage& into, const Usage& u) {
            into.cpu_us += u.cpu_us;
            into.voluntary += u.voluntary;
            into.involuntary += u.involuntary;
            into.run_queue_us += u.run_queue_us;
        };
        sum(server, server_used);
        sum(clients, client_used);
        ++rounds;
    }
    Usage mean(const Usage& u) const {
        const double n = rounds > 0 ? rounds : 1;
        return {u.cpu_us / n, u.voluntary / n, u.involuntary / n, u.run_queue_us / n};
    }
};

void print_pooled(const char* name, const Pooled& pooled, bool separate_process) {
    const Figures f = figures_of(pooled.round.samples, pooled.round.failures);
    print(name, f);
    std::printf("    %zu calls: %.0f calls/s; p99 %.3f ms (target <= 2 ms)%s; load %.1f\n",
                pooled.round.samples.size(),
                static_cast<double>(pooled.round.samples.size()) / pooled.round.seconds,
                f.p99_us / 1000, f.p99_us <= 2000 ? "" : "  MISSED",
                pooled.rounds > 0 ? pooled.load / pooled.rounds : 0.0);
    if (separate_process) {
        print_usage("server process:", pooled.mean(pooled.server));
        print_usage("client process:", pooled.mean(pooled.clients));
    } else {
        print_usage("clients and server together:", pooled.mean(pooled.server));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--clients") == 0)
        return client_process(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
    if (argc == 5 && std::strcmp(argv[1], "--lumractl") == 0)
        return lumractl_process(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
    if (argc == 4 && std::strcmp(argv[1], "--plain-server") == 0)
        return plain_server_process(std::atoi(argv[2]), std::strcmp(argv[3], "callback") == 0);

    const int n = argc > 1 ? std::max(100, std::atoi(argv[1])) : 5000;
    const int clients = argc > 2 ? std::max(1, std::atoi(argv[2])) : 32;

    lumra::sim::TempHost host;
    lumra::fuzz::ServedCore served;
    if (!served.up()) {
        std::fprintf(stderr, "the service did not start\n");
        return 2;
    }
    // The whole process (the service, the reference servers, the clients) runs gRPC's default
    // polling engine unless the environment names one.
    const char* engine = std::getenv("GRPC_POLL_STRATEGY");
    const std::string service_engine = engine != nullptr ? engine : "gRPC's default";
    const std::string target = "127.0.0.1:" + std::to_string(served.port());
    auto minimal_channel = own_channel(target, -1);
    auto minimal = luapi::LumraAPIPublic::NewStub(minimal_channel);
    if (!served.populated() || !add_second_group(*minimal)) {
        std::fprintf(stderr, "the drives and groups of the figures could not be made\n");
        return 2;
    }
    {
        luapi::PhysicalDriveListRequest request;
        request.set_dg_id(-1);
        request.set_all(true);
        luapi::PhysicalDriveListReply reply;
        grpc::ClientContext context;
        minimal->PhysicalDriveList(&context, request, &reply);
        std::printf("service on %s with %d physical drives; %d calls per figure\n", target.c_str(),
                    reply.physical_drives_size(), n);
        std::printf("its server: polling engine %s, %d completion queues; load average %.1f on "
                    "%u CPUs\n",
                    service_engine.c_str(), lumra::completion_queue_count(), load_average(),
                    std::thread::hardware_concurrency());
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
        [] { return list_drives(lumractl::api::GetAPIClient()->pub(), true); }, list_min, list_ctl);
    print("Ping, minimal client", ping_min);
    print("Ping, lumractl liveness check", ping_ctl);
    print("PhysicalDriveList, minimal client", list_min);
    print("PhysicalDriveList, lumractl client", list_ctl);
    compare("Ping through lumractl:", ping_ctl, ping_min);
    compare("PhysicalDriveList through lumractl:", list_ctl, list_min);

    // The list calls against the service's own Ping, in turn call by call.
    std::printf("\nthe list calls against the service's Ping (eight drives, two groups)\n");
    Figures ping_a, pd_list, ping_b, dg_list;
    measure_pair(
        n, [&] { return minimal_ping(*minimal, seed++); },
        [&] { return list_drives(*minimal, false); }, ping_a, pd_list);
    measure_pair(
        n, [&] { return minimal_ping(*minimal, seed++); }, [&] { return list_groups(*minimal); },
        ping_b, dg_list);
    print("Ping, the service", ping_a);
    print("PhysicalDriveList, the service", pd_list);
    print("Ping, the service", ping_b);
    print("DriveGroupList, the service", dg_list);
    auto against_ping = [](const char* what, const Figures& call, const Figures& ping) {
        const double ratio = ping.p50_us > 0 ? call.p50_us / ping.p50_us : 0;
        std::printf("  %-44s p50 %.2f x the service's Ping (target <= 1.3)%s\n", what, ratio,
                    ratio <= 1.3 ? "" : "  MISSED");
    };
    against_ping("PhysicalDriveList:", pd_list, ping_a);
    against_ping("DriveGroupList:", dg_list, ping_b);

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

    // The reference server, answering with the service's own list.
    PlainServerProcess plain_process(served.port(), false);
    PlainServerProcess callback_process(served.port(), true);
    if (plain_process.port() == 0 || callback_process.port() == 0) {
        std::fprintf(stderr, "the reference server did not start\n");
        return 2;
    }
    const int plain_port = plain_process.port();
    const std::string plain_target = "127.0.0.1:" + std::to_string(plain_port);
    auto plain = luapi::LumraAPIPublic::NewStub(own_channel(plain_target, -2));

    std::printf("\nwarm, the service against a plain gRPC server (minimal client for both)\n");
    Figures ping_plain, ping_served, list_plain, list_served;
    measure_pair(
        n, [&] { return minimal_ping(*plain, seed++); },
        [&] { return minimal_ping(*minimal, seed++); }, ping_plain, ping_served);
    measure_pair(
        n, [&] { return list_drives(*plain, false); }, [&] { return list_drives(*minimal, false); },
        list_plain, list_served);
    print("Ping, plain gRPC server", ping_plain);
    print("Ping, the service", ping_served);
    print("PhysicalDriveList, plain gRPC server", list_plain);
    print("PhysicalDriveList, the service", list_served);
    // For scripts/bench: mean round trips of the service beside the plain gRPC server's (the
    // comparison's value is the figure to reach: a ratio above 1 means the service is slower).
    bool figures_whole = true;
    auto figure = [&](const char* what, const Figures& f, const char* against, const Figures& r) {
        figures_whole = lumra::bench::figure("api", what, f.mean_us, "us", against, r.mean_us) &&
                        figures_whole;
    };
    figure("Ping round trip", ping_served, "plain gRPC server", ping_plain);
    figure("PhysicalDriveList round trip", list_served, "plain gRPC server", list_plain);
    figure("lumractl command (dial + calls)", cold_ctl, "minimal client", cold_min);

    // What the service's process spends at rest (its simulated GPU, worker and host threads),
    // to be told from what its calls cost.
    {
        const Usage before = usage_now();
        const auto started = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const Usage after = usage_now();
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        std::printf("\nthe service's process at rest: %.1f%% of a CPU, %.0f context switches/s\n",
                    (after.cpu_us - before.cpu_us) / seconds / 1e4,
                    (after.voluntary + after.involuntary - before.voluntary - before.involuntary) /
                        seconds);
    }

    // Two rounds each, the service and the references in turn: the service with its clients in
    // its own process, in another one and in processes of lumractl's own, the references with
    // their clients in another process and in lumractl processes.
    const int each = std::max(50, n / 4);
    Pooled local_served, remote_served, remote_plain, remote_callback, lumractl_served,
        lumractl_plain;
    size_t failures = 0;
    bool remote_ok = true;
    const double round_calls = static_cast<double>(each + 10) * clients;
    const double timed_calls = static_cast<double>(each) * clients;
    std::printf("\nload average before the concurrent clients: %.1f\n", load_average());
    auto reference_round = [&](PlainServerProcess& process, Pooled& pooled) {
        Round remote;
        Usage client_used;
        const Usage before = process.usage();
        remote_ok = remote_ok && remote_round(process.port(), clients, each, remote, client_used);
        pooled.add(remote, per_call(before, process.usage(), round_calls), client_used);
    };
    // The server's usage counts the connecting and the first calls too; per timed call.
    auto lumractl_served_round = [&] {
        Round round;
        Usage client_used;
        const Usage before = usage_now();
        remote_ok = remote_ok && lumractl_round(served.port(), clients, each, round, client_used);
        lumractl_served.add(round, per_call(before, usage_now(), timed_calls), client_used);
        failures += round.failures;
    };
    auto lumractl_plain_round = [&] {
        Round round;
        Usage client_used;
        const Usage before = plain_process.usage();
        remote_ok = remote_ok && lumractl_round(plain_port, clients, each, round, client_used);
        lumractl_plain.add(round, per_call(before, plain_process.usage(), timed_calls),
                           client_used);
    };
    constexpr int kForms = 5;
    for (int r = 0; r < 2; ++r) {
        for (int which = 0; which < kForms; ++which) {
            const int turn = (which + r * 2) % kForms;
            if (turn == 0) {
                Usage before = usage_now();
                const Round local = concurrent_round(target, clients, each);
                Usage used = per_call(before, usage_now(), round_calls);
                used.run_queue_us += local.client_run_queue_us / round_calls;
                local_served.add(local, used, Usage{});
                failures += local.failures;
                Round remote;
                Usage client_used;
                before = usage_now();
                remote_ok =
                    remote_ok && remote_round(served.port(), clients, each, remote, client_used);
                remote_served.add(remote, per_call(before, usage_now(), round_calls), client_used);
                failures += remote.failures;
            } else if (turn == 1) {
                reference_round(plain_process, remote_plain);
            } else if (turn == 2) {
                reference_round(callback_process, remote_callback);
            } else if (turn == 3) {
                lumractl_served_round();
            } else {
                lumractl_plain_round();
            }
        }
    }
    std::printf("\n%d concurrent clients, PhysicalDriveList, each on its own connection\n",
                clients);
    std::printf("  clients in the service's process:\n");
    print_pooled("PhysicalDriveList, the service", local_served, false);
    if (remote_ok) {
        std::printf("  clients as threads of one process of their own:\n");
        print_pooled("PhysicalDriveList, the service", remote_served, true);
        print_pooled("PhysicalDriveList, plain gRPC server", remote_plain, true);
        {
            const double served_p99 = figures_of(remote_served.round.samples, 0).p99_us;
            const double plain_p99 = figures_of(remote_plain.round.samples, 0).p99_us;
            const double ratio = plain_p99 > 0 ? served_p99 / plain_p99 : 0;
            std::printf("    p99 %.2f x the plain gRPC server's (target <= 3)%s\n", ratio,
                        ratio <= 3 ? "" : "  MISSED");
        }
        print_pooled("PhysicalDriveList, plain + callback service", remote_callback, true);
        std::printf("  clients as %d lumractl processes (its connection code, one connection "
                    "each), per timed call:\n",
                    clients);
        print_pooled("PhysicalDriveList, the service", lumractl_served, true);
        print_pooled("PhysicalDriveList, plain gRPC server", lumractl_plain, true);
    } else {
        std::printf("  the client processes could not run\n");
    }
    std::printf("  load average at the end: ");
    std::fflush(stdout);
    {
        std::ifstream load("/proc/loadavg");
        std::string one;
        load >> one;
        std::printf("%s on %u CPUs\n", one.c_str(), std::thread::hardware_concurrency());
    }
    // Last, as it deletes the VD: a read call while a change waits in the driver.
    size_t held_failures = 0;
    const double held_us =
        describe_during_held_stop(*minimal, std::max(100, n / 10), held_failures);
    std::printf(
        "\nDriveGroupDescribe while the driver holds a VD stop: longest %.3f ms "
        "(target <= 1000 ms)%s%s\n",
        held_us / 1000, held_us >= 0 && held_us <= 1e6 ? "" : "  MISSED",
        held_failures ? "  (failures!)" : "");

    lumractl::api::reset();
    for (const Figures* f :
         {&ping_min, &ping_ctl, &list_min, &list_ctl, &cold_min, &cold_ctl, &ping_a, &pd_list,
          &ping_b, &dg_list, &ping_plain, &ping_served, &list_plain, &list_served})
        failures += f->failures;
    for (const Pooled* p : {&remote_plain, &remote_callback, &lumractl_plain})
        failures += p->round.failures;
    failures += held_failures + (held_us < 0);
    if (failures != 0) std::printf("%zu calls failed\n", failures);
    return failures != 0 || !remote_ok || !figures_whole ? 1 : 0;
}
