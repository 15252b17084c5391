// Registration for device notifications and the console-mode window that receives them.
#include <spdlog/spdlog.h>

#include <atomic>
#include <mutex>

#include "lumraserver/host/device_events.h"
#include "lumraserver/host/service_control.h"

namespace lumra {

namespace {

// The stop control, the console thread and the cleaner may each release; the lock makes the
// release happen once.
std::mutex g_notify_mutex;
HDEVNOTIFY g_disk_interface_notify = nullptr;  // guarded by g_notify_mutex
HDEVNOTIFY g_driver_handle_notify = nullptr;   // guarded by g_notify_mutex

// Atomic because the console thread stores it while other threads may read it through
// console_window().
std::atomic<HWND> g_console_window{nullptr};

}  // namespace

HWND console_window() { return g_console_window.load(); }

// Picks the recipient by mode: the service status handle when there is one, otherwise the console
// window. The flags must name the same kind of recipient as the handle, so both are chosen by the
// same test. In console mode the window has to be stored before this call.
bool register_device_notifications(HANDLE driver_handle) {
    SERVICE_STATUS_HANDLE status_handle = service_status_handle();
    HANDLE recipient = status_handle != nullptr ? static_cast<HANDLE>(status_handle)
                                                : static_cast<HANDLE>(console_window());
    DWORD flags =
        status_handle != nullptr ? DEVICE_NOTIFY_SERVICE_HANDLE : DEVICE_NOTIFY_WINDOW_HANDLE;

    DEV_BROADCAST_DEVICEINTERFACE_W disk_filter{};
    disk_filter.dbcc_size = sizeof(disk_filter);
    disk_filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    disk_filter.dbcc_classguid = kDiskInterfaceClassGuid;

    // Unlike the disk filter, which covers a whole interface class, this one ties the registration
    // to the single open driver handle passed in.
    DEV_BROADCAST_HANDLE handle_filter{};
    handle_filter.dbch_size = sizeof(handle_filter);
    handle_filter.dbch_devicetype = DBT_DEVTYP_HANDLE;
    handle_filter.dbch_handle = driver_handle;
    handle_filter.dbch_eventguid = kLumraDriverEventGuid;
    handle_filter.dbch_nameoffset = 0;

    // Held across both registrations, so a release on another thread runs either before them or
    // after them and not in between.
    std::lock_guard<std::mutex> lock(g_notify_mutex);
    g_disk_interface_notify = RegisterDeviceNotificationW(recipient, &disk_filter, flags);
    if (g_disk_interface_notify == nullptr) {
        spdlog::error("Failed register disk device interface notify");
        return false;
    }
    // If this second registration fails, the disk registration stays in g_disk_interface_notify
    // until unregister_device_notifications releases it.
    g_driver_handle_notify = RegisterDeviceNotificationW(recipient, &handle_filter, flags);
    if (g_driver_handle_notify == nullptr) {
        spdlog::error("Failed register device interface notify");
        return false;
    }
    return true;
}

// Each handle is set to null once released, so a repeated call does nothing, and a partly failed
// registration is released just as far as it got.
void unregister_device_notifications() {
    std::lock_guard<std::mutex> lock(g_notify_mutex);
    if (g_driver_handle_notify != nullptr) {
        UnregisterDeviceNotification(g_driver_handle_notify);
        g_driver_handle_notify = nullptr;
    }
    if (g_disk_interface_notify != nullptr) {
        UnregisterDeviceNotification(g_disk_interface_notify);
        g_disk_interface_notify = nullptr;
    }
}

LRESULT CALLBACK console_wnd_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_DESTROY:
            // Puts WM_QUIT in the queue, which ends the message loop of
            // console_device_event_thread.
            PostQuitMessage(0);
            return 0;
        case WM_POWERBROADCAST:
            HandlePowerEvent(static_cast<DWORD>(wparam), reinterpret_cast<const void*>(lparam));
            return 0;
        case WM_DEVICECHANGE:
            // For these three events lparam is passed on as a broadcast record. Others stop here,
            // such as DBT_DEVNODES_CHANGED, which carries no record.
            if (wparam == DBT_DEVICEARRIVAL || wparam == DBT_DEVICEREMOVECOMPLETE ||
                wparam == DBT_CUSTOMEVENT) {
                HandleDeviceEvent(static_cast<DWORD>(wparam),
                                  reinterpret_cast<const DEV_BROADCAST_HDR*>(lparam));
            }
            return 0;
        default:
            return DefWindowProcW(window, message, wparam, lparam);
    }
}

// The window is created on the thread that runs the loop, because Windows delivers a window's
// messages to the thread that created it.
DWORD WINAPI console_device_event_thread(LPVOID driver_handle) {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = console_wnd_proc;
    window_class.lpszClassName = LW("ConsoleRegisterDeviceEvents");
    RegisterClassW(&window_class);

    HWND window = CreateWindowExW(0, LW("ConsoleRegisterDeviceEvents"), nullptr, WS_THICKFRAME,
                                  CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                  nullptr, nullptr, nullptr, nullptr);
    // Must come before the registration, which reads the window back through console_window() as
    // its recipient.
    g_console_window.store(window);

    // Without the window the server still runs, only without device events.
    register_device_notifications(static_cast<HANDLE>(driver_handle));

    MSG message;
    // GetMessageW returns 0 for WM_QUIT and -1 for an error. The comparison ends the loop on both,
    // and the registrations are then released either way.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    unregister_device_notifications();
    return 0;
}

}  // namespace lumra
