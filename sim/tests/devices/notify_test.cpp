/*
 * Checks how device events become window messages, and how message queues, quits and windows
 * behave across threads. Events are delivered on their own thread, so the cases wait with a bound
 * for what should come and ask with a count of 0 for what should not. The queue cases use
 * ConsoleLoop or plain threads with atomics as start and stop signals, so that each step happens
 * while the other thread is in a known state.
 */
#include <atomic>

#include "lumrasim/faults.h"
#include "lumrasim/notify.h"
#include "notify_window.h"
#include "../support/sim_root.h"

namespace lumra::sim {
namespace {

using namespace testing;

using Notifications = FreshSimRoot;

DEFINE_GUID(kLumraEvent, 0x9d2104ef, 0x8e64, 0x4b61, 0xb1, 0xbe, 0x8a, 0x0a, 0x7e, 0xd8, 0x52, 0x39);

TEST_F(Notifications, CustomEventsReachHandleRegistrationsWithTheirRecord) {
    // The handle has to stay open while the window is registered for it, so device is declared
    // first and destroyed last.
    Device device("\\\\.\\PHYSICALDRIVE7");
    ASSERT_TRUE(device.ok());
    NotifyWindow window(device.get());
    ASSERT_NE(window.handle_registration(), nullptr);

    DeviceEvent ev;
    ev.kind = DeviceEventKind::custom;
    // No event_guid is set here; the message is then expected to carry kLumraEvent.
    ev.code = 0;
    ev.text = "nqn.2024-01.org.example.lumrasim:nvme0";
    broadcast_device_event(ev);
    DeviceEvent foreign = ev;
    // An event with its own GUID keeps it, and its code is passed on unchanged.
    foreign.event_guid = "{01234567-89ab-cdef-0123-456789abcdef}";
    foreign.code = 3;
    broadcast_device_event(foreign);
    DeviceEvent pending;
    // Goes to the same registration but as a message type of its own, so it does not count among
    // the two custom events.
    pending.kind = DeviceEventKind::remove_pending;
    broadcast_device_event(pending);

    auto got = window.wait_for(DBT_CUSTOMEVENT, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].event_guid == kLumraEvent);
    EXPECT_EQ(got[0].code, 0);
    EXPECT_EQ(got[0].text, ev.text);
    // On 64-bit Windows 52 bytes come before the data, then 4 for the code, then the text with its
    // terminator at one byte per character. The 38 characters here give 52 + 4 + 38 + 1 = 95.
    EXPECT_EQ(got[0].size, 52 + 4 + ev.text.size() + 1);
    // Data1 holds the first eight hex digits of the GUID text.
    EXPECT_EQ(got[1].event_guid.Data1, 0x01234567u);
    EXPECT_EQ(got[1].code, 3);
    EXPECT_EQ(window.wait_for(DBT_DEVICEREMOVEPENDING, 1).size(), 1u);
    // Custom events are not disk-interface events.
    EXPECT_TRUE(window.wait_for(DBT_DEVICEARRIVAL, 0).empty());
}

TEST_F(Notifications, ReleasingARegistrationTwiceFailsWithInvalidHandle) {
    NotifyWindow window;
    window.stop();  // releases both registrations once
    // Counted after stop(), so the difference of one comes from the second release alone.
    const uint64_t failures = failed_device_unregistrations();
    EXPECT_FALSE(UnregisterDeviceNotification(window.interface_registration()));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(failed_device_unregistrations(), failures + 1);
}

TEST_F(Notifications, FiltersAreCheckedLikeWindowsDoes) {
    // A real window is needed, or the calls below could fail because of the window and not because
    // of the filter.
    WNDCLASSW cls{};
    cls.lpfnWndProc = DefWindowProcW;
    cls.lpszClassName = u"FilterCheck";
    ASSERT_NE(RegisterClassW(&cls), 0);
    HWND hwnd = CreateWindowExW(0, cls.lpszClassName, nullptr, WS_THICKFRAME, CW_USEDEFAULT, CW_USEDEFAULT,
                                CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(hwnd, nullptr);

    DEV_BROADCAST_DEVICEINTERFACE_W itf{};
    // 28 bytes end just before the name field, which is less than the whole structure, so the
    // filter is refused even though type and class are right.
    itf.dbcc_size = 28;
    itf.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    itf.dbcc_classguid = GUID_DEVINTERFACE_DISK;
    EXPECT_EQ(RegisterDeviceNotificationW(hwnd, &itf, DEVICE_NOTIFY_WINDOW_HANDLE), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    itf.dbcc_size = sizeof itf;
    // The size is right now and the type is wrong, so each refusal has a single cause.
    itf.dbcc_devicetype = DBT_DEVTYP_VOLUME;
    EXPECT_EQ(RegisterDeviceNotificationW(hwnd, &itf, DEVICE_NOTIFY_WINDOW_HANDLE), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    DEV_BROADCAST_HANDLE hf{};
    hf.dbch_size = sizeof hf;
    hf.dbch_devicetype = DBT_DEVTYP_HANDLE;
    hf.dbch_handle = reinterpret_cast<HANDLE>(0x7777);  // not a handle of this process
    EXPECT_EQ(RegisterDeviceNotificationW(hwnd, &hf, DEVICE_NOTIFY_WINDOW_HANDLE), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // The rule matches interface filters and makes the registration fail with error 8, which must
    // come back as the last error.
    const int rule = faults::add({{"point", "win32.RegisterDeviceNotificationW"},
                                  {"match", {{"filter", "interface"}}},
                                  {"action", {{"fail", 8}}}});
    // With the type restored the filter is valid, so just the rule can refuse it; the same filter
    // is accepted once the rule is gone.
    itf.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    EXPECT_EQ(RegisterDeviceNotificationW(hwnd, &itf, DEVICE_NOTIFY_WINDOW_HANDLE), nullptr);
    EXPECT_EQ(GetLastError(), 8u);
    faults::remove(rule);
    HDEVNOTIFY ok = RegisterDeviceNotificationW(hwnd, &itf, DEVICE_NOTIFY_WINDOW_HANDLE);
    EXPECT_NE(ok, nullptr);
    EXPECT_TRUE(UnregisterDeviceNotification(ok));
    // The window goes first, because a class cannot be unregistered while one of its windows
    // exists.
    EXPECT_TRUE(DestroyWindow(hwnd));
    EXPECT_TRUE(UnregisterClassW(cls.lpszClassName, nullptr));
}

TEST_F(Notifications, DroppedAndDuplicatedNotificationsFollowTheRules) {
    NotifyWindow window;
    // Both rules are in place before the controller is unplugged and plugged in again, so one
    // removal and one arrival pass through them.
    const int drop = faults::add({{"point", "notify.removal"}, {"action", {{"drop", true}}}});
    const int dup = faults::add({{"point", "notify.arrival"}, {"action", {{"duplicate", true}}}});
    ASSERT_TRUE(set_controller_present("nvme1", false));
    ASSERT_TRUE(set_controller_present("nvme1", true));
    // Waiting for the arrivals first gives the next check its meaning: the removal came earlier,
    // so it would be here by now.
    EXPECT_EQ(window.wait_for(DBT_DEVICEARRIVAL, 2).size(), 2u);
    EXPECT_TRUE(window.wait_for(DBT_DEVICEREMOVECOMPLETE, 0).empty());
    EXPECT_EQ(faults::fired(drop), 1u);
    // One firing produces two messages; the rule counts notifications handled, not messages sent.
    EXPECT_EQ(faults::fired(dup), 1u);
    faults::remove(drop);
    faults::remove(dup);
}

TEST_F(Notifications, MixedCaseSwitchKeepsTheInstanceIdCase) {
    NotifyWindow window;
    // This switch is not tied to the window, so it is turned off right after the wait and before
    // the first ASSERT, which could leave the case early. It must stay on until the message has
    // come, because delivery runs on another thread.
    set_mixed_case_notifications(true);
    ASSERT_TRUE(set_controller_present("nvme2", false));
    auto got = window.wait_for(DBT_DEVICEREMOVECOMPLETE, 1);
    set_mixed_case_notifications(false);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name.rfind("\\\\?\\SCSI#Disk&Ven_NVMe&Prod_SIM_NVMe_Disk#", 0), 0u) << got[0].name;
    // Just the instance id part of the path keeps its case; the GUID at the end stays in lower
    // case.
    EXPECT_EQ(got[0].name.substr(got[0].name.size() - 38), "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
}

// The console thread's loop as the service runs it, on its own thread.
class ConsoleLoop {
public:
    ConsoleLoop() {
        // The window is created on this thread because its messages go to the queue of the thread
        // that creates it. Window and class are also removed here, once the loop has ended.
        thread_ = std::thread([this] {
            WNDCLASSW cls{};
            cls.lpfnWndProc = DefWindowProcW;
            cls.lpszClassName = u"ConsoleLoop";
            RegisterClassW(&cls);
            hwnd_ = CreateWindowExW(0, cls.lpszClassName, nullptr, WS_THICKFRAME, CW_USEDEFAULT, CW_USEDEFAULT,
                                    CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
            tid_ = GetCurrentThreadId();
            // Set after hwnd_ and tid_, which are plain members: whoever sees ready_ as true also
            // sees their values.
            ready_ = true;
            MSG msg;
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
            // GetMessageW returns 0 for WM_QUIT, and the exit code travels in wParam. It is stored
            // before ended_ is set, so a reader that has seen ended_ may read it.
            quit_code_ = static_cast<int>(msg.wParam);
            ended_ = true;
            DestroyWindow(hwnd_);
            UnregisterClassW(cls.lpszClassName, nullptr);
        });
        while (!ready_) std::this_thread::yield();
    }
    ~ConsoleLoop() {
        // A loop still running needs a quit, or the join below would wait forever; a thread that
        // is never joined would end the program.
        if (!ended_) PostMessageW(hwnd_, WM_QUIT, 0, 0);
        thread_.join();
    }
    // Returns as soon as the loop ends, and false if it is still running when the bound is over.
    bool ends_within(std::chrono::milliseconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!ended_ && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return ended_;
    }
    HWND hwnd_ = nullptr;
    DWORD tid_ = 0;
    std::atomic<bool> ready_{false}, ended_{false};
    int quit_code_ = -1;
    std::thread thread_;
};

TEST_F(Notifications, QuitReachesOnlyTheThreadItIsPostedTo) {
    {
        ConsoleLoop loop;
        // Posted without a window, WM_QUIT goes to the calling thread's own queue.
        ASSERT_TRUE(PostMessageW(nullptr, WM_QUIT, 0, 0));
        // The loop should go on, so this wait always uses up its whole bound, which is kept short.
        EXPECT_FALSE(loop.ends_within(std::chrono::milliseconds(50)));
        MSG mine;
        // Takes the quit off the test thread's queue, both to prove it landed there and to keep it
        // from a later read.
        ASSERT_TRUE(PeekMessageW(&mine, nullptr, 0, 0, PM_REMOVE));
        EXPECT_EQ(mine.message, WM_QUIT);
        // Posted to a window, the quit goes to that window's thread, and its wParam of 7 comes out
        // as the exit code.
        ASSERT_TRUE(PostMessageW(loop.hwnd_, WM_QUIT, 7, 0));
        EXPECT_TRUE(loop.ends_within(testing::kPatience));
        EXPECT_EQ(loop.quit_code_, 7);
    }
    {
        ConsoleLoop loop;
        ASSERT_TRUE(PostThreadMessageW(loop.tid_, WM_QUIT, 0, 0));
        EXPECT_TRUE(loop.ends_within(testing::kPatience));
    }
    std::atomic<DWORD> fresh_tid{0};
    std::atomic<bool> go{false};
    // This thread never calls a message function, so it has no queue to post to. It stays alive
    // until go is set, which shows that the missing queue causes the error and not a thread that
    // has ended.
    std::thread fresh([&] {
        fresh_tid = GetCurrentThreadId();
        while (!go) std::this_thread::yield();
    });
    while (!fresh_tid) std::this_thread::yield();
    EXPECT_FALSE(PostThreadMessageW(fresh_tid, WM_QUIT, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
    go = true;
    fresh.join();
}

// A thread that ends without destroying its window (the service's console thread stops so)
// takes the window with it: a sender that waits for it is answered, later calls fail.
TEST_F(Notifications, AThreadsWindowsEndWithTheThread) {
    WNDCLASSW cls{};
    cls.lpfnWndProc = DefWindowProcW;
    cls.lpszClassName = u"EndsWithItsThread";
    ASSERT_NE(RegisterClassW(&cls), 0);
    std::atomic<HWND> hwnd{nullptr};
    std::atomic<DWORD> tid{0};
    std::atomic<bool> go{false};
    std::thread owner([&] {
        hwnd = CreateWindowExW(0, cls.lpszClassName, nullptr, WS_THICKFRAME, CW_USEDEFAULT,
                               CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                               nullptr, nullptr);
        // Set after hwnd, so waiting for tid is enough; a null hwnd then means that the window
        // could not be created.
        tid = GetCurrentThreadId();
        while (!go) std::this_thread::yield();
    });
    while (!tid) std::this_thread::yield();
    ASSERT_NE(hwnd.load(), nullptr);

    // The owner never pumps: the send waits until the owner is gone.
    std::atomic<bool> answered{false};
    // Whether the send starts before or after the owner ends depends on timing, and either way it
    // must return 0.
    std::thread sender([&] {
        EXPECT_EQ(SendMessageW(hwnd, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0), 0);
        answered = true;
    });
    go = true;
    owner.join();
    // Waits with a bound instead of joining at once, so that a send that never returns is reported
    // and does not hang the test.
    const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
    while (!answered && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(answered) << "the send to the window of an ended thread never returns";
    sender.join();

    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_FALSE(PostMessageW(hwnd, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), 1400u);  // ERROR_INVALID_WINDOW_HANDLE
    EXPECT_FALSE(PostThreadMessageW(tid, WM_QUIT, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
    // A tree change reaches the windows that remain only.
    DeviceEvent changed;
    // Sent while the window's thread is gone; the flush must get through without waiting for that
    // window.
    changed.kind = DeviceEventKind::devnodes_changed;
    broadcast_device_event(changed);
    // Delivered (to no window) before the new window comes: events go out on their own thread.
    ASSERT_TRUE(flush_device_events());
    NotifyWindow window;
    broadcast_device_event(changed);
    // Exactly one message, since the first broadcast was over before this window existed.
    EXPECT_EQ(window.wait_for(DBT_DEVNODES_CHANGED, 1).size(), 1u);
    // Works because the class has no window left, although nobody called DestroyWindow.
    EXPECT_TRUE(UnregisterClassW(cls.lpszClassName, nullptr));
}

TEST_F(Notifications, GetMessageReturnsQuitWhateverTheFilter) {
    // A message that the filter below excludes; it must stay in the queue and not be lost.
    ASSERT_TRUE(PostMessageW(nullptr, WM_USER + 1, 0, 0));
    PostQuitMessage(3);
    MSG msg;
    // The filter admits WM_DEVICECHANGE alone, yet the quit comes through with its code of 3.
    EXPECT_EQ(GetMessageW(&msg, nullptr, WM_DEVICECHANGE, WM_DEVICECHANGE), FALSE);
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wParam, 3u);
    EXPECT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_USER + 1);
    // The queue is empty now, so the quit was handed out once and not again.
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
}

}  // namespace
}  // namespace lumra::sim
