#include "internal/winsys/console_line.h"

#include <windows.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace lumractl::winsys {
namespace {

// Reads one line from its source; false when the source ended.
using LineReader = std::function<bool(std::string*)>;

// A read of one line, done on a thread of its own so that the waiting prompt can give up on
// it; the thread ends when its source (a stream, the console) gives the line or ends.
struct PendingRead {
    const void* source = nullptr;
    bool done = false;
    bool ok = false;
    std::string line;
};

struct ReadState {
    std::mutex mutex;
    std::condition_variable changed;
    bool interrupted = false;              // guarded by mutex
    std::shared_ptr<PendingRead> pending;  // guarded by mutex; under way or left behind
};

// Never destroyed: a read left behind may still end while the process exits.
ReadState& state() {
    static ReadState* s = new ReadState;
    return *s;
}

BOOL WINAPI on_console_ctrl(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
    ReadState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.interrupted = true;
    s.changed.notify_all();
    return TRUE;
}

void start_read(ReadState& s, const void* source, LineReader reader) {
    auto read = std::make_shared<PendingRead>();
    read->source = source;
    s.pending = read;
    std::thread([read, reader = std::move(reader)] {
        std::string text;
        const bool ok = reader(&text);
        ReadState& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        read->line = std::move(text);
        read->ok = ok;
        read->done = true;
        s.changed.notify_all();
    }).detach();
}

LineRead read_interruptible(const void* source, LineReader reader, std::string* line) {
    ReadState& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.pending && s.pending->source != source) {
        // Left behind on another source: that source's owner ends it.
        s.changed.wait(lock, [&] { return s.pending->done; });
        s.pending.reset();
    }
    s.interrupted = false;
    lock.unlock();
    // The handler is in place before the read begins: from then on Ctrl-C ends the wait.
    const bool handled = SetConsoleCtrlHandler(on_console_ctrl, TRUE) != FALSE;
    lock.lock();
    if (!s.pending) start_read(s, source, std::move(reader));
    std::shared_ptr<PendingRead> read = s.pending;
    s.changed.wait(lock, [&] { return read->done || s.interrupted; });
    const bool done = read->done;
    if (done) s.pending.reset();
    lock.unlock();
    if (handled) SetConsoleCtrlHandler(on_console_ctrl, FALSE);
    if (!done) return LineRead::kInterrupted;
    if (!read->ok) return LineRead::kEnd;
    *line = std::move(read->line);
    return LineRead::kLine;
}

// One line of the console's input as ReadFile gives it, the carriage return dropped.
bool read_console_line(HANDLE input, std::string* line) {
    for (;;) {
        char c = 0;
        DWORD got = 0;
        if (!ReadFile(input, &c, 1, &got, nullptr) || got == 0) return false;
        if (c == '\n') return true;
        if (c != '\r') line->push_back(c);
    }
}

}  // namespace

LineRead read_interruptible_line(std::istream& in, std::string* line) {
    return read_interruptible(
        &in, [&in](std::string* text) { return static_cast<bool>(std::getline(in, *text)); }, line);
}

LineRead read_interruptible_hidden_line(std::string* line) {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (input == INVALID_HANDLE_VALUE || !GetConsoleMode(input, &mode)) return LineRead::kEnd;
    if (!SetConsoleMode(input, mode & ~ENABLE_ECHO_INPUT)) return LineRead::kEnd;
    const LineRead read = read_interruptible(
        input, [input](std::string* text) { return read_console_line(input, text); }, line);
    // Echo is back also when the read was given up on.
    SetConsoleMode(input, mode);
    return read;
}

void wait_for_abandoned_read() {
    ReadState& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!s.pending) return;
    std::shared_ptr<PendingRead> read = s.pending;
    s.changed.wait(lock, [&] { return read->done; });
    if (s.pending == read) s.pending.reset();
}

}  // namespace lumractl::winsys
