/*
 * Starts a command with its standard output tied to an anonymous pipe, reads the pipe until the
 * command's side closes, and only then waits for the process. Both failure exits return before out
 * is cleared, so the caller's string keeps its old content when nothing was launched.
 */
#include "os_exec.h"

#include <cstring>
#include <vector>

#include "file_io.h"
#include "logger.h"
#include "lumra_errno.h"
#include "win_api.h"

int os_exec(const std::string& command_line, std::string& out) {
    SECURITY_ATTRIBUTES inheritable{};
    inheritable.nLength = sizeof inheritable;
    inheritable.lpSecurityDescriptor = nullptr;
    // CreateProcessA can hand the write end to the child only if the handle itself is inheritable,
    // in addition to the TRUE it gets for handle inheritance.
    inheritable.bInheritHandle = TRUE;

    HANDLE read_end = INVALID_HANDLE_VALUE;
    HANDLE write_end = INVALID_HANDLE_VALUE;
    if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) {
        lumra::log()->error("Create stdout pipe pair failed.({})\n", GetLastError());
        return -lumra::kENOSYS;
    }

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    startup.hStdOutput = write_end;
    startup.hStdInput = nullptr;
    startup.hStdError = nullptr;

    PROCESS_INFORMATION process{};
    // CreateProcessA may write into the command line, so it gets a copy of its own.
    std::vector<char> line(command_line.begin(), command_line.end());
    line.push_back('\0');
    if (!CreateProcessA(nullptr, line.data(), &inheritable, &inheritable, TRUE, 0, nullptr,
                        nullptr, &startup, &process)) {
        // Saved first, because the logging that follows may change the thread's last error.
        DWORD error = GetLastError();
        lumra::log()->debug("os_exec ({})\n", command_line);
        lumra::log()->error("os_exec launch failed. ({})\n", error);
        close_and_invalidate_handle(read_end);
        close_and_invalidate_handle(write_end);
        return -lumra::kENOSYS;
    }

    // Without closing our copy of the write end the pipe never reports its end.
    close_and_invalidate_handle(write_end);
    out.clear();
    char chunk[64];
    DWORD read = 0;
    // ReadFile fails once the last write end is closed and the pipe is drained, which ends the
    // loop. Waiting for the process before draining could hang: a child blocked on a full pipe
    // never exits.
    while (ReadFile(read_end, chunk, sizeof chunk, &read, nullptr)) {
        out.append(chunk, strnlen(chunk, read));
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    close_and_invalidate_handle(process.hProcess);
    close_and_invalidate_handle(process.hThread);
    close_and_invalidate_handle(read_end);
    return 0;
}
