// Device events of a process that runs as a service reach its control handler.
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "lumrasim/scm.h"
#include "../support/sim_root.h"
#include "win_helpers.h"

namespace lumra::sim {
namespace {

using namespace testing;

// Shared by the test, service_main() and handler(), which run on different threads. After
// start-up, mutex guards the events and flags, and cv announces each change to them.
struct ServiceRecord {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<DWORD, std::string>> events;  // event type, interface path
    DWORD handler_thread = 0;
    SERVICE_STATUS_HANDLE status = nullptr;
    HDEVNOTIFY registration = nullptr;
    bool stop = false;
    bool ready = false;
};
// The service callbacks are plain function pointers, so they reach the running test's record
// through this global.
ServiceRecord* g_service = nullptr;

// Runs on the dispatcher thread. A device event is stored with an empty path if its data is null
// or not an interface record; a stop sets the flag that service_main() sleeps on.
DWORD WINAPI handler(DWORD control, DWORD event_type, LPVOID data, LPVOID) {
    std::lock_guard<std::mutex> lock(g_service->mutex);
    if (control == SERVICE_CONTROL_DEVICEEVENT) {
        const auto* hdr = static_cast<const DEV_BROADCAST_HDR*>(data);
        std::string path;
        if (hdr && hdr->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE)
            path = n(static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(data)->dbcc_name);
        g_service->events.emplace_back(event_type, path);
        g_service->handler_thread = GetCurrentThreadId();
    } else if (control == SERVICE_CONTROL_STOP) {
        g_service->stop = true;
    }
    g_service->cv.notify_all();
    return NO_ERROR;
}

void report(DWORD state) {
    SERVICE_STATUS st{};
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    st.dwCurrentState = state;
    // Stop is accepted in the running state alone. Device events need no accept bit, since the
    // notification registration asks for them.
    st.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
    SetServiceStatus(g_service->status, &st);
}

void WINAPI service_main(DWORD, LPWSTR*) {
    // The status handle must exist first: it is the recipient in the device registration below and
    // the key for report().
    g_service->status = RegisterServiceCtrlHandlerExW(u"LumraServer", handler, nullptr);
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = GUID_DEVINTERFACE_DISK;
    g_service->registration = RegisterDeviceNotificationW(g_service->status, &filter, DEVICE_NOTIFY_SERVICE_HANDLE);
    report(SERVICE_RUNNING);
    std::unique_lock<std::mutex> lock(g_service->mutex);
    // Set after registering and reporting, so a test that sees ready can change devices without
    // losing an event.
    g_service->ready = true;
    g_service->cv.notify_all();
    g_service->cv.wait(lock, [] { return g_service->stop; });
    // Unlocked before the clean-up, so a control that arrives meanwhile can still take the mutex
    // in handler().
    lock.unlock();
    UnregisterDeviceNotification(g_service->registration);
    report(SERVICE_STOPPED);
}

using ServiceNotifications = FreshSimRoot;

TEST_F(ServiceNotifications, DiskArrivalIsControlElevenOnTheDispatcherThread) {
    ServiceRecord record;
    g_service = &record;
    ::setenv("LUMRA_SIM_SCM", "in-process", 1);
    std::atomic<DWORD> dispatcher_thread{0};
    std::thread dispatcher([&] {
        dispatcher_thread = GetCurrentThreadId();
        // The dispatcher call blocks this thread until the service has stopped, and the table ends
        // with a null entry.
        SERVICE_TABLE_ENTRYW table[2] = {{const_cast<LPWSTR>(u"LumraServer"), service_main}, {nullptr, nullptr}};
        StartServiceCtrlDispatcherW(table);
    });
    {
        std::unique_lock<std::mutex> lock(record.mutex);
        ASSERT_TRUE(record.cv.wait_for(lock, testing::kPatience, [&] { return record.ready; }));
    }
    // Readable without the mutex, because service_main() wrote it before setting ready under the
    // lock.
    EXPECT_NE(record.registration, nullptr);

    // Taking the controller away and bringing it back gives exactly one removal and one arrival,
    // in that order.
    ASSERT_TRUE(set_controller_present("nvme0", false));
    ASSERT_TRUE(set_controller_present("nvme0", true));
    ASSERT_TRUE(flush_device_events(testing::kPatienceMs));
    {
        std::unique_lock<std::mutex> lock(record.mutex);
        record.cv.wait_for(lock, testing::kPatience, [&] { return record.events.size() >= 2; });
        // The wait ends at two or more events, or on a timeout; the exact comparison catches both
        // a missing and a surplus event.
        ASSERT_EQ(record.events.size(), 2u);
        EXPECT_EQ(record.events[0].first, DBT_DEVICEREMOVECOMPLETE);
        EXPECT_EQ(record.events[1].first, DBT_DEVICEARRIVAL);
        EXPECT_EQ(record.events[1].second.rfind("\\\\?\\scsi#disk&ven_nvme", 0), 0u);
        EXPECT_EQ(record.handler_thread, dispatcher_thread.load());
    }
    // A status handle that is not the service's own is refused.
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    EXPECT_EQ(RegisterDeviceNotificationW(reinterpret_cast<HANDLE>(0x99), &filter, DEVICE_NOTIFY_SERVICE_HANDLE),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // The stop travels through handler() to service_main(), whose return lets the dispatcher call
    // end. Only after the join may g_service be cleared, as both service threads use it.
    scm::deliver_control(SERVICE_CONTROL_STOP, 0, nullptr);
    dispatcher.join();
    ::unsetenv("LUMRA_SIM_SCM");
    g_service = nullptr;
}

}  // namespace
}  // namespace lumra::sim
