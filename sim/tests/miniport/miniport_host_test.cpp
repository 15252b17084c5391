// The miniport on a simulated host: ownership through the adapter path, controllers bound to
// the product driver, custom events, and a VD disk that appears in the device tree.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "lumrasim/clock.h"
#include "lumrasim/control.h"
#include "lumrasim/device_object.h"
#include "lumrasim/devtree.h"
#include "lumrasim/machine.h"
#include "lumrasim/state.h"
#include "lumrasim/miniport_device.h"
#include "lumrasim/runtime.h"
#include "lumrasim/vd_disk.h"
#include "fresh_machine.h"
#include "miniport_fixture.h"
#include "miniport_records.h"

// Runs the miniport inside the test process against a machine directory made anew for each test.
// Opening the adapter path makes this process the owner; requests then go through the adapter's
// handle, or as hooks over the control socket, sent by the test itself or by simctl as a child
// process. Device events come back through a listener that files them in vectors under a mutex, so
// tests wait for a count of custom events before they read by index. Binding a drive, opening the
// adapter, creating the group and then the VD is the order that the VD tests depend on.
extern char** environ;

namespace lumra::sim::testing {
namespace {

// The status stays -1 when the process could not be started or did not exit normally, so it cannot
// be mistaken for an exit code, which is never negative here.
struct SimctlRun {
    int status = -1;
    std::string out;
};

// simctl as a separate process of the machine, its standard output collected.
SimctlRun simctl(const std::string& dir, std::vector<std::string> args) {
    // The program's own path becomes argv[0]. The insertion must come before the pointers are
    // taken below, because argv points into these strings and args may not change until the spawn
    // is done.
    args.insert(args.begin(), SIMCTL_PATH);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out_file = dir + "/simctl.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Truncating on each run keeps an earlier, longer answer from leaving its tail behind a
    // shorter one. Descriptor 1 alone is redirected, so error output still goes to the test's own
    // stream.
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    SimctlRun run;
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, SIMCTL_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return run;
    int status = 0;
    // The output file is read after the child has ended, so the text is complete. It also means
    // that consecutive calls run strictly one after the other, which the event order in the tests
    // relies on.
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream f(out_file);
    std::stringstream text;
    text << f.rdbuf();
    run.out = text.str();
    return run;
}

const std::u16string kAdapterPath =
    u"\\\\?\\root#scsiadapter#0000#{2accfe60-c130-11d2-b082-00a0c91efb8b}";

class MiniportHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        enter_fresh_machine("lumra-mp-host-", root_);
        // A fatal assertion in a helper returns from that helper alone, so SetUp has to check for
        // it and stop by itself.
        if (HasFatalFailure()) return;
        // The callback captures this fixture, so TearDown must unregister it before the members it
        // writes to are destroyed.
        listener_ = add_device_event_listener([this](const DeviceEvent& e) {
            std::lock_guard lock(mu_);
            if (e.kind == DeviceEventKind::custom) custom_.emplace_back(e.code, e.text);
            if (e.kind == DeviceEventKind::interface_arrival) arrivals_.push_back(e.path);
            if (e.kind == DeviceEventKind::interface_removal) removals_.push_back(e.path);
        });
    }
    void TearDown() override {
        // A test may have closed the adapter already; the pointer is then null and the close is
        // skipped. Closing first lets the events it causes be flushed while the listener is still
        // registered.
        if (adapter_) close_adapter();
        flush_device_events();
        remove_device_event_listener(listener_);
        leave_fresh_machine(root_);
    }

    uint32_t open_adapter() {
        DeviceOpenRequest r;
        r.path = kAdapterPath;
        return open_device(r, adapter_);
    }
    // Gives up ownership; the adapter must be open. Resetting the pointer is what tells TearDown
    // that nothing is left to close.
    void close_adapter() {
        adapter_->close();
        adapter_.reset();
    }
    // Needs an open adapter, since the handle is dereferenced unchecked. Requests that return data
    // must pass the size they expect, because the default asks for none.
    Reply call(uint32_t inner, const Bytes& payload, uint32_t out_len = 0) {
        return send(*adapter_, inner, payload, out_len);
    }
    // Custom events leave the miniport on its own thread; wait until they were delivered.
    bool wait_custom(size_t n) {
        return eventually([&] {
            // The flush comes before the lock: the listener takes the same mutex, so a flush that
            // waits for delivery could not finish while this thread held it.
            flush_device_events();
            std::lock_guard lock(mu_);
            return custom_.size() >= n;
        });
    }
    // Works before or after the adapter is opened. It asserts inside a void helper, so a failure
    // ends the helper but not its caller.
    void bind(const std::string& model) {
        auto n = find_devnode_by_model(model);
        ASSERT_TRUE(n);
        ASSERT_EQ(set_binding(n->instance_id, product_nvme_driver()), 0u);
    }
    // Binds nvme0, opens the adapter and creates group 0 over it; returns the description of
    // VD 0.0 (2048 blocks at block 0, 128 KiB transfers, mdts 5) for the caller to complete.
    void group_over_nvme0(Bytes& vd) {
        // Callers wrap this helper in ASSERT_NO_FATAL_FAILURE, without which a failed step here
        // would let the test go on with an unfinished description.
        bind("nvme0");
        ASSERT_EQ(open_adapter(), 0u);
        const Bytes q = query_record("nqn.2024-01.org.example.lumrasim:nvme0");
        const int32_t instance = get<int32_t>(call(fn(0x904), q, 384).out, 24);
        // The group's one member is coded with the instance in the upper 16 bits and 1 in the
        // lower: instance 3 gives 0x00030001. The instance is read from the query's answer because
        // it is assigned at run time.
        const Bytes dg = dg_record(0, 10000, {uint32_t(instance) << 16 | 1});
        ASSERT_EQ(call(fn(0x90C), dg).error, 0u);
        vd.assign(392, 0);
        put<uint64_t>(vd, 0x008, 2048);
        put<uint32_t>(vd, 0x01C, 128);
        // The terminator is left out of the copy; the zero fill above already ends the string.
        std::memcpy(&vd[0x044], kVd00Nqn, sizeof kVd00Nqn - 1);
        vd[0x17F] = 5;
    }
    static constexpr char kVd00Nqn[] = "nqn.2024-01.com.lumra:vd-0-0";

    std::string root_;
    std::shared_ptr<DeviceObject> adapter_;
    int listener_ = -1;
    // Guards the three vectors below, which the listener fills while the test thread reads them.
    std::mutex mu_;
    // Code and text in order of delivery. The tests see code 0 with the NQN when a controller is
    // attached or inserted and code 1 when it is removed; other codes come from the event hook.
    std::vector<std::pair<int32_t, std::string>> custom_;
    std::vector<std::string> arrivals_, removals_;
};

TEST_F(MiniportHostTest, BoundControllerAnswersTheQueryAndRaisesItsEvent) {
    bind("nvme0");
    ASSERT_EQ(open_adapter(), 0u);
    const std::string nqn = "nqn.2024-01.org.example.lumrasim:nvme0";
    const Bytes q = query_record(nqn);
    Reply r = call(fn(0x904), q, 384);
    ASSERT_EQ(r.error, 0u);
    const int32_t instance = get<int32_t>(r.out, 24);
    EXPECT_GE(instance, 0);
    // 335544320 bytes are 655360 units of 512 bytes; less 131072 units, 524288 remain, which is
    // 256 MiB.
    EXPECT_EQ(get<uint64_t>(r.out, 16), 335544320ull / 512 - 131072);
    EXPECT_EQ(get<int32_t>(r.out, 28), 30);
    EXPECT_EQ(get<uint16_t>(r.out, 38), 64);
    // The drive was bound before the adapter was opened, so this event comes from the start of the
    // miniport and not from the binding.
    ASSERT_TRUE(wait_custom(1));
    {
        std::lock_guard lock(mu_);
        EXPECT_EQ(custom_[0], std::make_pair(0, nqn));
    }
    // A controller on the system driver is not the miniport's.
    const std::string other = "nqn.2024-01.org.example.lumrasim:nvme1";
    const Bytes q1 = query_record(other);
    EXPECT_EQ(call(fn(0x904), q1, 384).error, 2u);
    // Binding it while the miniport runs attaches it.
    bind("nvme1");
    EXPECT_EQ(call(fn(0x904), q1, 384).error, 0u);

    // The same NQN keeps its instance across owners.
    close_adapter();
    // The second open starts a new owner, so an equal instance below shows that the number
    // outlives the one that first assigned it.
    ASSERT_EQ(open_adapter(), 0u);
    r = call(fn(0x904), q, 384);
    ASSERT_EQ(r.error, 0u);
    EXPECT_EQ(get<int32_t>(r.out, 24), instance);
}

TEST_F(MiniportHostTest, VdDiskAppearsWithItsIdentityAndVanishesWithTheOwner) {
    Bytes vd;
    ASSERT_NO_FATAL_FAILURE(group_over_nvme0(vd));
    const std::string vd_nqn = kVd00Nqn;
    // The text at 0x123 is what the device tree reports as the model, despite its wording. The
    // three copies carry no terminators and depend on the zeroed record.
    std::memcpy(&vd[0x123], "SER0001", 7);
    std::memcpy(&vd[0x14B], "LUMRAVD000000001", 16);
    std::memcpy(&vd[0x15F], "1.0", 3);
    ASSERT_EQ(call(fn(0x90E), vd, 392).error, 0u);

    auto node = find_devnode_by_model("vd0.0");
    ASSERT_TRUE(node);
    EXPECT_EQ(node->kind, DevnodeKind::vd_disk);
    EXPECT_EQ(node->property(kPropFriendlyName), "LUMRA VIRTUAL DRIVE SCSI Disk Device");
    EXPECT_EQ(node->data.value("wwid", ""), vd_nqn);
    EXPECT_EQ(node->data.value("model", ""), "SER0001");
    const DeviceInterface* disk_if = node->interface_of(kGuidDevinterfaceDisk);
    ASSERT_NE(disk_if, nullptr);
    EXPECT_NE(disk_if->path.find("prod_virtual_drive#1&2afd7d61&0&00000#"), std::string::npos);
    // nvme0 bound frees disk 1, which the VD disk takes.
    EXPECT_EQ(node->disk_number, 1);
    flush_device_events();
    {
        std::lock_guard lock(mu_);
        EXPECT_NE(std::find(arrivals_.begin(), arrivals_.end(), disk_if->path), arrivals_.end());
    }

    // The local route: the disk's handle reports its length and number.
    DeviceOpenRequest r;
    r.path = u"\\\\.\\PHYSICALDRIVE1";
    std::shared_ptr<DeviceObject> disk;
    ASSERT_EQ(open_device(r, disk), 0u);
    // The description gave 2048 blocks, and at 4096 bytes each the handle must report 8388608
    // bytes.
    EXPECT_EQ(disk->size_bytes(), 2048u * 4096);
    uint8_t num[12];
    uint32_t n = 0;
    ASSERT_EQ(disk->ioctl(0x2D1080, nullptr, 0, num, 12, &n), 0u);
    // The answer is 12 bytes long, with the disk number in the second 32-bit word.
    EXPECT_EQ(get<uint32_t>(Bytes(num, num + 12), 4), 1u);
    // Drops the test's own handle first, so the disk's disappearance is checked with no handle of
    // the test left on it.
    disk.reset();

    // Nothing deletes the VD explicitly; closing the owner's handle has to take its devnode away
    // and announce the removal.
    close_adapter();
    EXPECT_FALSE(find_devnode_by_model("vd0.0"));
    flush_device_events();
    std::lock_guard lock(mu_);
    EXPECT_NE(std::find(removals_.begin(), removals_.end(), disk_if->path), removals_.end());
}

TEST_F(MiniportHostTest, HooksOnTheControlSocketReachTheOwnersControllers) {
    bind("nvme1");
    ASSERT_EQ(open_adapter(), 0u);
    ASSERT_TRUE(wait_custom(1));
    const std::string nqn = "nqn.2024-01.org.example.lumrasim:nvme1";
    // Sends to this process's own id, because the test is itself the owner. The type is set last,
    // so a body cannot replace it, and a reply without "ok" counts as a failure in the checks
    // below.
    auto hook = [&](nlohmann::json body) {
        control::Message m;
        m.body = std::move(body);
        m.body["type"] = "hook";
        return control::request(::getpid(), m, 5000).body;
    };
    EXPECT_TRUE(hook({{"hook", "ctrl.remove"}, {"ctrl", "nvme1"}}).value("ok", false));
    // Each wait raises the count by one before the next hook is sent, which ties the indexes
    // checked below to the hooks: 1 for the removal, 2 for the insertion, 3 for the free event.
    ASSERT_TRUE(wait_custom(2));
    EXPECT_TRUE(hook({{"hook", "ctrl.insert"}, {"ctrl", "nvme1"}}).value("ok", false));
    ASSERT_TRUE(wait_custom(3));
    EXPECT_TRUE(hook({{"hook", "event"}, {"code", 2}, {"text", "x"}}).value("ok", false));
    ASSERT_TRUE(wait_custom(4));
    {
        std::lock_guard lock(mu_);
        EXPECT_EQ(custom_[1], std::make_pair(1, nqn));
        EXPECT_EQ(custom_[2], std::make_pair(0, nqn));
        EXPECT_EQ(custom_[3], std::make_pair(2, std::string("x")));
    }
    EXPECT_TRUE(hook({{"hook", "ipc.poke"}, {"value", 1}}).value("ok", false));
    EXPECT_EQ(hook({{"hook", "ipc.peek"}}).value("value", 0), 1);
    // An unknown controller is answered with an error in the reply, so the request itself still
    // completes.
    EXPECT_TRUE(hook({{"hook", "ctrl.remove"}, {"ctrl", "nvme9"}}).contains("error"));
}

TEST_F(MiniportHostTest, SimctlReachesEveryHookOfTheOwner) {
    // No owner yet: nothing to reach.
    EXPECT_EQ(simctl(root_, {"miniport", "ipc.peek"}).status, 1);
    bind("nvme1");
    ASSERT_EQ(open_adapter(), 0u);
    ASSERT_TRUE(wait_custom(1));
    const std::string nqn = "nqn.2024-01.org.example.lumrasim:nvme1";
    std::shared_ptr<Miniport> mp = owned_miniport();
    ASSERT_TRUE(mp);

    // The rows share one owner and run in order: the controller removed by the first is put back
    // by the second before later rows use it. Status 0 means done, 1 a refusal by the owner, and 2
    // an argument that is malformed or tries to set the hook's name. Values keep their JSON type,
    // so ctrl=5 arrives as a number and is refused where ctrl=nvme1 is accepted as text.
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"miniport", "ctrl.remove", "ctrl=nvme1"}, 0},
        {{"miniport", "ctrl.insert", "nqn=" + nqn}, 0},
        {{"miniport", "ctrl.fatal", "ctrl=nvme1"}, 0},
        {{"miniport", "ctrl.recover", "ctrl=nvme1"}, 0},
        {{"miniport", "ctrl.power_cycle", "ctrl=nvme1"}, 0},
        {{"miniport", "smart", "ctrl=nvme1", "offset=1", "value=77"}, 0},
        {{"miniport", "vd.timeout", "ms=250"}, 0},
        {{"miniport", "event", "code=3", "text=from simctl"}, 0},
        {{"miniport", "ipc.poke", "value=7"}, 0},
        {{"miniport", "ctrl.remove", "ctrl=nvme9"}, 1},
        {{"miniport", "no.such.hook"}, 1},
        // Arguments of the wrong type are refused by the owner, which lives on.
        {{"miniport", "smart", "ctrl=nvme1", "offset=\"x\""}, 1},
        {{"miniport", "ctrl.fatal", "ctrl=5"}, 1},
        {{"miniport", "ipc.poke", "value"}, 2},
        {{"miniport", "ipc.poke", "hook=event"}, 2},
    };
    for (const auto& c : cases) {
        const SimctlRun run = simctl(root_, c.args);
        // The message guards the third argument because the row with the unknown hook has just
        // two.
        EXPECT_EQ(run.status, c.status) << c.args[1] << " " << (c.args.size() > 2 ? c.args[2] : "") << ": " << run.out;
    }

    ASSERT_TRUE(wait_custom(4));
    {
        std::lock_guard lock(mu_);
        EXPECT_EQ(custom_[1], std::make_pair(1, nqn));
        EXPECT_EQ(custom_[2], std::make_pair(0, nqn));
        EXPECT_EQ(custom_.back(), std::make_pair(3, std::string("from simctl")));
    }
    // The poke landed in the owner's IPC page: the in-process hook and simctl both read it.
    EXPECT_EQ(miniport_hook({{"hook", "ipc.peek"}}).value("value", 0), 7);
    const SimctlRun peek = simctl(root_, {"miniport", "ipc.peek"});
    ASSERT_EQ(peek.status, 0);
    // Parsing with exceptions turned off yields a discarded value for bad text, so the next
    // assertion fails with the output shown instead of the test ending in a throw.
    const auto answer = nlohmann::json::parse(peek.out, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << peek.out;
    EXPECT_EQ(answer.value("value", 0), 7);
}

// A drive pulled from its bay: on the product driver the owner's controller stops and raises
// "removed", on the system driver its disk goes with a removal; either way its devnode is
// absent until the drive is put back. A bound drive that was out when the owner started is
// taken when it comes back.
TEST_F(MiniportHostTest, SimctlPullsAndInsertsDrivesAsHotPlug) {
    bind("nvme1");
    bind("nvme2");
    // Out of its bay with nobody serving the product driver: the device tree alone changes.
    ASSERT_EQ(simctl(root_, {"drive", "pull", "nvme2n1"}).status, 0);
    ASSERT_EQ(open_adapter(), 0u);
    // One event and not two: nvme2 is bound as well, but it is out of its bay when the owner
    // starts, so it has no controller yet.
    ASSERT_TRUE(wait_custom(1));
    const std::string nqn1 = "nqn.2024-01.org.example.lumrasim:nvme1";
    const std::string nqn2 = "nqn.2024-01.org.example.lumrasim:nvme2";
    std::shared_ptr<Miniport> mp = owned_miniport();
    ASSERT_TRUE(mp);
    EXPECT_FALSE(mp->controller(nqn2));

    ASSERT_EQ(simctl(root_, {"drive", "pull", nqn1}).status, 0);
    ASSERT_TRUE(wait_custom(2));
    // A pulled drive keeps its devnode and its controller object. Both are still found by name and
    // differ just in their flags, which is why the test reads those and not a failed lookup.
    EXPECT_FALSE(find_devnode_by_model("nvme1")->present);
    EXPECT_TRUE(mp->controller(nqn1)->removed());
    EXPECT_EQ(simctl(root_, {"drive", "pull", "nvme1"}).status, 1);  // already out
    ASSERT_EQ(simctl(root_, {"drive", "insert", "nvme1"}).status, 0);
    ASSERT_EQ(simctl(root_, {"drive", "insert", "nvme2"}).status, 0);
    // Two events so far plus one for each insertion. The inserts ran one after the other, so
    // nvme1's event precedes nvme2's.
    ASSERT_TRUE(wait_custom(4));
    EXPECT_TRUE(find_devnode_by_model("nvme1")->present);
    EXPECT_FALSE(mp->controller(nqn1)->removed());
    ASSERT_TRUE(mp->controller(nqn2));
    {
        std::lock_guard lock(mu_);
        EXPECT_EQ(custom_[1], std::make_pair(1, nqn1));
        EXPECT_EQ(custom_[2], std::make_pair(0, nqn1));
        EXPECT_EQ(custom_[3], std::make_pair(0, nqn2));
    }

    // On the system driver the disk leaves and comes back with notifications.
    const std::string disk = find_devnode_by_model("nvme3n1")->interface_of(kGuidDevinterfaceDisk)->path;
    ASSERT_EQ(simctl(root_, {"drive", "pull", "nvme3"}).status, 0);
    // The change is made by another process, so its notice may come after simctl has exited; hence
    // the polling, again with the flush outside the lock.
    EXPECT_TRUE(eventually([&] {
        flush_device_events();
        std::lock_guard lock(mu_);
        return std::find(removals_.begin(), removals_.end(), disk) != removals_.end();
    }));
    EXPECT_FALSE(find_devnode_by_model("nvme3n1")->present);
    ASSERT_EQ(simctl(root_, {"drive", "insert", "nvme3"}).status, 0);
    EXPECT_TRUE(eventually([&] {
        flush_device_events();
        std::lock_guard lock(mu_);
        return std::find(arrivals_.begin(), arrivals_.end(), disk) != arrivals_.end();
    }));
    EXPECT_EQ(simctl(root_, {"drive", "insert", "nvme3"}).status, 1);  // already in
    EXPECT_EQ(simctl(root_, {"drive", "pull", "nvme9"}).status, 1);
}

TEST_F(MiniportHostTest, VdRequestTimeOutComesFromTheDescriptionOrAHook) {
    using std::chrono::milliseconds;
    nlohmann::json m = read_json("machine.json");
    m["miniport"]["vd_request_timeout_ms"] = 300;
    write_json("machine.json", m);
    // The limit must be in the file, and the cached copy dropped, before the adapter is opened
    // below, or the miniport would start with the earlier settings.
    reset_machine_cache();
    Bytes vd;
    ASSERT_NO_FATAL_FAILURE(group_over_nvme0(vd));
    ASSERT_EQ(call(fn(0x90E), vd, 392).error, 0u);
    ASSERT_EQ(call(fn(0x911), Bytes(8, 0)).error, 0u);
    std::shared_ptr<Miniport> mp = owned_miniport();
    std::shared_ptr<VdDisk> disk = mp->vd_disk(0);
    ASSERT_TRUE(disk);
    auto hook = [&](nlohmann::json body) {
        control::Message msg;
        msg.body = std::move(body);
        msg.body["type"] = "hook";
        return control::request(::getpid(), msg, 5000).body;
    };

    // No GPU side answers. The description's limit ends the first request.
    struct RealTimeAtEnd {
        ~RealTimeAtEnd() { clock::reset(); }
    } real_time_at_end;
    clock::set_manual(true);
    Bytes data(4096, 3);
    // 0xFFFF marks a write that has not returned; the thread replaces it with the write's result.
    std::atomic<uint32_t> result{0xFFFF};
    // The write blocks until its request ends, so it needs a thread of its own while this one
    // moves the clock.
    std::thread first([&] { result = disk->write(0, data.data(), 4096, nullptr); });
    // The clock may move only once the request is in flight. Time that passed before its start
    // would not count towards the limit, and with a manual clock the request would then never
    // expire.
    ASSERT_TRUE(eventually([&] { return mp->counters().inflight_gpu == 1; }));
    clock::advance(milliseconds(300));
    first.join();
    EXPECT_EQ(result.load(), 1117u);

    // Without a limit a request waits; a limit set by the hook then applies to it too.
    EXPECT_TRUE(hook({{"hook", "vd.timeout"}, {"ms", 0}}).value("ok", false));
    // Without this the 1117 of the first write would still be there, and the check for a waiting
    // request would fail.
    result = 0xFFFF;
    std::thread second([&] { result = disk->write(4096, data.data(), 4096, nullptr); });
    ASSERT_TRUE(eventually([&] { return mp->counters().inflight_gpu == 1; }));
    clock::advance(milliseconds(10000));
    // A real pause, since the clock is manual: it gives the second thread a chance to return if
    // the request had wrongly expired after the 10000 simulated milliseconds.
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(result.load(), 0xFFFFu);
    // The request is already 10000 ms old, well beyond the new limit of 100, so it ends without
    // another step of the clock.
    EXPECT_TRUE(hook({{"hook", "vd.timeout"}, {"ms", 100}}).value("ok", false));
    second.join();
    EXPECT_EQ(result.load(), 1117u);
    EXPECT_EQ(mp->counters().lost_gpu, 2);
}

TEST_F(MiniportHostTest, SlotPortIndicatorsAreWritableAndTheRestIsNot) {
    ASSERT_EQ(open_adapter(), 0u);
    // Builds the 24-byte record shared by reads and writes: location at 0, register offset at 8,
    // value at 12, width in bytes at 16. Reads leave the value at zero.
    auto rec = [](uint64_t loc, uint32_t offset, uint32_t width, uint32_t value = 0) {
        Bytes b(24, 0);
        put<uint64_t>(b, 0, loc);
        put<uint32_t>(b, 8, offset);
        put<uint32_t>(b, 12, value);
        put<uint32_t>(b, 16, width);
        return b;
    };
    // The location holds the bus from bit 16, the device from bit 8 and the function in the lowest
    // bits, so 30:01.0 becomes 0x00300100.
    const uint64_t port1 = 0x30u << 16 | 0x01u << 8;  // 0000:30:01.0, the port of nvme0
    const uint64_t port6 = 0x30u << 16 | 0x06u << 8;  // nvme5's port has no indicators
    auto read = [&](uint64_t loc, uint32_t off, uint32_t width) {
        Reply r = call(fn(0xD13), rec(loc, off, width), 4);
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a lambda that returns
        // a value.
        EXPECT_EQ(r.error, 0u);
        return get<uint32_t>(r.out, 0);
    };
    // Walk the capability list to the PCI Express capability.
    EXPECT_TRUE(read(port1, 0x06, 2) & 0x10);
    // Offset 0x34 holds the first capability's offset. Each entry starts with its id, followed by
    // the offset of the next, and zero ends the list. The walk stops at id 0x10 or at zero, which
    // the assertion then catches.
    uint32_t cap = read(port1, 0x34, 1);
    while (cap && (read(port1, cap, 1)) != 0x10) cap = read(port1, cap + 1, 1);
    ASSERT_NE(cap, 0u);
    // Bits 3 and 4 of Slot Capabilities say that the attention and power indicators are present.
    EXPECT_EQ(read(port1, cap + 0x14, 4) & 0x18, 0x18u);
    // Writing all ones shows which bits of Slot Control stick: 0x03C0 is bits 6 to 9, two for each
    // indicator. The write succeeds although the other bits are dropped.
    EXPECT_EQ(call(fn(0xD14), rec(port1, cap + 0x18, 2, 0xFFFF)).error, 0u);
    EXPECT_EQ(read(port1, cap + 0x18, 2), 0x03C0u);
    // 0x0140 sets both two-bit fields to 01, which is on, and replaces the earlier value instead
    // of adding to it.
    EXPECT_EQ(call(fn(0xD14), rec(port1, cap + 0x18, 2, 0x0140)).error, 0u);
    EXPECT_EQ(read(port1, cap + 0x18, 2), 0x0140u);
    // The capability offset found on port1 is used for this port as well, so both ports must have
    // the same layout.
    EXPECT_EQ(read(port6, cap + 0x14, 4) & 0x18, 0u);
    // The write is accepted without an error, yet nothing is stored, as the read after it shows.
    EXPECT_EQ(call(fn(0xD14), rec(port6, cap + 0x18, 2, 0x0140)).error, 0u);
    EXPECT_EQ(read(port6, cap + 0x18, 2), 0u);
    // The die register is absent by default.
    EXPECT_EQ(read(0xFFu << 16 | 0x1Eu << 8 | 3, 0x94, 1), 0xFFu);
}

}  // namespace
}  // namespace lumra::sim::testing
