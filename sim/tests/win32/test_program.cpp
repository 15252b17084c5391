// A small program of the simulated host for the process and service tests:
//   (no argument)   a service: dispatcher, handler, the usual status reports
//   echo TEXT CODE  prints TEXT and exits with CODE
//   big BYTES       prints BYTES bytes of a pattern
#include <cstdio>
#include <cstdlib>
#include <string>

#include <windows.h>

#include "lumrasim/text.h"

namespace {

// A user control whose handler stalls, for the SCM's bound on a handler's time.
constexpr DWORD kControlThatNeverReturns = 201;
// A user control that stops the service and returns only after service_main has returned.
constexpr DWORD kStopThatReturnsLate = 202;

SERVICE_STATUS_HANDLE g_status = nullptr;
SERVICE_STATUS g_report{};
HANDLE g_stop = nullptr;

void report(DWORD state, DWORD hint) {
    g_report.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    g_report.dwCurrentState = state;
    g_report.dwControlsAccepted = state == SERVICE_STOPPED ? 0 : 0x141;
    g_report.dwWaitHint = hint;
    g_report.dwCheckPoint = (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : g_report.dwCheckPoint + 1;
    SetServiceStatus(g_status, &g_report);
}

DWORD WINAPI handler(DWORD control, DWORD, LPVOID, LPVOID) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
            report(SERVICE_STOP_PENDING, 120000);
            SetEvent(g_stop);
            return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE:
            report(g_report.dwCurrentState, 0);
            return NO_ERROR;
        case SERVICE_CONTROL_PRESHUTDOWN:
            // A long wait here holds every later control, as it would on Windows.
            for (int i = 0; i < 3; ++i) {
                report(SERVICE_STOP_PENDING, 60000);
                Sleep(1000);
            }
            SetEvent(g_stop);
            return NO_ERROR;
        case SERVICE_CONTROL_DEVICEEVENT:
        case SERVICE_CONTROL_POWEREVENT:
            return NO_ERROR;
        case kStopThatReturnsLate:
            // service_main has reported STOPPED and returned before the handler returns, so the
            // process ends as soon as the dispatcher is done with this control.
            report(SERVICE_STOP_PENDING, 120000);
            SetEvent(g_stop);
            Sleep(100);
            return NO_ERROR;
        case kControlThatNeverReturns:
            Sleep(INFINITE);
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI service_main(DWORD, LPWSTR*) {
    g_status = RegisterServiceCtrlHandlerExW(u"SimTest", handler, nullptr);
    g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    report(SERVICE_START_PENDING, 120000);
    report(SERVICE_RUNNING, 0);
    WaitForSingleObject(g_stop, INFINITE);
    report(SERVICE_STOPPED, 0);
}

}  // namespace

int wmain(int argc, WCHAR** argv) {
    std::string mode = argc > 1 ? lumra::sim::utf16_to_utf8(argv[1]) : "";
    if (mode == "echo" && argc > 3) {
        std::printf("%s", lumra::sim::utf16_to_utf8(argv[2]).c_str());
        return _wtoi(argv[3]);
    }
    if (mode == "big" && argc > 2) {
        int n = _wtoi(argv[2]);
        for (int i = 0; i < n; ++i) std::putchar('a' + i % 26);
        return 0;
    }
    WCHAR name[] = u"SimTest";
    SERVICE_TABLE_ENTRYW table[] = {{name, service_main}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
        DWORD err = GetLastError();
        HANDLE source = RegisterEventSourceW(nullptr, u"SimTest");
        WCHAR text[80];
        swprintf_s(text, 80, u"StartServiceCtrlDispatcher failed with %d", static_cast<int>(err));
        LPCWSTR strings[2] = {u"SimTest", text};
        ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 0xC0020001, nullptr, 2, 0, strings, nullptr);
        DeregisterEventSource(source);
        return 1001;
    }
    return 0;
}
