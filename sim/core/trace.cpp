#include "lumrasim/trace.h"
#include "lumrasim/trace_requests.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "lumrasim/clock.h"
#include "lumrasim/state.h"

namespace lumra::sim::trace {
namespace {

// The in-memory copy keeps the newest records, within a count and a size (of their JSON
// text); the file keeps all of them.
constexpr size_t kMemoryRecords = 200000;
constexpr size_t kMemoryBytes = size_t(64) << 20;

struct Trace {
    std::mutex mutex;
    std::deque<std::pair<nlohmann::json, size_t>> events;  // guarded by mutex; record, its size
    size_t bytes = 0;                                      // guarded by mutex
    size_t max_records = kMemoryRecords;                   // guarded by mutex
    size_t max_bytes = kMemoryBytes;                       // guarded by mutex
    uint64_t dropped = 0;                                  // guarded by mutex
    int fd = -1;                                           // guarded by mutex
    std::string fd_root;                                   // guarded by mutex
};

// Built on first use and never destroyed: every stand-in call may trace, from static
// initialisation to the exit-time destructors.
Trace& tr() {
    static Trace* t = new Trace;
    return *t;
}

const int g_reset = add_reset_hook([] {
    std::lock_guard<std::mutex> g(tr().mutex);
    tr().events.clear();
    tr().bytes = 0;
    tr().dropped = 0;
    if (tr().fd >= 0) ::close(tr().fd);
    tr().fd = -1;
});

// The newest record always stays, however large.
void trim_locked() {
    Trace& t = tr();
    while (t.events.size() > 1 && (t.events.size() > t.max_records || t.bytes > t.max_bytes)) {
        t.bytes -= t.events.front().second;
        t.events.pop_front();
        ++t.dropped;
    }
}

std::atomic<bool>& request_tracing() {
    static std::atomic<bool> on{[] {
        const char* env = std::getenv("LUMRA_SIM_TRACE_REQUESTS");
        return env != nullptr && *env != 0 && std::strcmp(env, "0") != 0;
    }()};
    return on;
}

}  // namespace

bool requests() { return request_tracing().load(std::memory_order_relaxed); }

void set_requests(bool on) { request_tracing().store(on, std::memory_order_relaxed); }

void emit(std::string_view kind, nlohmann::json fields) {
    int saved_errno = errno;
    if (!fields.is_object()) fields = nlohmann::json{{"value", fields}};
    fields["kind"] = std::string(kind);
    fields["t_ms"] = clock::now_ns() / 1000000;
    fields["tid"] = static_cast<long>(::syscall(SYS_gettid));
    std::string root = state_root();
    std::string line = fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    line.push_back('\n');
    std::lock_guard<std::mutex> g(tr().mutex);
    if (tr().fd < 0 || tr().fd_root != root) {
        if (tr().fd >= 0) ::close(tr().fd);
        tr().fd = ::open((root + "/run/trace/" + std::to_string(getpid()) + ".jsonl").c_str(),
                         O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        tr().fd_root = root;
    }
    if (tr().fd >= 0) {
        ssize_t n = ::write(tr().fd, line.data(), line.size());
        (void)n;
    }
    tr().events.emplace_back(std::move(fields), line.size());
    tr().bytes += line.size();
    trim_locked();
    errno = saved_errno;
}

void set_memory_limit(size_t records, size_t bytes) {
    std::lock_guard<std::mutex> g(tr().mutex);
    tr().max_records = records ? records : kMemoryRecords;
    tr().max_bytes = bytes ? bytes : kMemoryBytes;
    trim_locked();
}

uint64_t dropped() {
    std::lock_guard<std::mutex> g(tr().mutex);
    return tr().dropped;
}

std::vector<nlohmann::json> events(std::string_view kind) {
    std::lock_guard<std::mutex> g(tr().mutex);
    std::vector<nlohmann::json> out;
    for (auto& [e, size] : tr().events)
        if (kind.empty() || e["kind"] == kind) out.push_back(e);
    return out;
}

size_t count(std::string_view kind) {
    std::lock_guard<std::mutex> g(tr().mutex);
    size_t n = 0;
    for (auto& [e, size] : tr().events)
        if (e["kind"] == kind) ++n;
    return n;
}

void clear() {
    std::lock_guard<std::mutex> g(tr().mutex);
    tr().events.clear();
    tr().bytes = 0;
}

}  // namespace lumra::sim::trace
