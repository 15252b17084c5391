// The line of dots that the slow creations print, one each second, while their call runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace lumractl::subcmd {

class ProgressDots {
  public:
    // quiet: the printer only waits. No dots either when the output is JSON, which must stay
    // a well-formed document on the output stream.
    explicit ProgressDots(bool quiet);
    ~ProgressDots();
    ProgressDots(const ProgressDots&) = delete;
    ProgressDots& operator=(const ProgressDots&) = delete;

    // Returns once the printer has ended: no dot is written after this.
    void stop();

    // The ticks that the printers of this process have had, with a dot or without (a test
    // waits for them instead of for a time).
    static std::uint64_t ticks();

  private:
    void loop(bool print);

    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace lumractl::subcmd
