/*
 * Checks the handle side of the simulated Win32 layer: when the last error changes, how events and
 * threads are waited on, which processors a thread may run on, and how device paths reach a device
 * model. Each test begins with a TempHost of its own. The device test registers an opener that
 * hands out its model, then drives the model through ordinary handle calls and looks at what
 * arrived.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <windows.h>

#include "lumrasim/clock.h"
#include "lumrasim/device_object.h"
#include "lumrasim/testing.h"
#include "lumrasim/trace.h"

namespace lumra::sim {
namespace {

TEST(Handles, FailureSetsLastErrorAndSuccessLeavesIt) {
    TempHost host;
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(CreateFileW(u"C:\\missing", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // The successful close comes right after a failure to show that success does not reset the
    // last error.
    EXPECT_TRUE(CloseHandle(ev));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // No handle was created since the first close, so the value cannot have been given out again.
    // The second close fails and leaves one trace entry.
    EXPECT_FALSE(CloseHandle(ev));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(trace::count("handle.bad_close"), 1u);
}

TEST(Handles, EventsAndThreadsAreWaitableWithSimTimeouts) {
    TempHost host;
    clock::set_rate(1000);
    HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Created signalled and with auto reset: the first wait below takes the signal and the second
    // finds none.
    HANDLE automatic = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(manual, 5000), WAIT_TIMEOUT);  // 5 s of sim time, 5 ms real
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);  // auto reset
    DWORD tid = 0;
    HANDLE thread = CreateThread(
        nullptr, 0, [](LPVOID p) -> DWORD {
            SetEvent(static_cast<HANDLE>(p));
            return 1001;
        },
        manual, 0, &tid);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(tid, GetCurrentThreadId());
    HANDLE both[2] = {manual, thread};
    // Waiting for all returns only when the event is set and the thread has ended, so the exit
    // code read next is final.
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 1001u);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);  // manual reset stays set
    for (HANDLE h : {manual, automatic, thread}) CloseHandle(h);
}

// A thread runs on the processors of the machine (its description's four, whatever the host
// has) that its affinity allows: set through its handle or through the pseudo handle of the
// thread itself; a mask without any processor of the machine is refused.
TEST(Handles, AThreadRunsOnTheProcessorsOfItsAffinity) {
    TempHost host;
    const DWORD_PTR all = 0xF;  // the default machine's processors
    for (DWORD_PTR processor = 0; processor < 4; ++processor) {
        // A new thread in each round starts with the full mask. On a reused thread the first call
        // would return the 0x6 left by the round before.
        std::thread([&] {
            // The call returns the previous mask: all four bits here, then the single bit in the
            // call after the loop. For processor 2 that bit is 0x4.
            EXPECT_EQ(SetThreadAffinityMask(GetCurrentThread(), DWORD_PTR(1) << processor), all);
            // Through the calls the thread makes, on whatever host CPU it is moved to.
            for (int i = 0; i < 1000; ++i) ASSERT_EQ(GetCurrentProcessorNumber(), processor);
            // 0x6 has bits 1 and 2 set, so either of those processors is a right answer.
            EXPECT_EQ(SetThreadAffinityMask(GetCurrentThread(), 0x6), DWORD_PTR(1) << processor);
            for (int i = 0; i < 1000; ++i) {
                const DWORD now = GetCurrentProcessorNumber();
                ASSERT_TRUE(now == 1 || now == 2) << now;
            }
        }).join();
    }
    // The machine's processors are bits 0 to 3. The masks are empty, bit 4 alone, and bits 0 and 1
    // together with bit 4; the last is refused as a whole, not cut down to its valid bits.
    for (DWORD_PTR mask : {DWORD_PTR(0), DWORD_PTR(0x10), DWORD_PTR(0x13)}) {
        SetLastError(0);
        EXPECT_EQ(SetThreadAffinityMask(GetCurrentThread(), mask), 0u) << mask;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << mask;
    }
    EXPECT_LT(GetCurrentProcessorNumber(), 4u);

    // Another thread's, through its handle: set while it waits, seen once it goes on.
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(go, nullptr);
    HANDLE thread = CreateThread(
        nullptr, 0, [](LPVOID p) -> DWORD {
            WaitForSingleObject(static_cast<HANDLE>(p), INFINITE);
            return GetCurrentProcessorNumber();
        },
        go, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // 0x8 is bit 3 alone, hence the exit code 3 expected below.
    EXPECT_EQ(SetThreadAffinityMask(thread, 0x8), all);
    SetEvent(go);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 3u);
    SetLastError(0);
    EXPECT_EQ(SetThreadAffinityMask(go, 0x1), 0u) << "an event is not a thread";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    for (HANDLE h : {go, thread}) CloseHandle(h);
}

// A device model behind "\\.\SIMTEST" that records what reaches it.
class EchoDevice : public DeviceObject {
public:
    // Returns a Win32 error code, with 0 for success; the caller of DeviceIoControl sees it as
    // FALSE plus the last error. The buffer length is checked before the four bytes are written.
    uint32_t ioctl(uint32_t code, const void*, uint32_t, void* out, uint32_t out_len,
                   uint32_t* returned) override {
        if (code != 0x2D1400) return ERROR_INVALID_FUNCTION;
        if (out_len < 4) return ERROR_INSUFFICIENT_BUFFER;
        *static_cast<uint32_t*>(out) = 48;
        *returned = 4;
        return 0;
    }
    // Keeps the offset so that the test can see where the handle's file pointer stood, and always
    // fills the whole request.
    uint32_t read(uint64_t offset, void* buf, uint32_t len, uint32_t* done) override {
        last_offset = offset;
        std::memset(buf, 0xAB, len);
        *done = len;
        return 0;
    }
    // Seeks from the end of the device are counted from this size.
    uint64_t size_bytes() const override { return 1 << 20; }
    void close() override { ++closes; }
    uint64_t last_offset = 0;
    int closes = 0;
};

TEST(Handles, DevicePathsRouteThroughTheRegisteredOpeners) {
    TempHost host;
    auto device = std::make_shared<EchoDevice>();
    // The opener refers to the local device, so it has to be removed before the test returns. The
    // casts give both returns the same type, which the lambda's deduced result needs.
    int id = add_device_opener([&](const DeviceOpenRequest& r, std::shared_ptr<DeviceObject>& out) {
        if (r.path != u"\\\\.\\SIMTEST") return uint32_t(ERROR_FILE_NOT_FOUND);
        out = device;
        return uint32_t(0);
    });
    EXPECT_EQ(CreateFileW(u"\\\\.\\OTHER", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    HANDLE h = CreateFileW(u"\\\\.\\SIMTEST", GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    uint32_t out = 0;
    DWORD n = 0;
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The model answers within the call, so even with an OVERLAPPED the result is TRUE at once and
    // not a pending error.
    EXPECT_TRUE(DeviceIoControl(h, 0x2D1400, nullptr, 0, &out, 4, &n, &ov));
    EXPECT_EQ(out, 48u);
    EXPECT_TRUE(GetOverlappedResult(h, &ov, &n, TRUE));
    EXPECT_EQ(n, 4u);
    EXPECT_FALSE(DeviceIoControl(h, 0x1234, nullptr, 0, &out, 4, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    LARGE_INTEGER pos;
    // 4096 before the end of 1048576 is 1044480, the offset the model must record for the read.
    pos.QuadPart = -4096;
    ASSERT_TRUE(SetFilePointerEx(h, pos, &pos, FILE_END));
    char buf[512];
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(device->last_offset, (1u << 20) - 4096);
    // The handle was opened with GENERIC_READ alone.
    EXPECT_FALSE(WriteFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(h);
    // Closing the handle reaches the model exactly once, although the test still holds its own
    // reference to it.
    EXPECT_EQ(device->closes, 1);
    CloseHandle(ov.hEvent);
    remove_device_opener(id);
}

}  // namespace
}  // namespace lumra::sim
