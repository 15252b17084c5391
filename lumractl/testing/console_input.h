// Console input for the prompt tests: what the user typed, then a wait as for a user who has
// not answered yet, and Ctrl-C once a prompt waits for more.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <istream>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>

#include "internal/luoutput/streams.h"
#include "internal/winsys/console_line.h"
#include "lumrasim/console.h"

namespace lumractl::testing {

// The typed text, then a wait until the test ends the input. It tells when a read waits.
class ConsoleInput : public std::streambuf {
  public:
    explicit ConsoleInput(std::string typed) : typed_(std::move(typed)) {}
    // True once a read waits for more than the typed text; false when the input ended first.
    bool wait_until_waiting() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return waiting_ || ended_; });
        return waiting_;
    }
    void end() {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

  protected:
    int_type underflow() override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!given_) {
            given_ = true;
            if (!typed_.empty()) {
                setg(typed_.data(), typed_.data(), typed_.data() + typed_.size());
                return traits_type::to_int_type(typed_[0]);
            }
        }
        waiting_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return ended_; });
        return traits_type::eof();
    }

  private:
    std::string typed_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool given_ = false, waiting_ = false, ended_ = false;
};

// run() with typed as the client's input; when a prompt waits for more than that, Ctrl-C.
// Returns what run() returned, once the read the interrupt left behind has ended. A run that
// never waits for more gets no Ctrl-C.
template <class Run>
auto run_with_ctrl_c_at_the_next_prompt(const std::string& typed, Run run) {
    ConsoleInput console(typed);
    std::istream in(&console);
    luoutput::set_input(&in);
    std::thread user([&console] {
        if (console.wait_until_waiting()) lumra::sim::console_ctrl(CTRL_C_EVENT);
    });
    auto result = run();
    console.end();
    user.join();
    winsys::wait_for_abandoned_read();
    luoutput::set_input(nullptr);
    return result;
}

}  // namespace lumractl::testing
