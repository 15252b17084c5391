// A hidden window on its own thread, registered for disk-interface notifications, that keeps
// every WM_DEVICECHANGE it receives: the console-mode set-up of the service.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "../support/sim_root.h"
#include "win_helpers.h"

namespace lumra::sim::testing {

// One WM_DEVICECHANGE as record() saw it. Fields the message does not carry keep their defaults: a
// zero lparam leaves all but dbt and thread empty, and event_guid stays zero for interface
// records.
struct Received {
    DWORD dbt = 0;
    std::string name;  // interface path of arrival/removal records
    GUID event_guid{};
    int32_t code = 0;
    std::string text;  // custom event text
    DWORD size = 0;
    DWORD thread = 0;
};

// One instance may be alive at a time, because proc() finds its object through the static self_.
// The window thread appends to received_ under mutex_, and callers get copies.
class NotifyWindow {
public:
    // `device`: also register for the handle events of this device handle.
    explicit NotifyWindow(HANDLE device = nullptr) : device_(device) {
        // Started in the body, after ready_ and the other members are initialised, because run()
        // uses them at once. The wait below then makes hwnd_ and the registration handles readable
        // without a lock.
        thread_ = std::thread([this] { run(); });
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return ready_; });
    }
    ~NotifyWindow() { stop(); }

    void stop() {
        // The destructor calls stop() again after an explicit stop(); the joined thread makes that
        // call a no-op.
        if (!thread_.joinable()) return;
        // Posted to the window because PostQuitMessage would end the message loop of the calling
        // thread instead.
        PostMessageW(hwnd_, WM_QUIT, 0, 0);
        thread_.join();
    }
    // Waits until `count` records with the given code arrived (or the test ran out of patience).
    std::vector<Received> wait_for(DWORD dbt, size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Counts from construction, not from the previous call. On a timeout the records so far
        // are returned, so callers must check the size.
        cv_.wait_for(lock, testing::kPatience, [&] { return of_kind_locked(dbt).size() >= count; });
        return of_kind_locked(dbt);
    }
    std::vector<Received> all() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    HWND hwnd() const { return hwnd_; }
    DWORD thread_id() const { return thread_id_; }
    HDEVNOTIFY interface_registration() const { return interface_reg_; }
    HDEVNOTIFY handle_registration() const { return handle_reg_; }

private:
    static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
        if (msg == WM_DEVICECHANGE) self_->record(static_cast<DWORD>(wparam), lparam);
        return DefWindowProcW(hwnd, msg, wparam, lparam);
    }

    void record(DWORD dbt, LPARAM lparam) {
        Received r;
        r.dbt = dbt;
        r.thread = GetCurrentThreadId();
        if (lparam) {
            const auto* hdr = reinterpret_cast<const DEV_BROADCAST_HDR*>(lparam);
            r.size = hdr->dbch_size;
            if (hdr->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
                r.name = n(reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lparam)->dbcc_name);
            } else if (hdr->dbch_devicetype == DBT_DEVTYP_HANDLE) {
                const auto* h = reinterpret_cast<const DEV_BROADCAST_HANDLE*>(lparam);
                r.event_guid = h->dbch_eventguid;
                // The custom data is a 4-byte code followed by NUL-terminated text, so the text
                // starts at byte 4.
                if (dbt == DBT_CUSTOMEVENT) {
                    std::memcpy(&r.code, h->dbch_data, 4);
                    r.text = reinterpret_cast<const char*>(h->dbch_data + 4);
                }
            }
        }
        // The record is built before locking, so the mutex covers just the append that waiting
        // threads look at.
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(r);
        cv_.notify_all();
    }

    // The caller must hold mutex_; wait_for() runs this inside its predicate, where locking again
    // would deadlock.
    std::vector<Received> of_kind_locked(DWORD dbt) const {
        std::vector<Received> out;
        for (const auto& r : received_)
            if (r.dbt == dbt) out.push_back(r);
        return out;
    }

    void run() {
        // Set before CreateWindowExW, which can already send messages to proc().
        self_ = this;
        thread_id_ = GetCurrentThreadId();
        WNDCLASSW cls{};
        cls.lpfnWndProc = proc;
        cls.lpszClassName = u"ConsoleRegisterDeviceEvents";
        RegisterClassW(&cls);
        // A top-level window without WS_VISIBLE: it stays hidden, yet can receive broadcasts,
        // which a message-only window cannot.
        hwnd_ = CreateWindowExW(0, cls.lpszClassName, nullptr, WS_THICKFRAME, CW_USEDEFAULT, CW_USEDEFAULT,
                                CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
        DEV_BROADCAST_DEVICEINTERFACE_W filter{};
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = GUID_DEVINTERFACE_DISK;
        interface_reg_ = RegisterDeviceNotificationW(hwnd_, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
        if (device_) {
            DEV_BROADCAST_HANDLE hf{};
            hf.dbch_size = sizeof hf;
            hf.dbch_devicetype = DBT_DEVTYP_HANDLE;
            hf.dbch_handle = device_;
            handle_reg_ = RegisterDeviceNotificationW(hwnd_, &hf, DEVICE_NOTIFY_WINDOW_HANDLE);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ready_ = true;
            cv_.notify_all();
        }
        MSG msg;
        // WM_QUIT makes GetMessageW return 0 and an error makes it return -1; both end the loop.
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (interface_reg_) UnregisterDeviceNotification(interface_reg_);
        if (handle_reg_) UnregisterDeviceNotification(handle_reg_);
        // Windows lets a window be destroyed by its creating thread alone, so the clean-up happens
        // here and not in stop(). The class can be unregistered once its window is gone.
        DestroyWindow(hwnd_);
        UnregisterClassW(cls.lpszClassName, nullptr);
    }

    static inline NotifyWindow* self_ = nullptr;
    HANDLE device_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool ready_ = false;
    HWND hwnd_ = nullptr;
    DWORD thread_id_ = 0;
    HDEVNOTIFY interface_reg_ = nullptr;
    HDEVNOTIFY handle_reg_ = nullptr;
    std::vector<Received> received_;
};

}  // namespace lumra::sim::testing
