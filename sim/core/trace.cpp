#include "lumrasim/trace.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <mutex>

#include "lumrasim/clock.h"
#include "lumrasim/state.h"

namespace lumra::sim::trace {
namespace {

// The in-memory copy keeps the newest records; the file keeps all of them.
constexpr size_t kMemoryRecords = 200000;

std::mutex g_mutex;
std::deque<nlohmann::json> g_events;  // guarded by g_mutex
int g_fd = -1;                        // guarded by g_mutex
std::string g_fd_root;                // guarded by g_mutex

const int g_reset = add_reset_hook([] {
    std::lock_guard<std::mutex> g(g_mutex);
    g_events.clear();
    if (g_fd >= 0) ::close(g_fd);
    g_fd = -1;
});

}  // namespace

void emit(std::string_view kind, nlohmann::json fields) {
    int saved_errno = errno;
    if (!fields.is_object()) fields = nlohmann::json{{"value", fields}};
    fields["kind"] = std::string(kind);
    fields["t_ms"] = clock::now_ns() / 1000000;
    fields["tid"] = static_cast<long>(::syscall(SYS_gettid));
    std::string root = state_root();
    std::string line = fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    line.push_back('\n');
    std::lock_guard<std::mutex> g(g_mutex);
    if (g_fd < 0 || g_fd_root != root) {
        if (g_fd >= 0) ::close(g_fd);
        g_fd = ::open((root + "/run/trace/" + std::to_string(getpid()) + ".jsonl").c_str(),
                      O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        g_fd_root = root;
    }
    if (g_fd >= 0) {
        ssize_t n = ::write(g_fd, line.data(), line.size());
        (void)n;
    }
    g_events.push_back(std::move(fields));
    if (g_events.size() > kMemoryRecords) g_events.pop_front();
    errno = saved_errno;
}

std::vector<nlohmann::json> events(std::string_view kind) {
    std::lock_guard<std::mutex> g(g_mutex);
    std::vector<nlohmann::json> out;
    for (auto& e : g_events)
        if (kind.empty() || e["kind"] == kind) out.push_back(e);
    return out;
}

size_t count(std::string_view kind) {
    std::lock_guard<std::mutex> g(g_mutex);
    size_t n = 0;
    for (auto& e : g_events)
        if (e["kind"] == kind) ++n;
    return n;
}

void clear() {
    std::lock_guard<std::mutex> g(g_mutex);
    g_events.clear();
}

}  // namespace lumra::sim::trace
