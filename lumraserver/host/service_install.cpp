/*
 * Registers and removes the service through the service control manager. Both functions open the
 * manager first, then the service, and close the handles in reverse; a failed step is reported
 * with its Windows error code and ends the work without a retry or a return value.
 */
#include "lumraserver/host/service_install.h"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <string>

#include "lumraserver/platform/win_api.h"

namespace lumra {

void install_service() {
    WCHAR own_path[MAX_PATH] = {};
    DWORD length = GetModuleFileNameW(nullptr, own_path, MAX_PATH);
    // A path that does not fit returns the buffer size, so length == MAX_PATH means it was cut
    // short and must not be registered.
    if (length == 0 || length >= MAX_PATH) {
        spdlog::error("Cannot install service: {}", GetLastError());
        return;
    }
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
        spdlog::error("OpenSCManager failed: {}", GetLastError());
        return;
    }
    // Unquoted, a path such as C:\A B\x.exe could be read as the program C:\A with arguments.
    std::basic_string<WCHAR> image = LW("\"");
    image += own_path;
    image += LW("\"");
    SC_HANDLE service =
        CreateServiceW(manager, LW("LumraServer"), LW("LumraServer"), SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                       image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (service == nullptr) {
        spdlog::error("CreateService failed: {}", GetLastError());
    } else {
        spdlog::info("Service installed successfully");
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
}

void uninstall_service() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
        std::printf("OpenSCManager failed (%d)\n", static_cast<int>(GetLastError()));
        std::fflush(stdout);
        return;
    }
    // DELETE is the only right DeleteService needs.
    SC_HANDLE service = OpenServiceW(manager, LW("LumraServer"), DELETE);
    if (service == nullptr) {
        std::printf("OpenService failed (%d)\n", static_cast<int>(GetLastError()));
    } else {
        // This only marks the service for deletion; it disappears once it has stopped and its last
        // open handle is closed.
        if (DeleteService(service)) {
            std::printf("Service deleted successfully\n");
        } else {
            std::printf("DeleteService failed (%d)\n", static_cast<int>(GetLastError()));
        }
        CloseServiceHandle(service);
    }
    std::fflush(stdout);
    CloseServiceHandle(manager);
}

}  // namespace lumra
