// The envelope, the command catalogue and the facade of the simulated miniport.
#include "lumrasim/miniport.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "lumrasim/faults.h"
#include "lumrasim/nvme_controller.h"
#include "lumrasim/trace.h"
#include "lumrasim/trace_requests.h"
#include "lumrasim/vd_disk.h"
#include "gpu_link.h"
#include "miniport_runtime.h"

namespace lumra::sim {
namespace {

// Win32 error values as the commands answer them; 0 means success everywhere in this file.
// Completions get the same numbers, so a command reports alike whether it finishes at once or
// later.
constexpr uint32_t kErrorInvalidFunction = 1;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorInsufficientBuffer = 122;
constexpr uint32_t kErrorIoPending = 997;
constexpr uint32_t kErrorDeviceNotConnected = 1167;

// No real payload can have this length: with the envelope around it the total would no longer fit
// the 32-bit length that accept compares it with.
constexpr uint32_t kAnyLength = 0xFFFFFFFF;

using Handler = uint32_t (MiniportRuntime::*)(Command&);

// A row with a null handler needs its own case in MiniportRuntime::dispatch, because the default
// branch there calls through this pointer without testing it.
struct CommandSpec {
    uint32_t inner;
    uint32_t in_bytes;   // exact payload length, or kAnyLength (checked by the handler)
    uint32_t out_bytes;  // minimal output length
    Handler handler;
};

// Shows the handler convention: accept has already checked the payload length and the minimal
// output, so the handler writes to c.out, sets c.returned to the bytes written and answers 0.
// c.returned starts at 0, so a handler that forgets it reports an empty answer.
uint32_t get_cpu_nr(MiniportRuntime& rt, Command& c) {
    mp::store<int32_t>(c.out, rt.settings_.cpu_nr);
    c.returned = 4;
    return 0;
}

uint32_t get_driver_version(MiniportRuntime& rt, Command& c) {
    // Clearing the whole field first pads a short version with zeros, so no stale caller bytes are
    // reported as part of the answer. A version as long as the field or longer is cut and leaves
    // no terminating zero.
    std::memset(c.out, 0, mp::kDriverVersionBytes);
    const std::string& v = rt.settings_.driver_version;
    std::memcpy(c.out, v.data(), std::min<size_t>(v.size(), mp::kDriverVersionBytes));
    c.returned = mp::kDriverVersionBytes;
    return 0;
}

}  // namespace

// Commands that need no more than the settings or a small record live here; the rest are
// in the files of their topic.
namespace detail {
uint32_t forcekmem_set(MiniportRuntime& rt, Command& c) {
    std::string nqn(reinterpret_cast<const char*>(c.in), mp::kForceKmemBytes);
    // The name may fill the field without a terminator. The copy takes the full field, then
    // strnlen cuts it at the first zero, if there is one.
    nqn.resize(strnlen(nqn.c_str(), mp::kForceKmemBytes));
    std::lock_guard lock(rt.mu_);
    // Names are appended in order of arrival and a repeated one is kept twice; forcekmem_nqns
    // hands out the list as it stands.
    rt.forcekmem_.push_back(nqn);
    return 0;
}

uint32_t set_pd_dg_id(MiniportRuntime& rt, Command& c) {
    // The identifier occupies bytes 0 to 223. Insisting on a zero in the last one bounds the
    // string constructor below, which reads up to the first zero and would otherwise run on into
    // the number at offset 224.
    if (c.in[223] != 0) return kErrorInvalidParameter;
    const std::string id(reinterpret_cast<const char*>(c.in));
    std::lock_guard lock(rt.mu_);
    // A second command for the same identifier replaces the earlier number.
    rt.pd_dg_ids_[id] = mp::load<int32_t>(c.in + 224);
    return 0;
}

// Answers four 32-bit counts: posted and in-flight GPU requests summed over the groups, then total
// and in-flight CPU requests. The lock keeps the groups and their queues in place during the sum;
// a group without queues adds nothing.
uint32_t get_test_info(MiniportRuntime& rt, Command& c) {
    int32_t gpu_total = 0, gpu_inflight = 0;
    std::lock_guard lock(rt.mu_);
    for (const auto& g : rt.groups_) {
        if (!g.queues) continue;
        gpu_total += g.queues->total_posted();
        gpu_inflight += g.queues->in_flight();
    }
    mp::store<int32_t>(c.out, gpu_total);
    mp::store<int32_t>(c.out + 4, gpu_inflight);
    mp::store<int32_t>(c.out + 8, rt.total_cpu_);
    mp::store<int32_t>(c.out + 12, rt.inflight_cpu_);
    c.returned = mp::kTestInfoBytes;
    return 0;
}

// {u64 location, u32 offset, u32 value (write) or 0, u32 width, u32 0}
uint32_t pci_config(MiniportRuntime& rt, Command& c, bool write) {
    const uint64_t location = mp::load<uint64_t>(c.in);
    const uint32_t offset = mp::load<uint32_t>(c.in + 8);
    const uint32_t value = mp::load<uint32_t>(c.in + 12);
    const uint32_t width = mp::load<uint32_t>(c.in + 16);
    // The width is tested first, so the remainder never divides by zero. Alignment and the limit
    // together keep the access inside the 4096 bytes: offset 4092 with width 4 ends exactly at
    // 4096, while 4094 with width 4 fails because the remainder is 2.
    if ((width != 1 && width != 2 && width != 4) || offset % width || offset >= 4096)
        return kErrorInvalidParameter;
    // The location must be below 2 to the power of 41 and the last word of the record must be
    // zero.
    if (location >> 41 || mp::load<uint32_t>(c.in + 20) != 0) return kErrorInvalidParameter;
    // A read carries no value, so a non-zero one is refused rather than ignored.
    if (!write && value != 0) return kErrorInvalidParameter;
    if (write) {
        rt.pci_.write(location, offset, width, value);
        return 0;
    }
    mp::store<uint32_t>(c.out, rt.pci_.read(location, offset, width));
    c.returned = 4;
    return 0;
}
}  // namespace detail

namespace {

uint32_t call_forcekmem(MiniportRuntime& rt, Command& c) { return detail::forcekmem_set(rt, c); }

// The record fields a fault rule may match on.
faults::Attrs fault_attributes(uint32_t inner, const std::vector<uint8_t>& payload) {
    // The inner code is there for every command. The other attributes depend on the payload
    // length, which is tested again here because this runs before the handler, and commands of
    // free length have not had theirs checked yet.
    faults::Attrs a = {{"code", inner}};
    if (inner == mp::kPciNvmeQuery && payload.size() == mp::kQueryBytes)
        a["nqn"] = std::string(reinterpret_cast<const char*>(&payload[mp::query::kNqn]),
                               strnlen(reinterpret_cast<const char*>(&payload[mp::query::kNqn]),
                                       mp::query::kNqnBytes));
    if (inner == mp::kForceKmemSet && payload.size() == mp::kForceKmemBytes)
        a["nqn"] = std::string(reinterpret_cast<const char*>(payload.data()),
                               strnlen(reinterpret_cast<const char*>(payload.data()), mp::kForceKmemBytes));
    if ((inner == mp::kPciInternalIo || inner == mp::kSecuritySend || inner == mp::kSecurityReceive) &&
        payload.size() >= 8)
        a["instance"] = mp::load<uint32_t>(&payload[inner == mp::kPciInternalIo ? 4 : 0]);
    // Reads, writes and flushes of one drive told apart: a rule can hold its n-th write.
    if (inner == mp::kPciInternalIo && payload.size() >= mp::kInternalIoHeaderBytes) {
        // These two fields lie beyond the 8 bytes that suffice for the instance, so they need the
        // whole header; a shorter record still gets its code and instance.
        a["type"] = mp::load<uint32_t>(&payload[8]);
        a["offset"] = mp::load<uint64_t>(&payload[24]);
    }
    if ((inner == mp::kPciNvmeReset || inner == mp::kBlkReset) && payload.size() == 8) {
        // Both reset commands carry the group first and the instance second, 4 bytes each.
        a["dg_id"] = mp::load<uint32_t>(&payload[0]);
        a["instance"] = mp::load<uint32_t>(&payload[4]);
    }
    if ((inner == mp::kDgCreate || inner == mp::kDgDestroy || inner == mp::kDgReset ||
         inner == mp::kDgResume) && payload.size() >= 4)
        a["dg_id"] = mp::load<uint32_t>(&payload[0]);
    return a;
}

// Writes one trace record per executed command, with the payload in hex, so a byte 0xA5 becomes
// "a5". At most 512 payload bytes are shown; payload_len gives the full length, so a cut record
// can be recognised.
void trace_envelope(uint32_t inner, const std::vector<uint8_t>& payload, uint32_t written, uint32_t err) {
    if (!trace::requests()) return;
    static const char* digits = "0123456789abcdef";
    std::string bytes;
    for (size_t i = 0; i < payload.size() && i < 512; ++i) {
        bytes += digits[payload[i] >> 4];
        bytes += digits[payload[i] & 15];
    }
    trace::emit("miniport.envelope", {{"inner", inner},
                                      {"payload_len", payload.size()},
                                      {"payload", bytes},
                                      {"written", written},
                                      {"error", err}});
}

// The table is a function-local static, so the row pointer stays valid for the whole run and a
// Request may carry it to a worker thread. Null means the code is unknown.
const CommandSpec* find_spec(uint32_t inner) {
    static const CommandSpec specs[] = {
        {mp::kGetDmaPool, 0, mp::kDmaPoolBytes, &MiniportRuntime::get_dma_pool},
        {mp::kMapAddr, mp::kMapRecordBytes, mp::kMapRecordBytes, &MiniportRuntime::map_addr},
        {mp::kUnmapAddr, mp::kMapRecordBytes, 0, &MiniportRuntime::unmap_addr},
        {mp::kGetPreallocMem, 0, mp::kPreallocCount * 8, &MiniportRuntime::get_prealloc_mem},
        {mp::kPciNvmeQuery, mp::kQueryBytes, mp::kQueryBytes, &MiniportRuntime::pci_nvme_query},
        {mp::kPciNvmeDealloc, 4, 0, &MiniportRuntime::pci_nvme_dealloc},
        {mp::kPciNvmeReset, 8, 0, &MiniportRuntime::pci_nvme_reset},
        {mp::kAllocId, 0, 4, &MiniportRuntime::alloc_id},
        {mp::kFreeId, 4, 0, &MiniportRuntime::free_id},
        {mp::kBlkCreate, mp::kBlkCreateBytes, mp::kBlkCreateBytes, &MiniportRuntime::blk_create},
        {mp::kBlkDestroy, 4, 0, &MiniportRuntime::blk_destroy},
        {mp::kBlkReset, 8, 0, &MiniportRuntime::blk_reset},
        {mp::kDgCreate, mp::kDgCreateBytes, 0, &MiniportRuntime::dg_create},
        {mp::kDgDestroy, 4, 0, &MiniportRuntime::dg_destroy},
        {mp::kVdCreate, mp::kVdCreateBytes, mp::kVdCreateBytes, &MiniportRuntime::vd_create},
        {mp::kVdDestroy, 4, 0, &MiniportRuntime::vd_destroy},
        {mp::kVdResume, 8, 0, &MiniportRuntime::vd_resume},
        {mp::kGetCpuNr, 0, 4, nullptr},
        {mp::kDgReset, 4, 0, &MiniportRuntime::dg_reset},
        {mp::kDblfwSetup, 12, 0, &MiniportRuntime::dblfw_setup},
        {mp::kDblfwClear, 4, 0, &MiniportRuntime::dblfw_clear},
        {mp::kGetDriverVersion, 0, mp::kDriverVersionBytes, nullptr},
        {mp::kForceKmemSet, mp::kForceKmemBytes, 0, nullptr},
        {mp::kPciInternalIo, kAnyLength, 0, &MiniportRuntime::internal_io},
        {mp::kSecuritySend, kAnyLength, 0, &MiniportRuntime::security_send},
        {mp::kSecurityReceive, 16, 0, &MiniportRuntime::security_receive},
        {mp::kSetPdDgId, mp::kSetPdDgIdBytes, 0, nullptr},
        {mp::kPciNvmeCtrlerDisable, 4, 0, &MiniportRuntime::pci_nvme_disable},
        {mp::kDgResume, mp::kDgResumeBytes, 0, &MiniportRuntime::dg_resume},
        {mp::kGetTestInfo, 0, mp::kTestInfoBytes, nullptr},
        {mp::kPciConfigRead, mp::kPciConfigBytes, 4, nullptr},
        {mp::kPciConfigWrite, mp::kPciConfigBytes, 0, nullptr},
    };
    for (const auto& s : specs)
        if (s.inner == inner) return &s;
    return nullptr;
}

}  // namespace

uint32_t MiniportRuntime::ioctl(uint32_t code, const void* in, uint32_t in_len, void* out,
                                uint32_t out_len, uint32_t* returned) {
    // Without a completion the command can't be made pending, so this form runs on the calling
    // thread whatever the settings say.
    return ioctl_overlapped(code, in, in_len, out, out_len, returned, nullptr);
}

// The general switch makes all commands pending, the list only the named inner codes. A pending
// fault is a third way, tested by the caller since it belongs to a single request.
bool MiniportRuntime::completes_pending(uint32_t inner) const {
    if (settings_.pending_completion) return true;
    const auto& codes = settings_.pending_inner_codes;
    return std::find(codes.begin(), codes.end(), inner) != codes.end();
}

// If this returns 997, the result comes through the completion alone and *returned stays 0. With
// any other return value the completion is not called and the result is complete on return. The
// output buffer must stay valid until the completion has run, because a pending command writes
// straight into it; the input is copied and may be reused at once.
uint32_t MiniportRuntime::ioctl_overlapped(uint32_t code, const void* in_v, uint32_t in_len, void* out,
                                           uint32_t out_len, uint32_t* returned,
                                           MiniportCompletion complete) {
    *returned = 0;
    if (stopped_.load()) return kErrorDeviceNotConnected;
    if (code != mp::kIoctlMiniportProcessServiceIrp) return kErrorInvalidFunction;
    const uint8_t* in = static_cast<const uint8_t*>(in_v);
    // The minimal length makes the fixed header fields readable before their contents are judged.
    if (!in || in_len < mp::kEnvelopeOverheadBytes) return kErrorInvalidParameter;

    // The completion mode belongs to the command, so from here on every answer, a refusal
    // too, takes the command's path.
    auto request = std::make_shared<Request>();
    // Read ahead of accept, so that even an envelope refused there has a code to choose the
    // completion mode by.
    request->inner = mp::load<uint32_t>(in + 4);
    uint32_t err = accept(in, in_len, out, out_len, *request);
    const bool pending = complete && (completes_pending(request->inner) ||
                                      request->fault.kind == faults::Kind::pending);
    if (pending) {
        // The request is shared because the closure outlives this call and may be copied. A
        // refusal from accept is carried along and delivered without executing anything, and a
        // failed command always completes with 0 bytes.
        auto finish = [this, request, err, out, out_len, complete] {
            uint32_t n = 0;
            const uint32_t e = err ? err : execute(*request, out, out_len, &n);
            complete(e, e ? 0 : n);
        };
        // If the workers don't take the job, the command falls through and is answered
        // synchronously below.
        if (workers_.run(finish)) return kErrorIoPending;
    }
    if (err) return err;
    return execute(*request, out, out_len, returned);
}

// Checks the envelope and the command's lengths and asks the command's fault point; the
// payload is copied, so a refused command leaves the caller's bytes untouched and a record
// can be answered in place.
uint32_t MiniportRuntime::accept(const uint8_t* in, uint32_t in_len, void* out, uint32_t out_len,
                                 Request& r) {
    const uint32_t total = mp::load<uint32_t>(in);
    const uint32_t n = mp::load<uint32_t>(in + 8);
    // The sum is made in 64 bits: a payload length of 0xFFFFFFFF would wrap in 32 bits to one less
    // than the overhead and could pass as a tiny envelope.
    if (total != in_len || uint64_t(n) + mp::kEnvelopeOverheadBytes != in_len)
        return kErrorInvalidParameter;
    // The word behind the payload must be zero. It can be read only now, after the check above has
    // tied n to the real input length.
    if (mp::load<uint32_t>(in + mp::kEnvelopeHeaderBytes + n) != 0) return kErrorInvalidParameter;

    // Functions 0x910, 0x912, 0x914, 0x91A, 0x91C and the pass-through codes are never sent
    // by the service; like every unknown code they are refused as invalid functions.
    r.spec = find_spec(r.inner);
    if (!r.spec) {
        trace::emit("miniport.unexpected", {{"inner", r.inner}, {"payload_len", n}});
        return kErrorInvalidFunction;
    }
    // The request holds the row as an untyped pointer because CommandSpec is local to this file.
    const CommandSpec* spec = static_cast<const CommandSpec*>(r.spec);
    if (spec->in_bytes != kAnyLength && n != spec->in_bytes) return kErrorInvalidParameter;
    // Only the minimum is checked here, and a null output is accepted only for commands that
    // declare no output. A handler that writes more than its row says has to look at the output
    // length itself.
    if (out_len < spec->out_bytes || (spec->out_bytes && !out)) return kErrorInsufficientBuffer;

    r.payload.assign(in + mp::kEnvelopeHeaderBytes, in + mp::kEnvelopeHeaderBytes + n);
    char point[32];
    // Gives names such as "miniport.0x42410". The longest, with eight hex digits, takes 20 bytes
    // including the terminator.
    std::snprintf(point, sizeof point, "miniport.0x%X", r.inner);
    // The fault is asked for once and kept in the request, so that the choice of pending and the
    // later execution see the same answer. Refused envelopes never reach this point and so don't
    // count for a rule.
    r.fault = SIM_FAULT_POINT(point, fault_attributes(r.inner, r.payload));
    return 0;
}

// Runs an accepted command under its fault. A fail fault answers its code without running the
// handler; no_write also skips the handler but reports success with 0 bytes and an untouched
// output; a patch fault changes the output after the handler has succeeded. Any other kind,
// pending included, runs the command normally.
uint32_t MiniportRuntime::execute(Request& r, void* out, uint32_t out_len, uint32_t* returned) {
    Command c{r.payload.data(), uint32_t(r.payload.size()), static_cast<uint8_t*>(out), out_len, 0};
    uint32_t err;
    if (r.fault.kind == faults::Kind::fail) {
        err = uint32_t(r.fault.code);
    } else if (r.fault.kind == faults::Kind::no_write) {
        err = 0;
    } else {
        err = dispatch(r.inner, r.spec, c);
        // The patch gets the whole output buffer, not only the bytes the handler reported.
        if (err == 0 && r.fault.kind == faults::Kind::patch && out) faults::apply_patch(r.fault, out, out_len);
    }
    // On failure the caller's count is left as it was, at 0, although the trace still records what
    // the handler had set.
    if (err == 0) *returned = c.returned;
    trace_envelope(r.inner, r.payload, c.returned, err);
    return err;
}

uint32_t MiniportRuntime::dispatch(uint32_t inner, const void* spec_v, Command& c) {
    const CommandSpec* spec = static_cast<const CommandSpec*>(spec_v);
    uint32_t err;
    switch (inner) {
    case mp::kGetCpuNr: err = get_cpu_nr(*this, c); break;
    case mp::kGetDriverVersion: err = get_driver_version(*this, c); break;
    case mp::kForceKmemSet: err = call_forcekmem(*this, c); break;
    case mp::kSetPdDgId: err = detail::set_pd_dg_id(*this, c); break;
    case mp::kGetTestInfo: err = detail::get_test_info(*this, c); break;
    case mp::kPciConfigRead: err = detail::pci_config(*this, c, false); break;
    case mp::kPciConfigWrite: err = detail::pci_config(*this, c, true); break;
    // Reached only by rows with a member handler: the seven rows with a null one all have a case
    // above.
    default: err = (this->*spec->handler)(c); break;
    }
    return err;
}

// The memory is built before the GPU link is attached and the instances are loaded. The event
// thread starts last; events raised before that wait in the queue until it runs.
MiniportRuntime::MiniportRuntime(MiniportSettings settings) : settings_(std::move(settings)) {
    vd_timeout_ms_ = settings_.vd_request_timeout_ms;
    build_memory();
    gpu_link_attach();
    load_instances();
    event_thread_ = std::thread([this] {
        std::unique_lock lock(event_mu_);
        for (;;) {
            event_cv_.wait(lock, [&] { return event_stop_ || !events_.empty(); });
            // Leaves only once the queue is empty, so events raised before the stop are still
            // delivered.
            if (events_.empty() && event_stop_) return;
            auto [code, text] = events_.front();
            events_.pop_front();
            // The sink is copied under the lock and called without it, so a sink may raise another
            // event or replace itself without a deadlock. An event that finds no sink is dropped.
            MiniportEventSink sink = event_sink_;
            lock.unlock();
            if (sink) sink(code, text);
            lock.lock();
        }
    });
}

MiniportRuntime::~MiniportRuntime() { shutdown(); }

void MiniportRuntime::shutdown() {
    // The first caller does the work; a later call, such as the destructor's after an explicit
    // shutdown, returns at once. The flag also turns away new commands before the workers are
    // stopped.
    if (stopped_.exchange(true)) return;
    // Pending commands finish against a whole run-time and complete their callers.
    workers_.stop();
    // VDs and groups go first (their disks vanish), then block and fake slots, then the
    // controllers, which are shut down cleanly. Everything is stopped here, not only
    // released: references held elsewhere must not keep threads running on this memory.
    std::vector<std::shared_ptr<VdDisk>> disks;
    std::vector<std::shared_ptr<GroupQueues>> queues;
    std::vector<std::shared_ptr<ControllerHost>> hosts;
    std::vector<std::shared_ptr<NvmeController>> ctrls;
    std::array<Slot, mp::kInstances> slots;
    VdDiskHooks hooks;
    {
        // Under the lock, objects are only marked and collected. Stopping them and calling the
        // hooks comes after it is released, so a hook may use facade methods that take mu_
        // themselves.
        std::lock_guard lock(mu_);
        hooks = vd_hooks_;
        for (auto& g : groups_) {
            for (auto& [id, vd] : g.vds) {
                vd->mark_destroyed();
                disks.push_back(vd);
            }
            g.vds.clear();
            if (g.queues) queues.push_back(g.queues);
            // Resets the group while the local vector keeps its queues alive until they are
            // stopped.
            g = Group{};
        }
        slots.swap(slots_);
        for (auto& [nqn, e] : controllers_) {
            if (e.host) hosts.push_back(e.host);
            if (e.ctrl) ctrls.push_back(e.ctrl);
        }
    }
    // Queues stop before the hooks announce the disks as destroyed, and both come before the
    // controllers go down.
    for (auto& q : queues) q->stop();
    for (auto& d : disks)
        if (hooks.destroyed) hooks.destroyed(d);
    queues.clear();
    for (auto& s : slots) s = Slot{};
    for (auto& h : hosts) h->shutdown();
    for (auto& c : ctrls) c->stop();
    {
        // Comes after the queues and controllers have stopped, since a mapping must not be taken
        // away from a thread that still uses it.
        std::lock_guard lock(mu_);
        // Mappings the host never gave back are reported and released.
        for (const auto& m : mappings_) {
            trace::emit("miniport.mapping_leak", {{"phys", m.phys}, {"len", m.len}});
            SimPhys::unmap_alias(reinterpret_cast<void*>(m.host), m.len);
        }
        mappings_.clear();
        controllers_.clear();
    }
    {
        std::lock_guard lock(event_mu_);
        // Set under the lock so that the event thread can't miss it between testing its condition
        // and going to sleep.
        event_stop_ = true;
    }
    event_cv_.notify_all();
    // Waits until the remaining events have been delivered. A sink must therefore not call
    // shutdown, or the event thread would try to join itself.
    if (event_thread_.joinable()) event_thread_.join();
    gpu_link_detach();
}

// Only queues the event; the sink runs later on the event thread, in the order the events were
// raised.
void MiniportRuntime::raise_event(int32_t code, const std::string& text) {
    {
        std::lock_guard lock(event_mu_);
        events_.emplace_back(code, text);
    }
    event_cv_.notify_all();
}

// The caller holds mu_ and may use the returned pointer only while holding it, as it points into
// the controller map. Null covers a number out of range, a slot that is not NVMe and a name
// without a controller.
MiniportRuntime::ControllerEntry* MiniportRuntime::entry_by_instance_locked(int instance) {
    if (instance < 0 || instance >= mp::kInstances) return nullptr;
    const Slot& s = slots_[instance];
    if (s.kind != SlotKind::kNvme) return nullptr;
    auto it = controllers_.find(s.nqn);
    return it == controllers_.end() ? nullptr : &it->second;
}

// --- facade

Miniport::Miniport(MiniportSettings settings)
    : rt_(std::make_shared<MiniportRuntime>(std::move(settings))) {}
Miniport::~Miniport() = default;

uint32_t Miniport::ioctl(uint32_t code, const void* in, uint32_t in_len, void* out,
                         uint32_t out_len, uint32_t* returned) {
    return rt_->ioctl(code, in, in_len, out, out_len, returned);
}

uint32_t Miniport::ioctl_overlapped(uint32_t code, const void* in, uint32_t in_len, void* out,
                                    uint32_t out_len, uint32_t* returned, MiniportCompletion complete) {
    return rt_->ioctl_overlapped(code, in, in_len, out, out_len, returned, std::move(complete));
}

SimPhys& Miniport::phys() { return *rt_->phys_; }
// An index out of range gives 0.
uint64_t Miniport::prealloc_phys(uint32_t index) const {
    return index < rt_->prealloc_.size() ? rt_->prealloc_[index] : 0;
}
const MiniportSettings& Miniport::settings() const { return rt_->settings_; }

int Miniport::attach_controller(const NvmeModelDesc& desc, uint32_t bar_index,
                                std::shared_ptr<OpalModel> opal) {
    return rt_->attach_controller(desc, bar_index, std::move(opal));
}
void Miniport::detach_controller(const std::string& nqn) { rt_->detach_controller(nqn); }

// Hands out a shared reference, so the controller stays alive for the caller even if it is
// detached once the lock is released.
std::shared_ptr<NvmeController> Miniport::controller(const std::string& nqn) const {
    std::lock_guard lock(rt_->mu_);
    auto it = rt_->controllers_.find(nqn);
    return it == rt_->controllers_.end() ? nullptr : it->second.ctrl;
}

std::shared_ptr<NvmeController> Miniport::controller_of_instance(int instance) const {
    std::lock_guard lock(rt_->mu_);
    auto* e = rt_->entry_by_instance_locked(instance);
    return e ? e->ctrl : nullptr;
}

// The lookup releases mu_ before the controller is touched or the event raised. An unknown name
// does nothing, here and in the two methods below.
void Miniport::remove_controller(const std::string& nqn) {
    if (auto c = controller(nqn)) {
        c->remove();
        rt_->raise_event(1, nqn);
    }
}

void Miniport::insert_controller(const std::string& nqn) {
    if (auto c = controller(nqn)) {
        // The controller must be back before it is reattached; the power cycle below keeps the
        // same order.
        c->insert();
        rt_->reattach_controller(nqn);
    }
}

void Miniport::power_cycle_controller(const std::string& nqn) {
    if (auto c = controller(nqn)) {
        c->power_cycle();
        rt_->reattach_controller(nqn);
    }
}

uint32_t Miniport::recover_controller(const std::string& nqn) { return rt_->recover_controller(nqn); }

void Miniport::raise_event(int32_t code, const std::string& text) { rt_->raise_event(code, text); }

void Miniport::shutdown() { rt_->shutdown(); }

void Miniport::set_vd_request_timeout_ms(uint32_t ms) { rt_->set_vd_timeout_ms(ms); }

void Miniport::add_pci_function(const MiniportPciFunction& f) {
    PciFunctionDesc d;
    d.location = pci_location(f.domain, f.bus, f.device, f.function);
    d.vendor = f.vendor;
    // The two records name things differently: device in the source is the position on the bus and
    // has gone into the location, while here it is the device identifier.
    d.device = f.device_id;
    d.slot_port = f.slot_port;
    d.attention_indicator = f.attention_indicator;
    d.power_indicator = f.power_indicator;
    d.npem = f.npem;
    rt_->pci_.add_function(d);
}

void Miniport::poke_pci(uint64_t location, uint32_t offset, uint32_t width, uint32_t value,
                        uint32_t mask) {
    rt_->pci_.poke(location, offset, width, value, mask);
}

void Miniport::set_event_sink(MiniportEventSink sink) {
    // The sink is guarded by the event lock, not by mu_. A delivery already under way works on its
    // own copy, so the old sink may still be running when this returns.
    std::lock_guard lock(rt_->event_mu_);
    rt_->event_sink_ = std::move(sink);
}

void Miniport::set_block_media_resolver(BlockMediaResolver resolver) {
    std::lock_guard lock(rt_->mu_);
    rt_->block_resolver_ = std::move(resolver);
}

void Miniport::set_vd_disk_hooks(VdDiskHooks hooks) {
    std::lock_guard lock(rt_->mu_);
    rt_->vd_hooks_ = std::move(hooks);
}

std::shared_ptr<VdDisk> Miniport::vd_disk(uint32_t kernel_index) const {
    // The group is in the upper 16 bits and the VD in the lower: 0x00020005 means group 2, VD 5.
    // The upper half can exceed the group table, hence the range check before indexing.
    const uint32_t dg = kernel_index >> 16, vd = kernel_index & 0xFFFF;
    std::lock_guard lock(rt_->mu_);
    if (dg >= mp::kGroups) return nullptr;
    auto it = rt_->groups_[dg].vds.find(vd);
    return it == rt_->groups_[dg].vds.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<VdDisk>> Miniport::vd_disks() const {
    std::vector<std::shared_ptr<VdDisk>> out;
    std::lock_guard lock(rt_->mu_);
    for (const auto& g : rt_->groups_)
        for (const auto& [id, vd] : g.vds) out.push_back(vd);
    return out;
}

// Sums the queue statistics over the groups that have queues; resting_pollers counts groups whose
// poller is resting. The remaining values belong to the whole run-time and are read under the same
// lock.
MiniportCounters Miniport::counters() const {
    MiniportCounters c;
    std::lock_guard lock(rt_->mu_);
    for (const auto& g : rt_->groups_) {
        if (!g.queues) continue;
        c.total_gpu += g.queues->total_posted();
        c.inflight_gpu += g.queues->in_flight();
        c.held_gpu += g.queues->held();
        c.lost_gpu += g.queues->lost();
        c.gpu_protocol_errors += g.queues->protocol_errors();
        c.resting_pollers += g.queues->poller_resting() ? 1 : 0;
        const GroupQueues::AnswerStats a = g.queues->answer_stats();
        c.gpu_answers_inline += a.inline_;
        c.gpu_answers_by_poller += a.by_poller;
        c.answer_waits_timed_out += a.waits_timed_out;
        c.answer_wake_ups_missed += a.missed;
    }
    c.total_cpu = rt_->total_cpu_;
    c.inflight_cpu = rt_->inflight_cpu_;
    c.unmap_mismatches = rt_->unmap_mismatches_;
    c.live_mappings = uint32_t(rt_->mappings_.size());
    c.staging_free_pages = rt_->staging_->free_pages();
    return c;
}

int32_t Miniport::pd_dg_id(const std::string& identifier) const {
    std::lock_guard lock(rt_->mu_);
    auto it = rt_->pd_dg_ids_.find(identifier);
    // An identifier that was never set gives -1, which looks the same as a stored -1.
    return it == rt_->pd_dg_ids_.end() ? -1 : it->second;
}

std::vector<std::string> Miniport::forcekmem_nqns() const {
    std::lock_guard lock(rt_->mu_);
    return rt_->forcekmem_;
}

}  // namespace lumra::sim
