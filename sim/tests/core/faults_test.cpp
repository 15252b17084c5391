/*
 * Exercises fault rules and the trace from the outside: a rule is added as JSON, a call passes a
 * named point, and the outcome is read from the returned action, the Win32 result or the trace.
 * Rules select by point and call arguments, then by how many matching calls came before. The
 * waiting kinds run on threads of their own under manual sim time, so the test decides when they
 * may end.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "lumrasim/clock.h"
#include "lumrasim/faults.h"
#include "lumrasim/testing.h"
#include "lumrasim/trace.h"

namespace lumra::sim {
namespace {

using faults::Kind;

TEST(Faults, PathRuleFiresOnceOnTheMatchingCallOnly) {
    TempHost host;
    auto open = [](const char16_t* path) {
        return CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    ASSERT_TRUE(CreateDirectoryW(u"C:\\P", nullptr));
    ASSERT_TRUE(CreateDirectoryW(u"C:\\P\\conf", nullptr));
    // Both files are made before the rule is added, since these calls go through CreateFileW too
    // and would use up its one firing.
    for (const char16_t* path : {u"C:\\P\\conf\\lumra.conf", u"C:\\P\\conf\\other.conf"}) {
        HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        CloseHandle(h);
    }
    // With no count given a rule fires once, so the later open of the same path succeeds.
    int id = faults::add({{"point", "win32.CreateFileW"},
                          {"match", {{"path", "*\\conf\\lumra.conf"}}},
                          {"action", {{"fail", 5}}}});
    ASSERT_GT(id, 0);
    HANDLE other = open(u"C:\\P\\conf\\other.conf");
    EXPECT_NE(other, INVALID_HANDLE_VALUE);
    CloseHandle(other);
    // Cleared so that the 5 read below comes from the faulted call.
    SetLastError(0);
    EXPECT_EQ(open(u"C:\\P\\CONF\\lumra.conf"), INVALID_HANDLE_VALUE);  // paths match without case
    EXPECT_EQ(GetLastError(), 5u);
    HANDLE again = open(u"C:\\P\\conf\\lumra.conf");
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    CloseHandle(again);
    EXPECT_EQ(faults::fired(id), 1u);
    EXPECT_EQ(trace::count("fault.fired"), 1u);
}

TEST(Faults, CountNthEveryAndIntervalsSelectTheCalls) {
    TempHost host;
    struct Case {
        nlohmann::json rule;
        std::vector<nlohmann::json> calls;
        std::vector<bool> fires;
    };
    // A count of 0 sets no limit. With nth 2 and every 2, calls 2 and 4 of the five fire. A range
    // argument matches when it overlaps the rule's range: 0-99 misses 100-200, 150-160 lies
    // inside, and the single value 200 hits the inclusive end.
    std::vector<Case> cases = {
        {{{"point", "miniport.0x42410"}, {"count", 3}, {"action", {{"fail", 2}}}},
         {{}, {}, {}, {}},
         {true, true, true, false}},
        {{{"point", "miniport.*"},
          {"nth", 2},
          {"count", 0},
          {"every", 2},
          {"action", {{"fail", 2}}}},
         {{}, {}, {}, {}, {}},
         {false, true, false, true, false}},
        {{{"point", "miniport.0x42410"},
          {"match", {{"lba", nlohmann::json::array({100, 200})}}},
          {"count", 0},
          {"action", {{"fail", 2}}}},
         {{{"lba", nlohmann::json::array({0, 99})}},
          {{"lba", nlohmann::json::array({150, 160})}},
          {{"lba", 200}}},
         {false, true, true}},
    };
    for (auto& c : cases) {
        // The rule of the previous case would still match this point and fire into the next one.
        faults::clear();
        faults::add(c.rule);
        for (size_t i = 0; i < c.calls.size(); ++i) {
            auto a = faults::check("miniport.0x42410", c.calls[i]);
            EXPECT_EQ(bool(a), c.fires[i]) << c.rule.dump() << " call " << i;
        }
    }
}

TEST(Faults, PatchWritesLittleEndianFieldsInsideTheBuffer) {
    TempHost host;
    // 40 is 0x28, stored as 28 00 00 00 in bytes 0 to 3. The second field starts at byte 6 of 8,
    // so just DD and CC are written.
    faults::add(
        {{"point", "ioctl.0x2D1400"},
         {"action",
          {{"patch", {{{"offset", 0}, {"u32", 40}}, {{"offset", 6}, {"u32", 0xAABBCCDD}}}}}}});
    auto a = SIM_FAULT_POINT("ioctl.0x2D1400");
    ASSERT_EQ(a.kind, Kind::patch);
    uint8_t buf[8] = {0x30, 0, 0, 0, 0x30, 0, 0, 0};
    faults::apply_patch(a, buf, sizeof buf);
    EXPECT_EQ(buf[0], 40);
    EXPECT_EQ(buf[6], 0xDD);
    EXPECT_EQ(buf[7], 0xCC);  // the rest of the u32 falls outside the buffer
}

// A delay holds the faulted call for sim time and a hang until its rule goes; neither turns
// the call into a failure.
TEST(Faults, DelayWaitsForSimTimeAndHangUntilTheRuleIsRemoved) {
    using namespace std::chrono_literals;
    TempHost host;
    clock::set_manual(true);
    auto run = [](const char* point, std::atomic<bool>& done) {
        return std::thread([point, &done] {
            EXPECT_FALSE(faults::check(point, {}));
            done = true;
        });
    };

    faults::add({{"point", "test.delay"}, {"action", {{"delay", 500}}}});
    std::atomic<bool> delayed{false};
    std::thread t1 = run("test.delay", delayed);
    // Real time for the thread to reach the fault point: its 500 ms must start before the clock
    // moves, or 499 + 1 ms would not complete them.
    std::this_thread::sleep_for(50ms);
    clock::advance(499ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(delayed);
    clock::advance(1ms);
    t1.join();
    EXPECT_TRUE(delayed);

    const int hang = faults::add({{"point", "test.hang"}, {"action", "hang"}});
    std::atomic<bool> released{false};
    std::thread t2 = run("test.hang", released);
    clock::advance(1h);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(released);
    // Sim time does not end a hang, so without this the join would block.
    faults::remove(hang);
    t2.join();
    EXPECT_TRUE(released);
    clock::reset();
}

// The in-memory trace keeps the newest records within its size; the file keeps them all.
TEST(Trace, MemoryKeepsTheNewestRecordsWithinItsBound) {
    TempHost host;
    // The first limit counts records, the second bytes, and 0 leaves that one unbounded. 65536
    // bytes hold at most 65 payloads of 1000, hence fewer than 70 records.
    trace::set_memory_limit(0, 64 * 1024);
    const std::string payload(1000, 'x');
    for (int i = 0; i < 1000; ++i) trace::emit("test.big", {{"i", i}, {"payload", payload}});
    const auto kept = trace::events("test.big");
    ASSERT_FALSE(kept.empty());
    EXPECT_LT(kept.size(), 70u);
    EXPECT_EQ(kept.back()["i"], 999);
    EXPECT_EQ(trace::dropped(), 1000u - kept.size());
    trace::set_memory_limit(10, 0);
    EXPECT_EQ(trace::count("test.big"), 10u);
    trace::set_memory_limit(0, 0);
    std::ifstream file(host.path("run/trace/" + std::to_string(getpid()) + ".jsonl"));
    size_t lines = 0;
    for (std::string line; std::getline(file, line);)
        lines += line.find("test.big") != std::string::npos;
    EXPECT_EQ(lines, 1000u);
}

}  // namespace
}  // namespace lumra::sim
