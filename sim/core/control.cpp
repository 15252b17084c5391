// Control sockets: one Unix-domain listener per process under <state>/run/sock/<pid>.
#include "lumrasim/control.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "lumrasim/state.h"
#include "lumrasim/trace.h"

namespace lumra::sim::control {
namespace {

// Maps the "type" string of a request to the handler that answers it. The mutex covers only the
// map, not the running of a handler.
struct Registry {
    std::mutex mutex;
    std::map<std::string, Handler> handlers;  // guarded by mutex
};

// Built on first use: components register their handlers during static initialisation.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// Built on first use and never destroyed: requests may arrive during static initialisation
// and while the process runs its exit-time destructors.
struct Listener {
    std::mutex mutex;
    // -1 while no listener runs. start() stores a descriptor here only once bind and listen have
    // both succeeded.
    int fd = -1;       // guarded by mutex
    std::string path;  // guarded by mutex
};

Listener& listener() {
    static Listener* l = new Listener;
    return *l;
}

// Requests being served whose reply is not written yet.
struct InFlight {
    // Taken twice for each request, to raise and to lower the count, and never held while a
    // handler runs.
    std::mutex mutex;
    std::condition_variable idle;
    int count = 0;  // guarded by mutex
};

InFlight& in_flight() {
    static InFlight* f = new InFlight;
    return *f;
}

// Moves exactly `len` bytes or returns false, looping because a stream socket may take or give
// only part of them. `timeout_ms` limits each poll, not the whole transfer, so a slow peer that
// keeps making progress can take longer; -1 waits without limit. A peer that closes early makes
// recv return 0, which counts as failure.
bool io_all(int fd, void* buf, size_t len, bool writing, int timeout_ms) {
    auto* p = static_cast<char*>(buf);
    while (len > 0) {
        pollfd pfd{fd, short(writing ? POLLOUT : POLLIN), 0};
        int pr = ::poll(&pfd, 1, timeout_ms);
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) return false;
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
        // would by default end the process.
        ssize_t n = writing ? ::send(fd, p, len, MSG_NOSIGNAL) : ::recv(fd, p, len, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// A frame is a 4-byte body length, the JSON body, a 4-byte data length and the raw data. Lengths
// are in host byte order, which suffices because both ends are on one machine. A body of `{}` with
// 3 data bytes makes 4 + 2 + 4 + 3 = 13 bytes.
bool send_message(int fd, const Message& m, int timeout_ms) {
    // The `replace` handler substitutes invalid UTF-8 in strings, where the default would throw.
    std::string body = m.body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    uint32_t lens[1] = {static_cast<uint32_t>(body.size())};
    uint32_t dlen = static_cast<uint32_t>(m.data.size());
    std::string frame(reinterpret_cast<char*>(lens), 4);
    frame += body;
    frame.append(reinterpret_cast<char*>(&dlen), 4);
    frame += m.data;
    return io_all(fd, frame.data(), frame.size(), true, timeout_ms);
}

// Reads one frame in the order send_message writes it. Each length is checked before its buffer is
// allocated: at most 64 MiB of JSON and 256 MiB of data. After false the stream may stand in the
// middle of a frame, so callers must close the connection and not read on.
bool recv_message(int fd, Message& m, int timeout_ms) {
    uint32_t len = 0;
    if (!io_all(fd, &len, 4, false, timeout_ms)) return false;
    if (len > (64u << 20)) return false;
    std::string body(len, '\0');
    if (len && !io_all(fd, body.data(), len, false, timeout_ms)) return false;
    uint32_t dlen = 0;
    if (!io_all(fd, &dlen, 4, false, timeout_ms)) return false;
    if (dlen > (256u << 20)) return false;
    m.data.assign(dlen, '\0');
    if (dlen && !io_all(fd, m.data.data(), dlen, false, timeout_ms)) return false;
    // Parsing with exceptions off yields a discarded value for malformed JSON, which the next line
    // turns into false.
    m.body = nlohmann::json::parse(body, nullptr, false);
    return !m.body.is_discarded();
}

Message dispatch(const Message& request) {
    Handler h;
    std::string type = request.body.value("type", std::string());
    {
        std::lock_guard<std::mutex> g(registry().mutex);
        auto it = registry().handlers.find(type);
        // The handler is copied out so that it runs without the registry mutex: it may itself
        // register or unregister handlers, and a slow one does not hold up other requests.
        if (it != registry().handlers.end()) h = it->second;
    }
    if (!h) {
        Message reply;
        reply.body = {{"error", "no handler for '" + type + "'"}};
        return reply;
    }
    return h(request);
}

// Runs on its own thread per connection and answers requests one after another until the peer
// closes or an exchange fails.
void serve_connection(int fd) {
    auto& f = in_flight();
    for (;;) {
        Message request;
        // No time limit here: a peer may keep its connection open and idle between calls.
        if (!recv_message(fd, request, -1)) break;
        {
            std::lock_guard<std::mutex> g(f.mutex);
            // Counted only once a whole request has arrived, so idle connections do not hold up
            // flush_replies().
            ++f.count;
        }
        Message reply = dispatch(request);
        bool sent = send_message(fd, reply, 30000);
        {
            std::lock_guard<std::mutex> g(f.mutex);
            // Lowered even when sending failed; otherwise flush_replies() would wait for a reply
            // that can no longer be written.
            --f.count;
        }
        f.idle.notify_all();
        if (!sent) break;
    }
    ::close(fd);
}

void accept_loop(int listen_fd) {
    for (;;) {
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // ECONNABORTED concerns one client that gave up before it was accepted; the listener
            // itself still works. Other errors, such as those after stop_listener() shuts the
            // socket down, end the thread.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        std::thread(serve_connection, fd).detach();
    }
}

// Returns a connected descriptor that the caller must close, or -1 on any failure.
int connect_to(pid_t pid) {
    std::string path = socket_path(pid);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // `>=` keeps room for the terminating NUL: with the 108-byte sun_path of Linux, the longest
    // usable path has 107 characters.
    if (path.size() >= sizeof(addr.sun_path)) return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void stop_listener() {
    auto& l = listener();
    std::lock_guard<std::mutex> g(l.mutex);
    if (l.fd >= 0) {
        ::shutdown(l.fd, SHUT_RDWR);
        ::unlink(l.path.c_str());
        // The accept thread owns no copy; closing after shutdown ends it.
        ::close(l.fd);
        // Lets a later start() bind again, even to the same path.
        l.fd = -1;
    }
}

const int g_reset = add_reset_hook([] { stop_listener(); });

// A process that ends leaves no socket behind. Registered when the listener first starts, so
// it runs before the destructors of everything built earlier.
void unlink_at_exit() {
    auto& l = listener();
    std::lock_guard<std::mutex> g(l.mutex);
    if (l.fd >= 0 && !l.path.empty()) ::unlink(l.path.c_str());
}

// Polls for the reply in short slices so that `keep_waiting` is asked regularly.
bool await_reply(int fd, Message& reply, const std::function<bool()>& keep_waiting) {
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        int pr = ::poll(&pfd, 1, 50);
        // An interrupted poll falls through to `keep_waiting`, just like a slice that ran out.
        if (pr < 0 && errno != EINTR) return false;
        // Once the socket is readable `keep_waiting` is no longer asked; each wait for the rest of
        // the frame is limited to 30 seconds instead.
        if (pr > 0) return recv_message(fd, reply, 30000);
        if (!keep_waiting()) return false;
    }
}

}  // namespace

std::string socket_path(pid_t pid) { return state_path("run/sock/" + std::to_string(pid)); }

void start() {
    std::string path = socket_path(getpid());
    auto& l = listener();
    std::lock_guard<std::mutex> g(l.mutex);
    // Repeated calls are harmless while the path stays the same.
    if (l.fd >= 0 && l.path == path) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) {
        trace::emit("control.unavailable", {{"reason", "socket path too long"}, {"path", path}});
        return;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return;
    }
    l.fd = fd;
    l.path = path;
    // The static makes the registration happen once, however often the listener is restarted.
    static const bool unlink_registered = [] { return std::atexit(unlink_at_exit) == 0; }();
    (void)unlink_registered;
    std::thread(accept_loop, fd).detach();
}

// Returns true once no request is being served, at once if there is none, and false if the time
// runs out first.
bool flush_replies(int timeout_ms) {
    auto& f = in_flight();
    std::unique_lock<std::mutex> lock(f.mutex);
    return f.idle.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return f.count == 0; });
}

void register_handler(const std::string& type, Handler handler) {
    std::lock_guard<std::mutex> g(registry().mutex);
    registry().handlers[type] = std::move(handler);
}

void unregister_handler(const std::string& type) {
    std::lock_guard<std::mutex> g(registry().mutex);
    registry().handlers.erase(type);
}

// A request to the own process calls the handler directly on this thread, so it needs no listener
// and ignores `timeout_ms`. `ok` is true only if a reply came and its body has no "error" key.
Message request(pid_t pid, const Message& message, int timeout_ms, bool* ok) {
    if (pid == getpid()) {
        Message reply = dispatch(message);
        if (ok) *ok = !reply.body.contains("error");
        return reply;
    }
    int fd = connect_to(pid);
    Message reply;
    bool answered = fd >= 0 && send_message(fd, message, timeout_ms) && recv_message(fd, reply, timeout_ms);
    if (fd >= 0) ::close(fd);
    if (!answered) reply.body = {{"error", "process " + std::to_string(pid) + " did not answer"}};
    if (ok) *ok = answered && !reply.body.contains("error");
    return reply;
}

// Like request(), but the wait for the reply lasts as long as `keep_waiting` returns true, for
// handlers whose duration is not known beforehand.
Message request_while(pid_t pid, const Message& message, const std::function<bool()>& keep_waiting, bool* ok) {
    if (pid == getpid()) return request(pid, message, 0, ok);
    int fd = connect_to(pid);
    Message reply;
    bool answered = fd >= 0 && send_message(fd, message, 5000) && await_reply(fd, reply, keep_waiting);
    if (fd >= 0) ::close(fd);
    if (!answered) reply.body = {{"error", "process " + std::to_string(pid) + " gave no reply in time"}};
    if (ok) *ok = answered && !reply.body.contains("error");
    return reply;
}

std::vector<pid_t> peers() {
    std::vector<pid_t> out;
    std::string dir = state_path("run/sock");
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        // atoi gives 0 for names such as "." and "..", which the next test drops along with this
        // process and sockets left by dead ones.
        pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid > 0 && pid != getpid() && process_alive(pid)) out.push_back(pid);
    }
    ::closedir(d);
    return out;
}

// Asks the peers one after another, so their waiting times add up. Peers that fail or answer with
// an error are left out; "pid" in each body tells who replied.
std::vector<Message> broadcast(const Message& message, int timeout_ms) {
    std::vector<Message> replies;
    for (pid_t pid : peers()) {
        bool ok = false;
        Message r = request(pid, message, timeout_ms, &ok);
        r.body["pid"] = pid;
        if (ok) replies.push_back(std::move(r));
    }
    return replies;
}

// A failed connect does not throw; it leaves fd_ at -1 and every call() then returns false.
Connection::Connection(pid_t pid) : fd_(connect_to(pid)) {}

Connection::~Connection() {
    if (fd_ >= 0) ::close(fd_);
}

// True means a reply arrived, even one whose body holds "error"; unlike request(), this leaves
// that check to the caller.
bool Connection::call(const Message& request, Message& reply, int timeout_ms) {
    if (fd_ < 0) return false;
    if (!send_message(fd_, request, timeout_ms) || !recv_message(fd_, reply, timeout_ms)) {
        ::close(fd_);
        // The connection is given up for good after a failure: a late reply left in the stream
        // would otherwise be taken for the answer to the next request.
        fd_ = -1;
        return false;
    }
    return true;
}

}  // namespace lumra::sim::control
