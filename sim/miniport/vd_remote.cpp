/*
 * Carries disk calls between processes as control messages and holds both ends of the exchange.
 * The owner keeps the VD handles it opened for others in a process-wide table under numeric ids:
 * an open adds an entry, I/O looks it up and a close removes it. The other end holds a connection
 * and such an id, cuts long reads and writes into chunks, and turns each reply back into the
 * results of the call. The owner must have registered its handlers before a remote open can
 * succeed.
 */
#include "vd_remote.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "../devices/disk_device.h"
#include "lumrasim/control.h"
#include "lumrasim/miniport_device.h"
#include "lumrasim/vd_disk.h"

namespace lumra::sim {
namespace {

constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorDeviceNotConnected = 1167;
constexpr uint32_t kChunkBytes = 1 << 20;
// A request to the disk waits for the driver's answer, as on the host, and the driver answers
// within its own time-outs: the engine gives up a member that leaves a command unanswered
// after 30 s and completes the request degraded, and a VD's request time-out fails it. The
// transport's own limit lies far beyond those, for an owner that hangs; the socket of an owner
// that is gone closes at once.
constexpr int kReplyMs = 10 * 60 * 1000;

using control::Message;

// Ids count up from 1 and are not reused after a close. Id 0, the default for a message without a
// handle field, therefore finds nothing.
struct OpenHandles {
    std::mutex mu;
    std::map<uint64_t, std::shared_ptr<DeviceObject>> by_id;  // guarded by mu
    uint64_t next = 1;                                        // guarded by mu
};

// The table is deliberately not freed, so a handler still running while the process exits does not
// meet a destroyed map.
OpenHandles& handles() {
    static OpenHandles* h = new OpenHandles;
    return *h;
}

// The lock covers only the lookup. The returned reference keeps the object alive if another
// request closes the handle during the I/O.
std::shared_ptr<DeviceObject> find_handle(const Message& m) {
    OpenHandles& h = handles();
    std::lock_guard lock(h.mu);
    auto it = h.by_id.find(m.body.value("handle", uint64_t(0)));
    return it == h.by_id.end() ? nullptr : it->second;
}

// The error is set last, so it replaces an error field that `extra` may hold.
Message reply(uint32_t error, nlohmann::json extra = nlohmann::json::object()) {
    Message r;
    r.body = std::move(extra);
    r.body["error"] = error;
    return r;
}

Message on_open(const Message& m) {
    std::shared_ptr<VdDisk> disk = vd_disk(m.body.value("disk", -1));
    if (!disk) return reply(kErrorFileNotFound);
    // The object is opened before the table is locked, which keeps other requests from waiting on
    // it.
    std::shared_ptr<DeviceObject> object = open_vd_disk_object(disk, m.body.value("access", 0u));
    OpenHandles& h = handles();
    std::lock_guard lock(h.mu);
    const uint64_t id = h.next++;
    h.by_id[id] = object;
    return reply(0, {{"handle", id}, {"size", disk->length_bytes()}});
}

Message on_io(const Message& m) {
    std::shared_ptr<DeviceObject> object = find_handle(m);
    if (!object) return reply(kErrorDeviceNotConnected);
    const std::string op = m.body.value("op", std::string());
    const uint64_t offset = m.body.value("offset", uint64_t(0));
    // Bounds what one message can make the owner allocate. A request for 3 MiB is served as 1 MiB,
    // and `done` tells the sender so.
    const uint32_t length = std::min<uint32_t>(m.body.value("length", 0u), kChunkBytes);
    uint32_t done = 0;
    if (op == "read") {
        std::string data(length, '\0');
        const uint32_t err = object->read(offset, data.data(), length, &done);
        Message r = reply(err, {{"done", done}});
        // Cut to what was really read, also on an error, so the bytes before a failure still reach
        // the caller.
        data.resize(done);
        r.data = std::move(data);
        return r;
    }
    if (op == "write") {
        // The length of a write is that of the attached data; the `length` field plays no part.
        const uint32_t n = uint32_t(std::min<size_t>(m.data.size(), kChunkBytes));
        const uint32_t err = object->write(offset, m.data.data(), n, &done);
        return reply(err, {{"done", done}});
    }
    if (op == "flush") return reply(object->flush());
    if (op == "ioctl") {
        std::string out(std::min<uint32_t>(m.body.value("out_len", 0u), kChunkBytes), '\0');
        uint32_t returned = 0;
        const uint32_t err = object->ioctl(m.body.value("code", 0u), m.data.data(), uint32_t(m.data.size()),
                                           out.data(), uint32_t(out.size()), &returned);
        Message r = reply(err, {{"returned", returned}});
        // An ioctl may report more bytes than the buffer holds, and the resize must not grow the
        // string. With a 64-byte buffer and 4096 reported, 64 bytes are sent.
        out.resize(std::min<size_t>(returned, out.size()));
        r.data = std::move(out);
        return r;
    }
    // ERROR_INVALID_PARAMETER for an unknown operation.
    return reply(87);
}

Message on_close(const Message& m) {
    OpenHandles& h = handles();
    // Declared outside the locked block so that close() runs after the lock is released. An
    // unknown id is answered with success, so closing twice is no error.
    std::shared_ptr<DeviceObject> object;
    {
        std::lock_guard lock(h.mu);
        auto it = h.by_id.find(m.body.value("handle", uint64_t(0)));
        if (it != h.by_id.end()) {
            object = it->second;
            h.by_id.erase(it);
        }
    }
    if (object) object->close();
    return reply(0);
}

// The lock is taken per message, not per transfer, so chunks of a long read or write may
// interleave with calls from other threads.
class RemoteVdHandle : public StorageDevice {
public:
    RemoteVdHandle(std::unique_ptr<control::Connection> conn, uint64_t handle, uint64_t size)
        : conn_(std::move(conn)), handle_(handle), size_(size) {}

    uint32_t ioctl(uint32_t code, const void* in, uint32_t in_len, void* out, uint32_t out_len,
                   uint32_t* bytes_returned) override {
        Message m = request("ioctl");
        m.body["code"] = code;
        m.body["out_len"] = out_len;
        if (in && in_len) m.data.assign(static_cast<const char*>(in), in_len);
        Message r;
        *bytes_returned = 0;
        if (!call(m, r)) return kErrorDeviceNotConnected;
        // Never more than the caller's buffer, whatever the reply claims.
        const uint32_t n = uint32_t(std::min<size_t>(r.data.size(), out_len));
        if (n) std::memcpy(out, r.data.data(), n);
        *bytes_returned = std::min(r.body.value("returned", 0u), n);
        return r.body.value("error", 0u);
    }

    uint32_t read(uint64_t offset, void* buf, uint32_t len, uint32_t* done) override {
        *done = 0;
        uint8_t* p = static_cast<uint8_t*>(buf);
        // A read of 2.5 MiB takes three messages, at offsets 0, 1 MiB and 2 MiB from the start,
        // the last for 512 KiB.
        while (*done < len) {
            Message m = request("read");
            m.body["offset"] = offset + *done;
            m.body["length"] = std::min(len - *done, kChunkBytes);
            Message r;
            if (!call(m, r)) return kErrorDeviceNotConnected;
            std::memcpy(p + *done, r.data.data(), r.data.size());
            *done += uint32_t(r.data.size());
            // Checked after the data is counted, so *done includes bytes that came with a failing
            // reply.
            if (uint32_t err = r.body.value("error", 0u)) return err;
            // An empty reply without an error ends the read as short but successful; otherwise the
            // same request would repeat forever.
            if (r.data.empty()) break;
        }
        return 0;
    }

    uint32_t write(uint64_t offset, const void* buf, uint32_t len, uint32_t* done) override {
        *done = 0;
        const char* p = static_cast<const char*>(buf);
        while (*done < len) {
            const uint32_t n = std::min(len - *done, kChunkBytes);
            Message m = request("write");
            m.body["offset"] = offset + *done;
            m.data.assign(p + *done, n);
            Message r;
            if (!call(m, r)) return kErrorDeviceNotConnected;
            *done += r.body.value("done", 0u);
            // As with reads, the bytes written before the failure are already in *done.
            if (uint32_t err = r.body.value("error", 0u)) return err;
        }
        return 0;
    }

    uint32_t flush() override {
        Message r;
        if (!call(request("flush"), r)) return kErrorDeviceNotConnected;
        return r.body.value("error", 0u);
    }

    uint64_t size_bytes() const override { return size_; }
    int numa_node() const override { return 0; }

    void close() override {
        Message m;
        m.body = {{"type", "vd.close"}, {"handle", handle_}};
        Message r;
        // The result is dropped, since the caller has no way to receive it.
        call(m, r);
    }

private:
    Message request(const char* op) const {
        Message m;
        m.body = {{"type", "vd.io"}, {"handle", handle_}, {"op", op}};
        return m;
    }
    // Once the owner is gone every call fails with ERROR_DEVICE_NOT_CONNECTED.
    bool call(const Message& m, Message& r) {
        // Held for the whole exchange, so two threads cannot mix their requests and replies on the
        // one connection.
        std::lock_guard lock(mu_);
        if (gone_ || !conn_->call(m, r, kReplyMs)) {
            // A call that timed out also sets this for good, so a late reply cannot be taken for
            // the answer to a later request.
            gone_ = true;
            return false;
        }
        return true;
    }

    std::mutex mu_;
    std::unique_ptr<control::Connection> conn_;  // guarded by mu_
    bool gone_ = false;                          // guarded by mu_
    const uint64_t handle_;
    const uint64_t size_;
};

}  // namespace

void register_vd_handlers() {
    control::register_handler("vd.open", on_open);
    control::register_handler("vd.io", on_io);
    control::register_handler("vd.close", on_close);
}

uint32_t open_remote_vd(const Devnode& node, const DeviceOpenRequest& request,
                        std::shared_ptr<DeviceObject>& out) {
    auto conn = std::make_unique<control::Connection>(node.owner_pid);
    if (!conn->connected()) return kErrorFileNotFound;
    Message m;
    m.body = {{"type", "vd.open"},
              {"disk", node.disk_number},
              {"access", request.desired_access},
              {"share", request.share_mode}};
    Message r;
    // Until a handle exists, a lost owner reads as a missing file rather than a disconnected
    // device.
    if (!conn->call(m, r)) return kErrorFileNotFound;
    if (uint32_t err = r.body.value("error", 0u)) return err;
    // The connection moves into the handle only on success; on the earlier returns it is dropped
    // here.
    out = std::make_shared<RemoteVdHandle>(std::move(conn), r.body.value("handle", uint64_t(0)),
                                           r.body.value("size", uint64_t(0)));
    return 0;
}

}  // namespace lumra::sim
