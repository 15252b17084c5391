// Windows are owned by the thread that creates them; each thread that makes a window or
// message call gets a queue. Posted messages wait in the queue; sent messages from other
// threads are run by the owner inside its GetMessageW / PeekMessageW, while the sender waits.
// When a thread ends, its windows and its queue go with it, as on Windows: a sender waiting
// for it is answered with 0, later sends and posts fail with an invalid handle.
#include "message_queue.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <vector>

#include "lumrasim/text.h"

namespace lumra::sim {

namespace {

inline constexpr DWORD kErrorInvalidWindowHandle = 1400;
inline constexpr DWORD kErrorCannotFindWndClass = 1407;
inline constexpr DWORD kErrorClassAlreadyExists = 1410;

struct SentMessage {
    HWND hwnd;
    UINT msg;
    WPARAM wparam;
    LPARAM lparam;
    LRESULT result = 0;
    bool done = false;
};

struct ThreadQueue {
    DWORD thread_id = 0;
    std::deque<MSG> posted;                          // guarded by g_mutex
    std::deque<std::shared_ptr<SentMessage>> sent;   // guarded by g_mutex
    std::condition_variable cv;                      // waits on g_mutex
};

struct Window {
    std::u16string class_name;
    WNDPROC proc = nullptr;
    DWORD owner = 0;
};

std::mutex g_mutex;
std::condition_variable g_sent_done;                          // waits on g_mutex
std::map<DWORD, std::shared_ptr<ThreadQueue>> g_queues;        // guarded by g_mutex
std::map<std::u16string, WNDPROC> g_classes;                   // guarded by g_mutex; lower-case names
std::map<uintptr_t, Window> g_windows;                         // guarded by g_mutex
uintptr_t g_next_window = 0x10010;                             // guarded by g_mutex

std::u16string wide(LPCWSTR s) {
    std::u16string out;
    if (s)
        for (; *s; ++s) out += *s;
    return out;
}

std::shared_ptr<ThreadQueue> queue_of_locked(DWORD tid, bool create) {
    auto it = g_queues.find(tid);
    if (it != g_queues.end()) return it->second;
    if (!create) return nullptr;
    auto q = std::make_shared<ThreadQueue>();
    q->thread_id = tid;
    g_queues[tid] = q;
    return q;
}

// Removes the windows and the queue of a thread that ends; waiting senders see their window
// gone.
void thread_ended(DWORD tid) {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto it = g_windows.begin(); it != g_windows.end();)
        it = it->second.owner == tid ? g_windows.erase(it) : std::next(it);
    g_queues.erase(tid);
    g_sent_done.notify_all();
}

// Lives as long as the thread that made its queue; its end is the thread's end.
struct QueueOwner {
    DWORD tid = 0;
    ~QueueOwner() {
        if (tid) thread_ended(tid);
    }
};

std::shared_ptr<ThreadQueue> own_queue_locked() {
    thread_local QueueOwner owner;
    owner.tid = GetCurrentThreadId();
    return queue_of_locked(owner.tid, true);
}

WNDPROC proc_of_locked(HWND hwnd) {
    auto it = g_windows.find(reinterpret_cast<uintptr_t>(hwnd));
    return it == g_windows.end() ? nullptr : it->second.proc;
}

// Runs the sent messages waiting for this thread; called and returns with the lock held.
void run_sent_locked(std::unique_lock<std::mutex>& lock, ThreadQueue& q) {
    while (!q.sent.empty()) {
        auto m = q.sent.front();
        q.sent.pop_front();
        WNDPROC proc = proc_of_locked(m->hwnd);
        lock.unlock();
        const LRESULT r = proc ? proc(m->hwnd, m->msg, m->wparam, m->lparam) : 0;
        lock.lock();
        m->result = r;
        m->done = true;
        g_sent_done.notify_all();
    }
}

bool matches(const MSG& m, HWND hwnd, UINT lo, UINT hi) {
    // WM_QUIT is retrieved whatever the filter says.
    if (m.message == WM_QUIT) return true;
    if (hwnd && m.hwnd != hwnd) return false;
    if (lo == 0 && hi == 0) return true;
    return m.message >= lo && m.message <= hi;
}

bool take_posted_locked(ThreadQueue& q, MSG* out, HWND hwnd, UINT lo, UINT hi, bool remove) {
    for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
        if (!matches(*it, hwnd, lo, hi)) continue;
        *out = *it;
        if (remove) q.posted.erase(it);
        return true;
    }
    return false;
}

bool post_locked(ThreadQueue& q, HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
    MSG m{};
    m.hwnd = hwnd;
    m.message = msg;
    m.wParam = w;
    m.lParam = l;
    m.time = static_cast<DWORD>(GetTickCount64());
    q.posted.push_back(m);
    q.cv.notify_all();
    return true;
}

}  // namespace

bool send_to_window(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, LRESULT* result) {
    std::unique_lock<std::mutex> lock(g_mutex);
    auto it = g_windows.find(reinterpret_cast<uintptr_t>(hwnd));
    if (it == g_windows.end()) return false;
    const DWORD owner = it->second.owner;
    if (owner == GetCurrentThreadId()) {
        WNDPROC proc = it->second.proc;
        lock.unlock();
        *result = proc(hwnd, msg, wparam, lparam);
        return true;
    }
    auto q = queue_of_locked(owner, true);
    auto m = std::make_shared<SentMessage>(SentMessage{hwnd, msg, wparam, lparam});
    q->sent.push_back(m);
    q->cv.notify_all();
    // The window may go away while we wait; then the message is answered with 0.
    g_sent_done.wait(lock, [&] { return m->done || !g_windows.count(reinterpret_cast<uintptr_t>(hwnd)); });
    *result = m->result;
    return true;
}

std::vector<HWND> live_windows() {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<HWND> out;
    for (const auto& [value, w] : g_windows) out.push_back(reinterpret_cast<HWND>(value));
    return out;
}

bool window_exists(HWND hwnd) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_windows.count(reinterpret_cast<uintptr_t>(hwnd)) != 0;
}

}  // namespace lumra::sim

using namespace lumra::sim;

ATOM WINAPI RegisterClassW(const WNDCLASSW* lpWndClass) {
    if (!lpWndClass || !lpWndClass->lpszClassName || !lpWndClass->lpfnWndProc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    own_queue_locked();
    const std::u16string name = ascii_lower(wide(lpWndClass->lpszClassName));
    if (g_classes.count(name)) {
        SetLastError(kErrorClassAlreadyExists);
        return 0;
    }
    g_classes[name] = lpWndClass->lpfnWndProc;
    return static_cast<ATOM>(0xC000 + g_classes.size());
}

BOOL WINAPI UnregisterClassW(LPCWSTR lpClassName, HINSTANCE) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_classes.erase(ascii_lower(wide(lpClassName))) == 0) {
        SetLastError(kErrorCannotFindWndClass);
        return FALSE;
    }
    return TRUE;
}

HWND WINAPI CreateWindowExW(DWORD, LPCWSTR lpClassName, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE,
                            LPVOID) {
    std::lock_guard<std::mutex> lock(g_mutex);
    own_queue_locked();
    auto it = g_classes.find(ascii_lower(wide(lpClassName)));
    if (it == g_classes.end()) {
        SetLastError(kErrorCannotFindWndClass);
        return nullptr;
    }
    const uintptr_t value = (g_next_window += 4);
    g_windows[value] = Window{it->first, it->second, GetCurrentThreadId()};
    return reinterpret_cast<HWND>(value);
}

BOOL WINAPI DestroyWindow(HWND hWnd) {
    WNDPROC proc;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_windows.find(reinterpret_cast<uintptr_t>(hWnd));
        if (it == g_windows.end()) {
            SetLastError(kErrorInvalidWindowHandle);
            return FALSE;
        }
        if (it->second.owner != GetCurrentThreadId()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        proc = it->second.proc;
    }
    proc(hWnd, WM_DESTROY, 0, 0);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_windows.erase(reinterpret_cast<uintptr_t>(hWnd));
    g_sent_done.notify_all();
    return TRUE;
}

BOOL WINAPI IsWindow(HWND hWnd) { return window_exists(hWnd) ? TRUE : FALSE; }

LRESULT WINAPI DefWindowProcW(HWND, UINT, WPARAM, LPARAM) { return 0; }

BOOL WINAPI GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
    if (!lpMsg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    std::unique_lock<std::mutex> lock(g_mutex);
    auto q = own_queue_locked();
    for (;;) {
        run_sent_locked(lock, *q);
        if (take_posted_locked(*q, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true))
            return lpMsg->message == WM_QUIT ? FALSE : TRUE;
        q->cv.wait(lock);
    }
}

BOOL WINAPI PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
    if (!lpMsg) return FALSE;
    std::unique_lock<std::mutex> lock(g_mutex);
    auto q = own_queue_locked();
    run_sent_locked(lock, *q);
    return take_posted_locked(*q, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0) ? TRUE
                                                                                                         : FALSE;
}

BOOL WINAPI TranslateMessage(const MSG*) { return FALSE; }

LRESULT WINAPI DispatchMessageW(const MSG* lpMsg) {
    if (!lpMsg || !lpMsg->hwnd) return 0;
    WNDPROC proc;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        proc = proc_of_locked(lpMsg->hwnd);
    }
    return proc ? proc(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam) : 0;
}

BOOL WINAPI PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!hWnd) return post_locked(*own_queue_locked(), nullptr, Msg, wParam, lParam);  // the calling thread's queue
    auto it = g_windows.find(reinterpret_cast<uintptr_t>(hWnd));
    if (it == g_windows.end()) {
        SetLastError(kErrorInvalidWindowHandle);
        return FALSE;
    }
    return post_locked(*queue_of_locked(it->second.owner, true), hWnd, Msg, wParam, lParam);
}

BOOL WINAPI PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto q = queue_of_locked(idThread, false);
    if (!q) {
        // A thread has a queue only after its first window or message call.
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    return post_locked(*q, nullptr, Msg, wParam, lParam);
}

LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    LRESULT r = 0;
    if (!send_to_window(hWnd, Msg, wParam, lParam, &r)) SetLastError(kErrorInvalidWindowHandle);
    return r;
}

void WINAPI PostQuitMessage(int nExitCode) {
    std::lock_guard<std::mutex> lock(g_mutex);
    post_locked(*own_queue_locked(), nullptr, WM_QUIT, static_cast<WPARAM>(nExitCode), 0);
}
