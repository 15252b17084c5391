// Standard handles, console control events and console modes.
#include "lumrasim/console.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include <windows.h>

#include "file_object.h"
#include "lumrasim/control.h"
#include "lumrasim/process.h"
#include "lumrasim/runtime.h"
#include "lumrasim/trace.h"

using namespace lumra::sim;

namespace {

struct StdHandles {
    std::mutex mutex;
    HANDLE handles[3] = {};  // guarded by mutex; input, output, error
};

StdHandles& std_handles() {
    // Built on first use, so that objects of static initialisation may call SetStdHandle.
    static StdHandles* s = [] {
        auto* t = new StdHandles;
        for (int fd = 0; fd < 3; ++fd) {
            auto obj = std::make_shared<StreamObject>(fd, false);
            obj->seekable = false;
            obj->access = fd == 0 ? GENERIC_READ : GENERIC_WRITE;
            obj->file_type_ = ::isatty(fd) ? FILE_TYPE_CHAR : FILE_TYPE_PIPE;
            t->handles[fd] = insert_handle(obj);
        }
        return t;
    }();
    return *s;
}

int std_index(DWORD which) {
    if (which == STD_INPUT_HANDLE) return 0;
    if (which == STD_OUTPUT_HANDLE) return 1;
    if (which == STD_ERROR_HANDLE) return 2;
    return -1;
}

struct CtrlHandlers {
    std::mutex mutex;
    std::vector<PHANDLER_ROUTINE> list;  // guarded by mutex
};

// Built on first use and never destroyed: handlers are registered from static initialisation
// on, and a console event may arrive while the process runs its exit-time destructors.
CtrlHandlers& ctrl_handlers() {
    static CtrlHandlers* h = new CtrlHandlers;
    return *h;
}
int g_signal_pipe[2] = {-1, -1};

void on_signal(int sig) {
    char c = sig == SIGINT ? char(CTRL_C_EVENT) : char(CTRL_CLOSE_EVENT);
    if (g_signal_pipe[1] >= 0) {
        ssize_t n = ::write(g_signal_pipe[1], &c, 1);
        (void)n;
    }
}

// Signals are turned into console events on a thread of their own; a signal handler may not
// call into the program.
void install_signal_bridge() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
        std::thread([] {
            char c;
            while (::read(g_signal_pipe[0], &c, 1) == 1) console_ctrl(static_cast<uint32_t>(c));
        }).detach();
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &sa, nullptr);
        ::sigaction(SIGTERM, &sa, nullptr);
    });
}

const bool g_ctrl_message = [] {
    control::register_handler("console_ctrl", [](const control::Message& m) {
        console_ctrl(m.body.value("ctrl", 0u));
        return control::Message{};
    });
    return true;
}();

}  // namespace

namespace lumra::sim {

void console_ctrl(uint32_t type) {
    trace::emit("console.ctrl", {{"ctrl", type}});
    // Windows calls the handlers on a new thread, the most recently added first, until one
    // returns TRUE; without one that does, the process ends.
    std::thread t([type] {
        std::vector<PHANDLER_ROUTINE> handlers;
        {
            std::lock_guard<std::mutex> g(ctrl_handlers().mutex);
            handlers.assign(ctrl_handlers().list.rbegin(), ctrl_handlers().list.rend());
        }
        bool handled = false;
        for (auto h : handlers) {
            if (h(type)) {
                handled = true;
                break;
            }
        }
        if (!handled || type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT ||
            type == CTRL_SHUTDOWN_EVENT) {
            std::fflush(nullptr);
            process::record_exit_code(handled ? 0 : 0xC000013A);
            ::_exit(handled ? 0 : 130);
        }
    });
    t.join();
}

bool console_ctrl(pid_t pid, uint32_t type) {
    bool ok = false;
    control::Message m;
    m.body = {{"type", "console_ctrl"}, {"ctrl", type}};
    control::request(pid, m, 10000, &ok);
    return ok;
}

}  // namespace lumra::sim

extern "C" {

HANDLE WINAPI GetStdHandle(DWORD which) {
    int i = std_index(which);
    if (i < 0) {
        set_error(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
    auto& s = std_handles();
    std::lock_guard<std::mutex> g(s.mutex);
    return s.handles[i];
}

BOOL WINAPI SetStdHandle(DWORD which, HANDLE h) {
    int i = std_index(which);
    if (i < 0) {
        set_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Only the Win32 table changes: descriptors 0 to 2 stay where they were, so printf still
    // reaches the inherited standard output.
    auto& s = std_handles();
    std::lock_guard<std::mutex> g(s.mutex);
    s.handles[i] = h;
    return TRUE;
}

BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
    ensure_runtime();
    if (auto f = SIM_FAULT_POINT("win32.SetConsoleCtrlHandler")) return fail_with(f);
    if (!handler) {
        set_error(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> g(ctrl_handlers().mutex);
        if (add) {
            ctrl_handlers().list.push_back(handler);
        } else {
            auto it = std::find(ctrl_handlers().list.rbegin(), ctrl_handlers().list.rend(), handler);
            if (it == ctrl_handlers().list.rend()) {
                set_error(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
            ctrl_handlers().list.erase(std::next(it).base());
        }
    }
    install_signal_bridge();
    return TRUE;
}

BOOL WINAPI GetConsoleMode(HANDLE h, LPDWORD mode) {
    ensure_runtime();
    if (auto f = SIM_FAULT_POINT("win32.GetConsoleMode")) return fail_with(f);
    auto io = handle_as<IoObject>(h);
    termios t;
    if (!io || io->host_fd() < 0 || ::tcgetattr(io->host_fd(), &t) != 0) {
        set_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    DWORD m = 0;
    if (t.c_lflag & ECHO) m |= ENABLE_ECHO_INPUT;
    if (t.c_lflag & ICANON) m |= ENABLE_LINE_INPUT;
    if (t.c_lflag & ISIG) m |= ENABLE_PROCESSED_INPUT;
    *mode = m;
    return TRUE;
}

BOOL WINAPI SetConsoleMode(HANDLE h, DWORD mode) {
    ensure_runtime();
    if (auto f = SIM_FAULT_POINT("win32.SetConsoleMode")) return fail_with(f);
    auto io = handle_as<IoObject>(h);
    termios t;
    if (!io || io->host_fd() < 0 || ::tcgetattr(io->host_fd(), &t) != 0) {
        set_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    auto flag = [&](tcflag_t bit, bool on) { t.c_lflag = on ? (t.c_lflag | bit) : (t.c_lflag & ~bit); };
    flag(ECHO, mode & ENABLE_ECHO_INPUT);
    flag(ICANON, mode & ENABLE_LINE_INPUT);
    flag(ISIG, mode & ENABLE_PROCESSED_INPUT);
    if (::tcsetattr(io->host_fd(), TCSANOW, &t) != 0) {
        set_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

intptr_t _get_osfhandle(int fd) {
    if (fd >= 0 && fd <= 2) {
        // The handles that wrap the inherited descriptors.
        auto& s = std_handles();
        (void)s;
    }
    auto obj = std::make_shared<StreamObject>(fd, false);
    obj->seekable = ::lseek(fd, 0, SEEK_CUR) >= 0;
    obj->access = GENERIC_READ | GENERIC_WRITE;
    return reinterpret_cast<intptr_t>(insert_handle(obj));
}

int _open_osfhandle(intptr_t osfhandle, int) {
    auto io = handle_as<IoObject>(reinterpret_cast<HANDLE>(osfhandle));
    if (!io || io->host_fd() < 0) {
        errno = EBADF;
        return -1;
    }
    // A descriptor of its own, so that fclose of the FILE* leaves the handle usable.
    return ::fcntl(io->host_fd(), F_DUPFD_CLOEXEC, 3);
}

FILE* _fdopen(int fd, const char* mode) { return ::fdopen(fd, mode); }

int _isatty(int fd) { return ::isatty(fd); }

}  // extern "C"
