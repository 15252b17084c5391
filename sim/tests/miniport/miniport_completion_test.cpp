// Completion modes of the miniport's commands through the Win32 calls the service makes: an
// overlapped DeviceIoControl that completes at once, or one that returns ERROR_IO_PENDING and
// is finished by GetOverlappedResult, with the same answers either way.
#include <windows.h>

#include <chrono>

#include "lumrasim/clock.h"
#include "lumrasim/faults.h"
#include "lumrasim/nvme_controller.h"
#include "lumrasim/state.h"
#include "fresh_machine.h"
#include "miniport_fixture.h"
#include "miniport_records.h"

namespace lumra::sim::testing {
namespace {

const char16_t kAdapterPath[] = u"\\\\?\\root#scsiadapter#0000#{2accfe60-c130-11d2-b082-00a0c91efb8b}";
const std::string kNqn0 = "nqn.2024-01.org.example.lumrasim:nvme0";

struct Outcome {
    bool pending = false;  // DeviceIoControl said ERROR_IO_PENDING
    BOOL ok = FALSE;
    DWORD error = 0;
    DWORD bytes = 0;
    Bytes out;
};

// The comparison leaves out `pending`, so one command run in both modes can compare equal; the
// tests check that flag on its own. It covers the whole output buffer, so bytes past the returned
// length must agree too.
bool operator==(const Outcome& a, const Outcome& b) {
    return a.ok == b.ok && a.error == b.error && a.bytes == b.bytes && a.out == b.out;
}

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << "{pending " << o.pending << ", ok " << o.ok << ", error " << o.error << ", bytes "
              << o.bytes << "}";
}

class MiniportCompletionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal assertion in a called function ends only that function, so the test must be
        // asked for one before the setup goes on.
        enter_fresh_machine("lumra-mp-completion-", root_);
        if (HasFatalFailure()) return;
        auto n = find_devnode_by_model("nvme0");
        ASSERT_TRUE(n);
        ASSERT_EQ(set_binding(n->instance_id, product_nvme_driver()), 0u);
    }
    void TearDown() override {
        // Clock and rules go back to normal while the handle is still open, so a test that ended
        // early with a stopped clock does not carry it into the close. The machine is left last,
        // after its handle is gone.
        clock::reset();
        faults::clear();
        close();
        leave_fresh_machine(root_);
    }

    // Changes the miniport's part of the machine description; a new owner reads it.
    void describe_miniport(const nlohmann::json& patch) {
        nlohmann::json m = read_json("machine.json");
        // A merge patch replaces just the keys it names, and a null value removes its key. The
        // cached description is dropped after the write, or the next reader could still get the
        // old text.
        m["miniport"].merge_patch(patch);
        write_json("machine.json", m);
        reset_machine_cache();
    }
    void open() {
        // Without FILE_FLAG_OVERLAPPED the calls on this handle would be synchronous and could not
        // be seen pending. The assertion returns from here alone, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE.
        adapter_ = CreateFileW(reinterpret_cast<LPCWSTR>(kAdapterPath), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(adapter_, INVALID_HANDLE_VALUE);
    }
    void close() {
        if (adapter_ != INVALID_HANDLE_VALUE) CloseHandle(adapter_);
        // Resetting the handle makes a second close harmless, as when TearDown follows a test that
        // closed it.
        adapter_ = INVALID_HANDLE_VALUE;
    }

    // Sends as the service does (auto-reset event, waiting GetOverlappedResult when pending).
    Outcome send(const Bytes& in, uint32_t out_len) {
        Outcome o;
        // The fill shows which bytes the command wrote: zeros it stored differ from bytes it left
        // alone. The odd start value of `n` does the same for the returned length.
        o.out.assign(out_len, 0xCC);
        HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        OVERLAPPED ov{};
        ov.hEvent = event;
        DWORD n = 0xDEAD;
        o.ok = DeviceIoControl(adapter_, 0x4D038, const_cast<uint8_t*>(in.data()), DWORD(in.size()),
                               out_len ? o.out.data() : nullptr, out_len, &n, &ov);
        o.error = o.ok ? 0 : GetLastError();
        if (!o.ok && o.error == ERROR_IO_PENDING) {
            o.pending = true;
            EXPECT_EQ(n, 0u);
            // The wait uses up the auto-reset signal. GetOverlappedResult then returns because the
            // OVERLAPPED is already complete, not because the event is still set.
            EXPECT_EQ(WaitForSingleObject(event, 30000), WAIT_OBJECT_0);
            o.ok = GetOverlappedResult(adapter_, &ov, &n, TRUE);
            o.error = o.ok ? 0 : GetLastError();
            EXPECT_EQ(ov.Internal, o.error);
            EXPECT_EQ(ov.InternalHigh, n);
        }
        o.bytes = n;
        CloseHandle(event);
        return o;
    }

    std::string root_;
    HANDLE adapter_ = INVALID_HANDLE_VALUE;
};

TEST_F(MiniportCompletionTest, PendingCommandsGiveTheAnswersOfImmediateOnes) {
    struct Case {
        const char* what;
        Bytes in;
        uint32_t out_len;
        DWORD error;
        // Null means that the case needs no rule.
        nlohmann::json fault;  // a rule added just before the call
    };
    // The envelope of an empty payload is 16 bytes long; its first word now claims 20, while 16
    // are passed to the call.
    Bytes bad_total = envelope(fn(0x913), {});
    put<uint32_t>(bad_total, 0, 20);
    const std::vector<Case> cases = {
        {"driver version", envelope(fn(0x918), {}), 64, 0, nullptr},
        {"query of the bound controller", envelope(fn(0x904), query_record(kNqn0)), 384, 0, nullptr},
        {"query of an unknown NQN", envelope(fn(0x904), query_record(kNqn0 + " ")), 384, 2, nullptr},
        {"output too small", envelope(fn(0x913), {}), 2, 122, nullptr},
        {"unused function", envelope(fn(0x910), {}), 0, 1, nullptr},
        {"wrong payload length", envelope(fn(0x906), Bytes(4, 0)), 0, 87, nullptr},
        {"wrong total", bad_total, 4, 87, nullptr},
        {"failure by rule", envelope(fn(0x913), {}), 4, 1117,
         {{"point", "miniport.0x4244C"}, {"action", {{"fail", 1117}}}}},
        {"patched answer", envelope(fn(0x913), {}), 4, 0,
         {{"point", "miniport.0x4244C"}, {"action", {{"patch", {{{"offset", 0}, {"u32", 200}}}}}}}},
    };
    auto run_all = [&] {
        std::vector<Outcome> out;
        for (const auto& c : cases) {
            // Each rule has to be spent by its own call. "patched answer" uses the same point as
            // "failure by rule" and expects success, so a failure rule that lasted would break it,
            // and the second run adds both rules again.
            if (!c.fault.is_null()) {
                EXPECT_GT(faults::add(c.fault), 0) << c.what;
            }
            out.push_back(send(c.in, c.out_len));
            EXPECT_EQ(out.back().error, c.error) << c.what;
        }
        return out;
    };

    ASSERT_NO_FATAL_FAILURE(open());
    const std::vector<Outcome> immediate = run_all();
    // The handle is closed before the description changes, so that the next open can start an
    // owner in the new mode.
    close();
    describe_miniport({{"completion", "pending"}});
    ASSERT_NO_FATAL_FAILURE(open());
    const std::vector<Outcome> pending = run_all();
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_FALSE(immediate[i].pending) << cases[i].what;
        EXPECT_TRUE(pending[i].pending) << cases[i].what;
        EXPECT_EQ(pending[i], immediate[i]) << cases[i].what;
    }
    // Index 8 is "patched answer" and index 1 the query of the bound controller; a case inserted
    // before them shifts both numbers.
    EXPECT_EQ(get<uint32_t>(pending[8].out, 0), 200u);
    EXPECT_EQ(get<int32_t>(pending[1].out, 24), get<int32_t>(immediate[1].out, 24));
}

TEST_F(MiniportCompletionTest, APendingCommandCompletesWhenItsWorkIsDone) {
    using std::chrono::milliseconds;
    // Only internal I/O completes later; the rest of the catalogue stays immediate.
    describe_miniport({{"completion_by_code", {{"0x4246C", "pending"}}}});
    ASSERT_NO_FATAL_FAILURE(open());
    const Outcome q = send(envelope(fn(0x904), query_record(kNqn0)), 384);
    ASSERT_EQ(q.error, 0u);
    EXPECT_FALSE(q.pending);
    const uint32_t instance = get<uint32_t>(q.out, 24);

    // The clock stops before the flush is sent, so its delay of 1000 ms can end only through the
    // advance below. The rule has a count of 1 and is meant for this one command.
    clock::set_manual(true);
    NvmeCommandRule slow;
    slow.opcode = 0x00;  // the flush
    slow.action = NvmeCommandRule::Action::kDelay;
    slow.delay_ms = 1000;
    slow.count = 1;
    owned_miniport()->controller(kNqn0)->add_rule(slow);
    Bytes flush(40, 0);
    put<uint32_t>(flush, 4, instance);
    put<uint32_t>(flush, 8, 2);
    put<uint64_t>(flush, 32, 4096);
    // fn(0x91B) is 0x40000 | 0x246C = 0x4246C, the code described as pending above.
    const Bytes in = envelope(fn(0x91B), flush);
    // Starting an overlapped call must clear its event. With an event that began unsignalled, a
    // missing reset would go unnoticed; here the zero-length wait below would succeed at once.
    HANDLE event = CreateEventW(nullptr, FALSE, TRUE, nullptr);  // signalled from before
    OVERLAPPED ov{};
    ov.hEvent = event;
    DWORD n = 0;
    ASSERT_FALSE(DeviceIoControl(adapter_, 0x4D038, const_cast<uint8_t*>(in.data()), DWORD(in.size()),
                                 nullptr, 0, &n, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    // The flush waits on the controller: nothing is signalled, other commands still answer.
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_FALSE(GetOverlappedResult(adapter_, &ov, &n, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
    // This call has its own event and OVERLAPPED, so its completion cannot be mistaken for that of
    // the flush on the same handle.
    const Outcome cpus = send(envelope(fn(0x913), {}), 4);
    EXPECT_FALSE(cpus.pending);
    EXPECT_EQ(get<int32_t>(cpus.out, 0), 4);

    // The advance equals the rule's delay exactly. The wait after it runs in real time, as the
    // completion may come from another thread.
    clock::advance(milliseconds(1000));
    EXPECT_EQ(WaitForSingleObject(event, 30000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetOverlappedResult(adapter_, &ov, &n, TRUE));
    EXPECT_EQ(n, 0u);
    CloseHandle(event);

    // A rule makes one command of an immediate code pending.
    ASSERT_GT(faults::add({{"point", "miniport.0x42460"}, {"action", "pending"}}), 0);
    // The rule's point 0x42460 is fn(0x918). It covers one command: this call is pending, and the
    // same call at the end is immediate again.
    const Outcome version = send(envelope(fn(0x918), {}), 64);
    EXPECT_TRUE(version.pending);
    EXPECT_EQ(version.bytes, 64u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(version.out.data())), "1.0.0.0-sim");
    EXPECT_FALSE(send(envelope(fn(0x918), {}), 64).pending);
}

}  // namespace
}  // namespace lumra::sim::testing
