// Windows and per-thread message queues: what GetMessageW, PostMessageW, SendMessageW and the
// device notifications share.
#pragma once

#include <windows.h>

#include <memory>
#include <vector>

namespace lumra::sim {

// Calls the window procedure of `hwnd` on the window's own thread and waits for its result
// (send semantics). Returns false when the window does not exist.
bool send_to_window(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, LRESULT* result);
// Every live window of this process.
std::vector<HWND> live_windows();
bool window_exists(HWND hwnd);

}  // namespace lumra::sim
