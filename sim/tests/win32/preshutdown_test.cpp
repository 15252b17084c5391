// The dispatcher runs one control at a time: a device event raised while the handler is in its
// pre-shutdown wait reaches the handler only after that wait. The service runs in this process
// (its dispatcher on a thread of the test), the clock in manual mode so the wait lasts until the
// test lets it end.
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>
#include <dbt.h>
#include <winioctl.h>

#include "lumrasim/clock.h"
#include "lumrasim/devtree.h"
#include "lumrasim/scm.h"
#include "../support/sim_root.h"

namespace lumra::sim {
namespace {

struct Service {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> calls;  // guarded by mutex, in the order the handler saw them
    bool ready = false;              // guarded by mutex
    bool stop = false;               // guarded by mutex
    SERVICE_STATUS_HANDLE status = nullptr;
    HDEVNOTIFY registration = nullptr;

    void note(const std::string& what) {
        std::lock_guard<std::mutex> g(mutex);
        calls.push_back(what);
        cv.notify_all();
    }
    bool wait_for(const std::function<bool()>& pred) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, testing::kPatience, pred);
    }
};
Service* g_service = nullptr;

void report(DWORD state, DWORD wait_hint) {
    SERVICE_STATUS st{};
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    st.dwCurrentState = state;
    st.dwControlsAccepted = state == SERVICE_RUNNING ? 0x141 : 0;
    st.dwWaitHint = wait_hint;
    SetServiceStatus(g_service->status, &st);
}

DWORD WINAPI handler(DWORD control, DWORD event_type, LPVOID, LPVOID) {
    switch (control) {
        case SERVICE_CONTROL_PRESHUTDOWN:
            g_service->note("preshutdown begins");
            for (int i = 0; i < 20; ++i) {
                report(SERVICE_STOP_PENDING, 60000);
                Sleep(1000);
            }
            g_service->note("preshutdown ends");
            return NO_ERROR;
        case SERVICE_CONTROL_DEVICEEVENT:
            g_service->note("device event " + std::to_string(event_type));
            return NO_ERROR;
        case SERVICE_CONTROL_STOP: {
            std::lock_guard<std::mutex> g(g_service->mutex);
            g_service->stop = true;
            g_service->cv.notify_all();
            return NO_ERROR;
        }
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI service_main(DWORD, LPWSTR*) {
    g_service->status = RegisterServiceCtrlHandlerExW(u"LumraServer", handler, nullptr);
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = GUID_DEVINTERFACE_DISK;
    g_service->registration = RegisterDeviceNotificationW(g_service->status, &filter, DEVICE_NOTIFY_SERVICE_HANDLE);
    report(SERVICE_RUNNING, 0);
    {
        std::unique_lock<std::mutex> lock(g_service->mutex);
        g_service->ready = true;
        g_service->cv.notify_all();
        g_service->cv.wait(lock, [] { return g_service->stop; });
    }
    UnregisterDeviceNotification(g_service->registration);
    report(SERVICE_STOPPED, 0);
}

using PreShutdown = testing::FreshSimRoot;

TEST_F(PreShutdown, ADeviceEventRaisedDuringTheWaitIsDeliveredAfterIt) {
    Service service;
    g_service = &service;
    ::setenv("LUMRA_SIM_SCM", "in-process", 1);
    std::thread dispatcher([] {
        SERVICE_TABLE_ENTRYW table[2] = {{const_cast<LPWSTR>(u"LumraServer"), service_main}, {nullptr, nullptr}};
        StartServiceCtrlDispatcherW(table);
    });
    ASSERT_TRUE(service.wait_for([&] { return service.ready; }));
    ASSERT_NE(service.registration, nullptr);

    clock::set_manual(true);
    std::thread preshutdown([] { scm::deliver_control(SERVICE_CONTROL_PRESHUTDOWN, 0, nullptr); });
    ASSERT_TRUE(service.wait_for([&] { return !service.calls.empty(); }));
    // The removal of a disk, raised by another thread of the process while the wait goes on.
    std::thread removal([] { set_controller_present("nvme0", false); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // time to deliver it, wrongly
    {
        std::lock_guard<std::mutex> g(service.mutex);
        EXPECT_EQ(service.calls, std::vector<std::string>{"preshutdown begins"});
    }
    // Twenty sim seconds, one at a time, end the wait.
    auto give_up = std::chrono::steady_clock::now() + testing::kPatience;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(service.mutex);
            if (service.calls.size() >= 2 || std::chrono::steady_clock::now() > give_up) break;
        }
        clock::advance(std::chrono::seconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    preshutdown.join();
    removal.join();
    clock::set_manual(false);
    EXPECT_TRUE(flush_device_events(testing::kPatienceMs));
    ASSERT_TRUE(service.wait_for([&] { return service.calls.size() >= 3; }));
    EXPECT_EQ(service.calls, (std::vector<std::string>{"preshutdown begins", "preshutdown ends",
                                                      "device event " + std::to_string(DBT_DEVICEREMOVECOMPLETE)}));

    scm::deliver_control(SERVICE_CONTROL_STOP, 0, nullptr);
    dispatcher.join();
    ::unsetenv("LUMRA_SIM_SCM");
    g_service = nullptr;
}

}  // namespace
}  // namespace lumra::sim
