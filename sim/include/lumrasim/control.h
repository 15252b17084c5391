// The control socket of each process (<state>/run/sock/<pid>) and the bus between the processes
// of a machine. A message is a JSON object with a "type" plus an optional binary payload; on the
// wire: u32 LE JSON length, JSON text, u32 LE payload length, payload. Every request gets one
// reply of the same form.
//
// Types in use: notify, fault.add, fault.clear, fault.list, clock, console_ctrl, scm.control,
// scm.status, hook, vd.open, vd.io, vd.close, trace.flush. A component registers the handler
// of its type; handlers run on the socket's threads, one connection at a time per thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumra::sim::control {

struct Message {
    nlohmann::json body = nlohmann::json::object();
    std::string data;  // binary payload (may be empty)
};

using Handler = std::function<Message(const Message& request)>;

// Registers (or replaces) the handler of a message type. Safe during static initialisation;
// the process listens from the stand-in's first use on (ensure_runtime).
void register_handler(const std::string& type, Handler handler);
void unregister_handler(const std::string& type);
// Starts the listener of this process (idempotent; the stand-in starts it at its first use).
void start();
std::string socket_path(pid_t pid);

// Sends a request to one process and waits for the reply. On failure the reply body is
// {"error": text} and `ok` is false.
Message request(pid_t pid, const Message& message, int timeout_ms = 5000, bool* ok = nullptr);
// The same for requests whose handler may take long (a service control): waits for the reply
// while `keep_waiting` returns true (asked every 50 ms of real time) and the peer's socket is
// open, so a peer that ends or stalls never holds the caller beyond the caller's own bound.
Message request_while(pid_t pid, const Message& message, const std::function<bool()>& keep_waiting,
                      bool* ok = nullptr);
// Waits, at most `timeout_ms` of real time, until every request this process has begun to serve
// has its reply written. A process about to end calls it so that the answers to its last
// requests (the STOP that ends a service) still reach their senders. False on time-out.
bool flush_replies(int timeout_ms);
// The other live processes of the machine that listen.
std::vector<pid_t> peers();
// Sends to every peer; returns the replies of those that answered.
std::vector<Message> broadcast(const Message& message, int timeout_ms = 2000);

// A persistent connection for request streams (remote handles): one request at a time.
class Connection {
public:
    explicit Connection(pid_t pid);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    bool connected() const { return fd_ >= 0; }
    // False when the peer is gone.
    bool call(const Message& request, Message& reply, int timeout_ms = 30000);

private:
    int fd_ = -1;
};

}  // namespace lumra::sim::control
