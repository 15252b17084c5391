/*
 * Builds random protobuf encodings byte by byte from message descriptors, sends them to a gRPC
 * server as raw bytes and sorts the answers into acceptable and unacceptable ones. A caller takes
 * the list from all_calls(), has RequestGenerator::make() encode a request for one entry, passes
 * both to RawClient::send() and gives the Outcome to allowed() and Tally::add(). ServedCore
 * supplies the server: its constructor replaces process-wide state (log handler, logger, cleaner,
 * lock), starts the core and fills it with a few objects, and its destructor undoes this in a
 * fixed order. Because that state is shared by the process, only one ServedCore may exist at a
 * time.
 */
#include <chrono>
#include <limits>
#include <string>
#include <utility>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/logging.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "api_fuzz_support.h"
#include "lumra_proto_registry.h"
#include "lumraapi_async_service.grpc.pb.h"
#include "lumraapi_private_service.grpc.pb.h"
#include "lumraapi_public_service.grpc.pb.h"
#include "lumraapi_ping_mask.h"
#include "lumraserver/host/process_globals.h"
#include "lumraserver/host/server_core_join.h"
#include "lumraserver/host/server_options.h"
#include "lumraserver/platform/logger.h"
#include "server_core.h"

namespace lumra::fuzz {

namespace gp = google::protobuf;
using Field = gp::FieldDescriptor;

namespace {

// The numbers are those of the protobuf encoding and go straight into the low three bits of a tag,
// so they must not be renumbered.
enum WireType : uint32_t {
    kVarint = 0,
    kFixed64 = 1,
    kLength = 2,
    kStartGroup = 3,
    kEndGroup = 4,
    kFixed32 = 5
};

// Writes seven bits per byte, lowest first, with the top bit set on every byte but the last. 300
// becomes ac 02: 300 & 0x7f is 0x2c, plus 0x80, and 300 >> 7 is 2. Zero still takes one byte, and
// a full 64-bit value takes ten.
void put_varint(uint64_t v, std::string& out) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

// Field 1 with kLength gives (1 << 3) | 2, the single byte 0a. The number is not checked, which
// lets mutate() write the illegal field number 0.
void put_tag(uint64_t number, uint32_t wire, std::string& out) {
    put_varint((number << 3) | wire, out);
}

// Writes the low bytes first, as protobuf requires on any machine. With bytes set to 4, the upper
// half of v is dropped.
void put_fixed(uint64_t v, int bytes, std::string& out) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put_length(const std::string& payload, std::string& out) {
    put_varint(payload.size(), out);
    out += payload;
}

// Gives the wire type of one unpacked element. The default covers the remaining types: the plain,
// unsigned and zigzag integers, bool and enum.
uint32_t wire_of(const Field* f) {
    switch (f->type()) {
        case Field::TYPE_DOUBLE:
        case Field::TYPE_FIXED64:
        case Field::TYPE_SFIXED64:
            return kFixed64;
        case Field::TYPE_FLOAT:
        case Field::TYPE_FIXED32:
        case Field::TYPE_SFIXED32:
            return kFixed32;
        case Field::TYPE_STRING:
        case Field::TYPE_BYTES:
        case Field::TYPE_MESSAGE:
            return kLength;
        case Field::TYPE_GROUP:
            return kStartGroup;
        default:
            return kVarint;
    }
}

// Repeated numbers, bools and enums can share one length-prefixed block. This goes by the field's
// type and not by its packed option, since protobuf parsers accept both forms for such fields.
bool packable(const Field* f) {
    return f->is_repeated() && wire_of(f) != kLength && wire_of(f) != kStartGroup;
}

}  // namespace

// Returns an empty list when the descriptors can't be registered, and skips a service the pool
// doesn't know, so a caller that needs the full set must check the size. The request descriptors
// belong to the generated pool and stay valid after the list is gone.
std::vector<FuzzedCall> all_calls() {
    std::vector<FuzzedCall> calls;
    if (luapi_register_descriptors() != 0) return calls;
    for (const char* name :
         {"luapi.LumraAPIPublic", "luapi.LumraAPIPrivate", "luapi.LumraAsyncAPI"}) {
        const gp::ServiceDescriptor* service =
            gp::DescriptorPool::generated_pool()->FindServiceByName(name);
        if (service == nullptr) continue;
        for (int i = 0; i < service->method_count(); ++i) {
            const gp::MethodDescriptor* m = service->method(i);
            calls.push_back({"/" + std::string(service->full_name()) + "/" + std::string(m->name()),
                             m->input_type(), m->server_streaming()});
        }
    }
    return calls;
}

// ---- the generator ----

uint64_t RequestGenerator::integer() {
    // Values on both sides of encoding and type limits: 127 still fits a one-byte varint and 128
    // needs two. The signed minimums are sign-extended by the cast, so the 32-bit one becomes
    // 0xffffffff80000000.
    static const uint64_t edges[] = {0,
                                     1,
                                     2,
                                     3,
                                     4,
                                     5,
                                     7,
                                     8,
                                     15,
                                     16,
                                     63,
                                     64,
                                     127,
                                     128,
                                     255,
                                     256,
                                     4095,
                                     4096,
                                     65535,
                                     65536,
                                     static_cast<uint64_t>(-1),
                                     static_cast<uint64_t>(-2),
                                     static_cast<uint64_t>(std::numeric_limits<int32_t>::min()),
                                     static_cast<uint64_t>(std::numeric_limits<int32_t>::max()),
                                     std::numeric_limits<uint32_t>::max(),
                                     uint64_t{1} << 32,
                                     static_cast<uint64_t>(std::numeric_limits<int64_t>::min()),
                                     static_cast<uint64_t>(std::numeric_limits<int64_t>::max()),
                                     uint64_t{1} << 40,
                                     uint64_t{1} << 62};
    switch (below(4)) {
        case 0:
            return below(6);  // ids that name existing objects
        case 1:
            return edges[below(std::size(edges))];
        case 2:
            return rng_();
        default:
            return below(100000);
    }
}

std::string RequestGenerator::text() {
    std::string s;
    // Cases 0 to 5 come up once in 24 draws each; the other 18 give up to 23 printable ASCII
    // characters, so most strings are ordinary and can get past parsing.
    switch (below(24)) {
        case 0:
            return s;
        case 1: {  // invalid UTF-8: stray continuation bytes, overlong forms, surrogates
            static const char* bad[] = {
                "\x80", "\xff", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"};
            for (uint64_t i = 0, n = 1 + below(6); i < n; ++i)
                s += chance(50) ? bad[below(std::size(bad))] : "a";
            return s;
        }
        case 2: {  // raw bytes
            for (uint64_t i = 0, n = below(64); i < n; ++i)
                s.push_back(static_cast<char>(below(256)));
            return s;
        }
        case 3:
            // One letter repeated, from 1 byte up to 256 KiB.
            return std::string(1 + below(256 * 1024), static_cast<char>('a' + below(26)));
        case 4: {
            static const char* hostile[] = {"../../../../Windows/System32",
                                            "C:\\Windows\\win.ini",
                                            "%s%n%x{}{0}",
                                            "'; DROP TABLE events; --",
                                            "\\\\?\\PhysicalDrive0",
                                            "lumra.fake:0",
                                            "lumra.fake:1",
                                            "lumra.fake:99",
                                            "nqn.2014-08.org.nvmexpress:uuid:0",
                                            "\xe2\x82\xac\xf0\x9f\x92\xbe"};
            return hostile[below(std::size(hostile))];
        }
        case 5:
            // The explicit length keeps the embedded zero byte; without it the string would end
            // after the a.
            return std::string("a\0b", 3);
        default:
            for (uint64_t i = 0, n = below(24); i < n; ++i)
                s.push_back(static_cast<char>(' ' + below(95)));
            return s;
    }
}

// Writes only what follows a tag; the caller has already written the tag with the wire type of
// wire_of(f).
void RequestGenerator::value(const Field* f, int depth, std::string& out) {
    switch (wire_of(f)) {
        case kVarint: {
            uint64_t v = integer();
            if (f->type() == Field::TYPE_SINT32 || f->type() == Field::TYPE_SINT64) {
                const auto s = static_cast<int64_t>(v);
                // Zigzag encoding, which keeps small negative numbers short: -1 becomes 1, 1
                // becomes 2 and -2 becomes 3. The right shift yields all ones for a negative s and
                // zero otherwise.
                v = (static_cast<uint64_t>(s) << 1) ^ static_cast<uint64_t>(s >> 63);
            }
            // Six times in ten a declared enum value replaces the random one, so that handlers
            // also see values they know; otherwise the number may be undeclared.
            if (f->type() == Field::TYPE_ENUM && chance(60)) {
                const gp::EnumDescriptor* e = f->enum_type();
                v = static_cast<uint64_t>(static_cast<int64_t>(
                    e->value(static_cast<int>(below(e->value_count())))->number()));
            }
            if (f->type() == Field::TYPE_BOOL && chance(70)) v = below(2);
            put_varint(v, out);
            return;
        }
        case kFixed64:
            put_fixed(integer(), 8, out);
            return;
        case kFixed32:
            put_fixed(integer(), 4, out);
            return;
        case kStartGroup:
            // The start tag is already out, so closing it at once makes an empty group.
            put_tag(f->number(), kEndGroup, out);
            return;
        default:
            break;
    }
    if (f->type() == Field::TYPE_MESSAGE) {
        std::string inner;
        // The depth limit ends the recursion for message types that contain themselves; beyond it
        // a nested message is written as empty. The content is built in a string of its own
        // because its length has to come first.
        if (depth < 6) message(f->message_type(), depth + 1, inner);
        put_length(inner, out);
    } else {
        put_length(text(), out);
    }
}

// Writes one field with its tags, either as a packed block or as separate elements. A repeated
// field may get zero elements, which in the unpacked form adds no bytes at all.
void RequestGenerator::field(const Field* f, int depth, std::string& out) {
    if (packable(f) && chance(50)) {  // packed, sometimes huge
        // One block in ten holds 10000 to 309999 elements, the others 0 to 7. An empty block is
        // still written, as a tag and a zero length.
        const uint64_t n = chance(10) ? 10000 + below(300000) : below(8);
        std::string payload;
        for (uint64_t i = 0; i < n; ++i) {
            if (wire_of(f) == kVarint)
                put_varint(f->type() == Field::TYPE_BOOL ? below(2) : integer(), payload);
            else
                put_fixed(integer(), wire_of(f) == kFixed64 ? 8 : 4, payload);
        }
        // A packed block is length-delimited whatever the wire type of its elements.
        put_tag(f->number(), kLength, out);
        put_length(payload, out);
        return;
    }
    uint64_t n = 1;
    // About one repeated field in twelve is huge: up to 20999 messages, or up to 100999 elements
    // of other types. A singular field is written once here, yet can still occur twice because
    // message() may pick it again.
    if (f->is_repeated())
        n = chance(8) ? 1000 + below(f->type() == Field::TYPE_MESSAGE ? 20000 : 100000) : below(6);
    for (uint64_t i = 0; i < n; ++i) {
        put_tag(f->number(), wire_of(f), out);
        if (wire_of(f) == kLength && n > 100) {
            put_varint(0, out);  // many empty elements keep a huge field cheap to build
        } else {
            value(f, depth, out);
        }
    }
}

// Starts from a small number half the time and from the whole legal range otherwise, then counts
// up past declared fields, so the parser meets a number this type doesn't have.
void RequestGenerator::unknown_field(const gp::Descriptor* type, std::string& out) {
    uint64_t number = 1 + below(chance(50) ? 64 : (uint64_t{1} << 29) - 1);
    while (type->FindFieldByNumber(static_cast<int>(number)) != nullptr) ++number;
    // 6 and 7 are no wire type at all.
    uint32_t wire = static_cast<uint32_t>(chance(5) ? 6 + below(2) : below(6));
    // A group end without a start makes the parser reject the whole message, so nine in ten of
    // them are turned into varints to let more requests through.
    if (wire == kEndGroup && chance(90)) wire = kVarint;
    put_tag(number, wire, out);
    switch (wire) {
        case kVarint:
            put_varint(rng_(), out);
            break;
        case kFixed64:
            put_fixed(rng_(), 8, out);
            break;
        case kLength:
            put_length(text(), out);
            break;
        case kStartGroup:  // an empty group, sometimes left open
            if (chance(90)) put_tag(number, kEndGroup, out);
            break;
        case kEndGroup:  // a stray group end: nothing follows
            break;
        case kFixed32:
            put_fixed(rng_(), 4, out);
            break;
        default:
            break;
    }
}

// Draws until the type differs from the declared one; at least three of the four choices do, so
// the loop ends soon. The value matches the tag written, so the bytes after it stay readable and
// protobuf can keep the field as an unknown one. On a repeated number, kLength is the packed form,
// and the text is then read as its elements.
void RequestGenerator::wrong_wire_type(const Field* f, std::string& out) {
    // Group wire types are left to the unknown fields and the mutations.
    static const uint32_t wires[] = {kVarint, kFixed64, kLength, kFixed32};
    uint32_t wire = wires[below(4)];
    while (wire == wire_of(f)) wire = wires[below(4)];
    put_tag(f->number(), wire, out);
    if (wire == kVarint)
        put_varint(integer(), out);
    else if (wire == kFixed64)
        put_fixed(integer(), 8, out);
    else if (wire == kFixed32)
        put_fixed(integer(), 4, out);
    else if (wire == kLength)
        put_length(text(), out);
}

// Appends up to 9 parts at the top level and up to 3 in nested messages, which keeps the tree from
// growing out of hand. Of 100 rolls, 75 give a declared field, 10 a wrong wire type and 15 an
// unknown field. Fields are picked independently, so they can repeat, be absent and come in any
// order.
void RequestGenerator::message(const gp::Descriptor* type, int depth, std::string& out) {
    const int fields = type->field_count();
    const uint64_t parts = below(depth == 0 ? 10 : 4);
    for (uint64_t i = 0; i < parts; ++i) {
        const uint64_t roll = below(100);
        // A type with no fields has no index to pick, so it gets unknown fields only.
        if (fields > 0 && roll < 75) {
            field(type->field(static_cast<int>(below(fields))), depth, out);
        } else if (fields > 0 && roll < 85) {
            wrong_wire_type(type->field(static_cast<int>(below(fields))), out);
        } else {
            unknown_field(type, out);
        }
    }
}

// Damages an already built encoding in one way. Two of the eight draws, 6 and 7, land in the
// default and replace the request with noise.
void RequestGenerator::mutate(std::string& bytes) {
    switch (below(8)) {
        case 0:  // truncated
            // The new size is below the old one, so at least one byte is lost.
            if (!bytes.empty()) bytes.resize(below(bytes.size()));
            break;
        case 1:  // flipped bytes
            // The mask is 1 to 255 and never 0, so each step changes the byte it hits. The check
            // for empty matters because below(0) is 0 and would index a byte that isn't there.
            for (uint64_t i = 0, n = 1 + below(4); i < n && !bytes.empty(); ++i)
                bytes[below(bytes.size())] ^= static_cast<char>(1 + below(255));
            break;
        case 2:  // trailing garbage
            for (uint64_t i = 0, n = 1 + below(16); i < n; ++i)
                bytes.push_back(static_cast<char>(below(256)));
            break;
        case 3:  // a length that runs past the end
            // Announces between 1 byte and 2 GiB of content and then stops, so the parser has to
            // notice that the input ends first.
            put_tag(1 + below(8), kLength, bytes);
            put_varint(1 + below(uint64_t{1} << 31), bytes);
            break;
        case 4: {  // unknown groups nested past any recursion limit
            // Depths run from 50 to 549, on both sides of protobuf's default limit of 100. The
            // second loop counts down so that each end tag carries the number of the innermost
            // open group; with mismatched numbers the nest would fail for that reason and not for
            // its depth.
            const uint64_t depth = 50 + below(500);
            for (uint64_t i = 0; i < depth; ++i) put_tag(1000 + i % 7, kStartGroup, bytes);
            for (uint64_t i = depth; i-- > 0;) put_tag(1000 + i % 7, kEndGroup, bytes);
            break;
        }
        case 5:  // field number 0, a varint of eleven bytes
            put_tag(0, kVarint, bytes);
            // A varint has at most ten bytes, and none of these clears the continuation bit.
            bytes.append(11, '\xff');
            break;
        default:  // pure noise
            bytes.clear();
            for (uint64_t i = 0, n = below(128); i < n; ++i)
                bytes.push_back(static_cast<char>(below(256)));
            break;
    }
}

// About 71 requests in 100 pass unmutated through message(): 95 percent are not empty by choice,
// and three quarters of those skip mutate(). All randomness comes from rng_, so adding, removing
// or reordering a draw changes the bytes that a known seed produces.
std::string RequestGenerator::make(const gp::Descriptor* type) {
    std::string out;
    if (chance(5)) return out;  // the empty message
    message(type, 0, out);
    if (chance(25)) mutate(out);
    return out;
}

// ---- the client ----

bool allowed(const Outcome& outcome) {
    if (outcome.hung) return false;
    switch (outcome.code) {
        case grpc::StatusCode::OK:
        case grpc::StatusCode::INVALID_ARGUMENT:
        case grpc::StatusCode::NOT_FOUND:
        case grpc::StatusCode::ALREADY_EXISTS:
        case grpc::StatusCode::RESOURCE_EXHAUSTED:
        case grpc::StatusCode::FAILED_PRECONDITION:
        case grpc::StatusCode::UNIMPLEMENTED:
        case grpc::StatusCode::INTERNAL:
        case grpc::StatusCode::UNAVAILABLE:
            return true;
        case grpc::StatusCode::CANCELLED:
            return outcome.stream_open;  // the client's own close of a listener stream
        default:
            return false;
    }
}

// The names are indexed by the numeric code, so their order is fixed. The result, such as "13
// INTERNAL", is also the key in Tally::per_status that the test looks up; a number past the table
// gives a question mark.
std::string code_name(grpc::StatusCode code) {
    static const char* names[] = {"OK",
                                  "CANCELLED",
                                  "UNKNOWN",
                                  "INVALID_ARGUMENT",
                                  "DEADLINE_EXCEEDED",
                                  "NOT_FOUND",
                                  "ALREADY_EXISTS",
                                  "PERMISSION_DENIED",
                                  "RESOURCE_EXHAUSTED",
                                  "FAILED_PRECONDITION",
                                  "ABORTED",
                                  "OUT_OF_RANGE",
                                  "UNIMPLEMENTED",
                                  "INTERNAL",
                                  "UNAVAILABLE",
                                  "DATA_LOSS",
                                  "UNAUTHENTICATED"};
    const auto i = static_cast<size_t>(code);
    return std::to_string(i) + " " + (i < std::size(names) ? names[i] : "?");
}

Outcome RawClient::send(const FuzzedCall& call, const std::string& bytes) {
    grpc::Slice slice(bytes);
    const grpc::ByteBuffer request(&slice, 1);
    return call.server_streaming ? stream(call.path, request) : unary(call.path, request);
}

// Waits for one operation and returns its ok flag, dropping events with other tags. It also
// returns false once the queue is shut down, so false doesn't tell the two cases apart.
bool RawClient::next(void* expected) {
    void* tag = nullptr;
    bool ok = false;
    // Every call carries a deadline, so each operation completes.
    while (cq_.Next(&tag, &ok)) {
        if (tag == expected) return ok;
    }
    return false;
}

// The reply stays undecoded, since only the status matters. The address of a local serves as the
// tag, and the context, reply and status must outlive the operation, which is why next() is
// awaited before returning.
Outcome RawClient::unary(const std::string& path, const grpc::ByteBuffer& request) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + deadline_);
    grpc::ByteBuffer reply;
    grpc::Status status;
    auto call = stub_.PrepareUnaryCall(&context, path, request, &cq_);
    call->StartCall();
    int tag = 0;
    call->Finish(&reply, &status, &tag);
    next(&tag);
    Outcome outcome;
    outcome.code = status.error_code();
    outcome.message = status.error_message();
    // A DEADLINE_EXCEEDED sent by the server itself would count as a hang too.
    outcome.hung = outcome.code == grpc::StatusCode::DEADLINE_EXCEEDED;
    return outcome;
}

Outcome RawClient::stream(const std::string& path, const grpc::ByteBuffer& request) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + deadline_);
    auto call = stub_.PrepareCall(&context, path, &cq_);
    // These are used only for their addresses, one distinct tag per operation.
    int start = 0, write = 0, done = 0, read = 0, finish = 0;
    call->StartCall(&start);
    // Each step is collected before the next begins, as gRPC allows one write at a time. The ok
    // flags are ignored: if the call has already failed, Finish() reports why.
    next(&start);
    call->Write(request, &write);
    next(&write);
    call->WritesDone(&done);
    next(&done);
    grpc::ByteBuffer reply;
    call->Read(&reply, &read);
    // The first notice, the end of the stream, or a stream still open after the wait.
    void* tag = nullptr;
    bool ok = false;
    // An open listener stream would otherwise hold the client until the full deadline, so the read
    // gets only stream_wait_.
    const auto status_of_wait =
        cq_.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + stream_wait_);
    const bool read_done = status_of_wait == grpc::CompletionQueue::GOT_EVENT && tag == &read;
    Outcome outcome;
    // A notice that arrived (ok) and a read still pending both mean the stream had not ended, so
    // it is cancelled. A read that finished without ok means the server ended the stream, and its
    // own status is kept.
    if (!read_done || ok) {
        outcome.stream_open = true;
        context.TryCancel();
        // The pending read still writes to reply and will still post its tag, so it has to be
        // collected before both go out of scope.
        if (!read_done) next(&read);
    }
    grpc::Status status;
    call->Finish(&status, &finish);
    next(&finish);
    outcome.code = status.error_code();
    outcome.message = status.error_message();
    outcome.hung = outcome.code == grpc::StatusCode::DEADLINE_EXCEEDED;
    return outcome;
}

// ---- the served core ----

namespace {
// Every invalid string would otherwise print a line of protobuf's own.
void quiet_protobuf(gp::LogLevel, const char*, int, const std::string&) {}
}  // namespace

// An early return leaves server_ null, which up() reports; the destructor still runs then and
// copes with the parts that were made.
ServedCore::ServedCore() {
    previous_log_handler_ = gp::SetLogHandler(&quiet_protobuf);
    // The name must be free first, because spdlog throws when a logger is registered under a name
    // already in use.
    spdlog::drop(kLoggerName);
    spdlog::register_logger(std::make_shared<spdlog::logger>(
        kLoggerName, std::make_shared<spdlog::sinks::null_sink_mt>()));
    set_process_cleaner(&cleaner_);
    set_singleton_lock(&singleton_lock_);
    kernel_ = lumra_os_open_kernel_handle();
    if (!kernel_) return;
    core_ = make_server_core();
    if (!core_->load_config()) return;
    core_->create(kernel_, 4);
    core_->initialize();
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose a free port. port_ is filled in by BuildAndStart(), so
    // channel() is usable only after that.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    apply_server_options(builder);
    core_->register_services(builder);
    server_ = builder.BuildAndStart();
    if (server_) populate();
}

// Four of the host's simulated NVMe drives, a RAID 5 group of three of them and a VD on it, so
// that small ids in the requests name live objects. A handler this build does not serve leaves
// the state smaller.
void ServedCore::populate() {
    // Works through the service's own calls, over the network like any client. populated_ stays
    // false unless the last of the three calls succeeds.
    auto stub = luapi::LumraAPIPublic::NewStub(channel());
    // One point in time shared by the three calls, so together they get 30 seconds. Each has its
    // own context because gRPC doesn't allow one to be reused.
    const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(30);
    luapi::PhysicalDriveCreateRequest drives;
    for (int i = 0; i < 4; ++i)
        drives.add_nvme_devs("nqn.2024-01.org.example.lumrasim:nvme" + std::to_string(i));
    luapi::PhysicalDriveCreateReply created;
    grpc::ClientContext c1;
    c1.set_deadline(deadline);
    if (!stub->PhysicalDriveCreate(&c1, drives, &created).ok()) return;
    luapi::DriveGroupCreateRequest group;
    group.set_mode(luapi::DGM_RAID5);
    for (const auto& pd : created.pds()) {
        // The call can succeed while single drives fail, so the group takes the first three whose
        // own code is 0.
        if (pd.code() == 0 && group.pd_ids_size() < 3)
            group.add_pd_ids(static_cast<uint32_t>(pd.pd_id()));
    }
    luapi::DriveGroupCreateReply grouped;
    grpc::ClientContext c2;
    c2.set_deadline(deadline);
    if (!stub->DriveGroupCreate(&c2, group, &grouped).ok()) return;
    luapi::VirtualDriveCreateRequest vd;
    vd.set_dg_id(grouped.dg_id());
    vd.set_size(uint64_t{64} << 20);
    luapi::VirtualDriveCreateReply made;
    grpc::ClientContext c3;
    c3.set_deadline(deadline);
    populated_ = stub->VirtualDriveCreate(&c3, vd, &made).ok();
}

// Shutdown() waits for running calls, so no handler is in the core when it is stopped. The server
// object goes before the core that registered services with it, and the kernel handle goes after
// the core that was given it.
ServedCore::~ServedCore() {
    if (server_) server_->Shutdown();
    if (core_) {
        core_->shutdown();
        core_->stop_async();
        core_->release();
    }
    server_.reset();
    core_.reset();
    kernel_.reset();
    cleaner_.run();
    gp::SetLogHandler(previous_log_handler_);
    // The globals point at members of this object and must be cleared before those are destroyed.
    set_process_cleaner(nullptr);
    set_singleton_lock(nullptr);
    spdlog::drop(kLoggerName);
}

std::shared_ptr<grpc::Channel> ServedCore::channel() const {
    grpc::ChannelArguments args;
    // -1 lifts the client's size limits, so a very large request reaches the server and a large
    // reply is not refused on this side.
    args.SetMaxSendMessageSize(-1);
    args.SetMaxReceiveMessageSize(-1);
    return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_),
                                     grpc::InsecureChannelCredentials(), args);
}

bool ServedCore::answers_ping() const {
    auto stub = luapi::LumraAPIPublic::NewStub(channel());
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    luapi::PingRequest ping;
    ping.set_seed(0x0badcafe);
    luapi::PingReply pong;
    // The server answers with the seed XORed with the mask, so a second XOR must give back the
    // number that was sent.
    return stub->Ping(&context, ping, &pong).ok() && (pong.seed() ^ kPingSeedMask) == 0x0badcafeu;
}

// A stream the client closed gets a key of its own, apart from a CANCELLED that nobody asked for.
// A hang raises both hangs and unexpected, so the two must not be added up.
void Tally::add(const FuzzedCall& call, const Outcome& outcome) {
    ++per_call[call.path];
    ++per_status[outcome.stream_open && outcome.code == grpc::StatusCode::CANCELLED
                     ? "stream open, closed by the client"
                     : code_name(outcome.code)];
    if (outcome.hung) ++hangs;
    if (!allowed(outcome)) ++unexpected;
}

// Tally has no lock; threads can each fill their own and have them merged afterwards. A key not
// seen before starts from 0.
void Tally::merge(const Tally& other) {
    for (const auto& [k, v] : other.per_call) per_call[k] += v;
    for (const auto& [k, v] : other.per_status) per_status[k] += v;
    hangs += other.hangs;
    unexpected += other.unexpected;
}

}  // namespace lumra::fuzz
