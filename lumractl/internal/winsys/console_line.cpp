#include "internal/winsys/console_line.h"

#include <windows.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace lumractl::winsys {
namespace {

// A read of one line, done on a thread of its own so that the waiting prompt can give up on
// it; the thread ends when its stream gives the line or ends.
struct PendingRead {
    std::istream* in = nullptr;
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

void start_read(ReadState& s, std::istream& in) {
    auto read = std::make_shared<PendingRead>();
    read->in = &in;
    s.pending = read;
    std::thread([read] {
        std::string text;
        const bool ok = static_cast<bool>(std::getline(*read->in, text));
        ReadState& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        read->line = std::move(text);
        read->ok = ok;
        read->done = true;
        s.changed.notify_all();
    }).detach();
}

}  // namespace

LineRead read_interruptible_line(std::istream& in, std::string* line) {
    ReadState& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.pending && s.pending->in != &in) {
        // Left behind on another stream: that stream's owner ends it.
        s.changed.wait(lock, [&] { return s.pending->done; });
        s.pending.reset();
    }
    s.interrupted = false;
    lock.unlock();
    // The handler is in place before the read begins: from then on Ctrl-C ends the wait.
    const bool handled = SetConsoleCtrlHandler(on_console_ctrl, TRUE) != FALSE;
    lock.lock();
    if (!s.pending) start_read(s, in);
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

void wait_for_abandoned_read() {
    ReadState& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!s.pending) return;
    std::shared_ptr<PendingRead> read = s.pending;
    s.changed.wait(lock, [&] { return read->done; });
    if (s.pending == read) s.pending.reset();
}

}  // namespace lumractl::winsys
