/*
 * Runs a program to its end and returns its output and exit code. The arguments are quoted into
 * one command line, the child writes standard output and standard error into the same pipe, and
 * the parent reads until that pipe ends before it waits for the process. On failure error holds
 * the reason, and started tells a failed start from a bad exit code.
 */
#include "internal/winsys/winsys.h"

#include <windows.h>

#include <fmt/format.h>

#include "internal/winsys/wide_text.h"

namespace lumractl::winsys {
namespace {

// One argument of a command line, quoted the way the C runtime splits it again.
std::string quote_argument(const std::string& arg) {
    // An empty argument needs quotes too, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Backslashes are special only before a quote: there each is doubled and one more
            // escapes the quote, so one backslash and a quote become three backslashes and a
            // quote.
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    // Doubled because the closing quote follows; a trailing backslash would otherwise escape it.
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

}  // namespace

ProgramResult run_program(const std::string& program, const std::vector<std::string>& args) {
    ProgramResult result;
    // The program path is always quoted: unquoted, a path with blanks would let
    // "C:\Program.exe" run in its place.
    std::string line = "\"" + program + "\"";
    for (const auto& a : args) line += " " + quote_argument(a);

    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof(sa);
    sa.bInheritHandle = TRUE;
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &sa, 0)) {
        result.error = fmt::format("CreatePipe failed: error {}", GetLastError());
        return result;
    }
#ifdef _WIN32
    // The child needs only the write end.
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
#endif

    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = write_end;
    si.hStdError = write_end;
    PROCESS_INFORMATION pi{};
    std::u16string wline = to_wide(line);
    BOOL created = CreateProcessW(nullptr, wide_ptr(wline), nullptr, nullptr, TRUE, 0, nullptr,
                                  nullptr, &si, &pi);
    // Read before CloseHandle, which may change it.
    DWORD create_error = created ? 0 : GetLastError();
    // The pipe ends only when its last write handle is closed; with this copy open, the read loop
    // would never finish.
    CloseHandle(write_end);
    if (!created) {
        CloseHandle(read_end);
        result.error = fmt::format("failed to start {}: error {}", program, create_error);
        return result;
    }
    result.started = true;
    char buffer[4096];
    DWORD got = 0;
    // Reading comes before waiting: a child that fills the pipe blocks until someone reads, and
    // the wait would then last forever.
    while (ReadFile(read_end, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
        result.output.append(buffer, got);
    }
    CloseHandle(read_end);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD exit_code = 0;
    GetExitCodeProcess(pi.hProcess, &exit_code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    result.exit_code = exit_code;
    if (exit_code != 0) result.error = fmt::format("exit status {}", exit_code);
    return result;
}

}  // namespace lumractl::winsys
