// A Windows service that reports "start pending" and stays there until it is told to stop:
// the state of the storage service while its drives come up and before it answers calls.
#include <windows.h>

#include <winsvc.h>

#include <condition_variable>
#include <mutex>

namespace {

std::mutex g_mutex;
std::condition_variable g_cv;
bool g_stop = false;
SERVICE_STATUS_HANDLE g_status = nullptr;

void report(DWORD state) {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_STOPPED ? 0 : SERVICE_ACCEPT_STOP;
    status.dwWaitHint = 60000;
    SetServiceStatus(g_status, &status);
}

DWORD WINAPI handler(DWORD control, DWORD, LPVOID, LPVOID) {
    if (control != SERVICE_CONTROL_STOP) return NO_ERROR;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_stop = true;
    g_cv.notify_all();
    return NO_ERROR;
}

void WINAPI service_main(DWORD, LPWSTR*) {
    g_status = RegisterServiceCtrlHandlerExW(reinterpret_cast<LPCWSTR>(u"LumraServer"), handler,
                                             nullptr);
    report(SERVICE_START_PENDING);
    std::unique_lock<std::mutex> lock(g_mutex);
    g_cv.wait(lock, [] { return g_stop; });
    report(SERVICE_STOPPED);
}

}  // namespace

int main() {
    static WCHAR name[] = u"LumraServer";
    SERVICE_TABLE_ENTRYW table[] = {{name, service_main}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
