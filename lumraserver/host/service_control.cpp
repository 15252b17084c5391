#include "lumraserver/host/service_control.h"

#include <grpcpp/grpcpp.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <mutex>

#include "lumraserver/host/device_events.h"
#include "lumraserver/host/event_log.h"
#include "lumraserver/host/host_state.h"
#include "lumraserver/host/server_main.h"
#include "lumraserver/host/service_core.h"

namespace lumra {

namespace {

constexpr DWORD kAcceptedControls =
    SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_POWEREVENT | SERVICE_ACCEPT_PRESHUTDOWN;

// The service thread and the dispatcher thread both report; one lock keeps each state change
// and its report together, so a stop during start-up can never be overwritten by RUNNING.
std::mutex g_status_mutex;
SERVICE_STATUS_HANDLE g_status_handle = nullptr;  // guarded by g_status_mutex
SERVICE_STATUS g_status{};                        // guarded by g_status_mutex
DWORD g_state = SERVICE_STOPPED;                  // guarded by g_status_mutex
DWORD g_checkpoint = 1;                           // guarded by g_status_mutex; never reset

std::mutex g_server_mutex;
grpc::Server* g_grpc_server = nullptr;  // guarded by g_server_mutex

void report_locked(DWORD state, DWORD exit_code, DWORD wait_hint) {
    g_state = state;
    if (console_mode() || g_status_handle == nullptr) return;
    g_status.dwCurrentState = state;
    g_status.dwWin32ExitCode = exit_code;
    g_status.dwWaitHint = state == SERVICE_RUNNING ? 0 : wait_hint;
    switch (state) {
        case SERVICE_STOPPED:
            g_status.dwCheckPoint = 0;
            g_status.dwControlsAccepted = 0;
            break;
        case SERVICE_START_PENDING:
        case SERVICE_STOP_PENDING:
            g_status.dwCheckPoint = g_checkpoint++;
            g_status.dwControlsAccepted = kAcceptedControls;
            break;
        case SERVICE_RUNNING:
            g_status.dwCheckPoint = 0;
            g_status.dwControlsAccepted = kAcceptedControls;
            break;
        default:
            g_status.dwCheckPoint = g_checkpoint++;
            g_status.dwControlsAccepted = 0;
            break;
    }
    SetServiceStatus(g_status_handle, &g_status);
}

void set_preshutdown_timeout() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service =
        manager ? OpenServiceW(manager, LW("LumraServer"), SERVICE_ALL_ACCESS) : nullptr;
    SERVICE_PRESHUTDOWN_INFO info{};
    info.dwPreshutdownTimeout = kPreshutdownTimeoutMs;
    if (service == nullptr ||
        !ChangeServiceConfig2W(service, SERVICE_CONFIG_PRESHUTDOWN_INFO, &info)) {
        spdlog::error("ChangeServiceConfig2 failed, LastError={}", GetLastError());
    }
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
}

// Stop negotiated with the core: only when it agrees (or does not exist) is the service
// reported stopping, the notifications released and the server shut down.
void stop_if_core_agrees() {
    ServiceCore* core = service_object();
    if (core != nullptr && !core->PrepareShutdown()) return;
    report_service_status(SERVICE_STOP_PENDING, NO_ERROR, kPreshutdownTimeoutMs);
    unregister_device_notifications();
    shutdown_grpc_server();
}

}  // namespace

void report_service_status(DWORD state, DWORD exit_code, DWORD wait_hint) {
    std::lock_guard<std::mutex> lock(g_status_mutex);
    report_locked(state, exit_code, wait_hint);
}

bool report_running_if_starting() {
    std::lock_guard<std::mutex> lock(g_status_mutex);
    if (g_state != SERVICE_START_PENDING) return false;
    report_locked(SERVICE_RUNNING, NO_ERROR, 0);
    return true;
}

DWORD service_state() {
    std::lock_guard<std::mutex> lock(g_status_mutex);
    return g_state;
}

SERVICE_STATUS_HANDLE service_status_handle() {
    std::lock_guard<std::mutex> lock(g_status_mutex);
    return g_status_handle;
}

void WINAPI service_main(DWORD /*argc*/, LPWSTR* /*argv*/) {
    set_preshutdown_timeout();

    SERVICE_STATUS_HANDLE handle =
        RegisterServiceCtrlHandlerExW(LW("LumraServer"), service_ctrl_handler, nullptr);
    if (handle == nullptr) {
        DWORD error = GetLastError();
        spdlog::error("RegisterServiceCtrlHandlerEx failed: {}", error);
        report_service_error_event(LW("RegisterServiceCtrlHandlerEx"), error);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(g_status_mutex);
        g_status_handle = handle;
        g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        g_status.dwServiceSpecificExitCode = 0;
        report_locked(SERVICE_START_PENDING, NO_ERROR, kPreshutdownTimeoutMs);
    }
    server_main();
}

DWORD WINAPI service_ctrl_handler(DWORD control, DWORD event_type, LPVOID event_data,
                                  LPVOID /*context*/) {
    spdlog::debug("Service control: {}", control);
    switch (control) {
        case SERVICE_CONTROL_INTERROGATE: {
            std::lock_guard<std::mutex> lock(g_status_mutex);
            report_locked(g_state, NO_ERROR, 60000);
            return NO_ERROR;
        }
        case SERVICE_CONTROL_DEVICEEVENT:
            HandleDeviceEvent(event_type, static_cast<const DEV_BROADCAST_HDR*>(event_data));
            return NO_ERROR;
        case SERVICE_CONTROL_POWEREVENT:
            HandlePowerEvent(event_type, event_data);
            return NO_ERROR;
        case SERVICE_CONTROL_PRESHUTDOWN:
            // The system waits for us; the fixed wait gives work in flight time to settle before
            // the core is asked, and the reports keep the system from treating us as hung.
            report_service_status(SERVICE_STOP_PENDING, NO_ERROR, 60000);
            for (int i = 0; i < kPreshutdownWaitSeconds; ++i) {
                Sleep(1000);
                report_service_status(SERVICE_STOP_PENDING, NO_ERROR, 60000);
            }
            stop_if_core_agrees();
            return NO_ERROR;
        case SERVICE_CONTROL_STOP:
            stop_if_core_agrees();
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void HandlePowerEvent(DWORD event_type, const void* /*event_data*/) {
    if (event_type == PBT_APMSUSPEND) {
        spdlog::debug("HandlePowerEvent PBT_APMSUSPEND");
    } else if (event_type == PBT_APMRESUMESUSPEND) {
        spdlog::debug("HandlePowerEvent PBT_APMRESUMESUSPEND");
    }
}

BOOL WINAPI console_ctrl_handler(DWORD ctrl_type) {
    if (ctrl_type == CTRL_C_EVENT) {
        ServiceCore* core = service_object();
        if (core == nullptr || core->PrepareShutdown()) {
            shutdown_grpc_server();
        } else {
            spdlog::warn("prepare shutdown failed");
        }
    }
    return TRUE;
}

void publish_grpc_server(grpc::Server* server) {
    std::lock_guard<std::mutex> lock(g_server_mutex);
    g_grpc_server = server;
}

void withdraw_grpc_server() {
    std::lock_guard<std::mutex> lock(g_server_mutex);
    g_grpc_server = nullptr;
}

bool grpc_server_exists() {
    std::lock_guard<std::mutex> lock(g_server_mutex);
    return g_grpc_server != nullptr;
}

void shutdown_grpc_server(std::chrono::milliseconds grace) {
    // Held across the shutdown so the server main cannot delete the server under us.
    std::lock_guard<std::mutex> lock(g_server_mutex);
    if (g_grpc_server == nullptr) return;
    // A listener stream stays open until its client hangs up; the shutdown would wait for it.
    if (ServiceCore* core = service_object()) core->before_server_shutdown();
    g_grpc_server->Shutdown(std::chrono::system_clock::now() + grace);
}

}  // namespace lumra
