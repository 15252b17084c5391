// Test helpers of the platform layer: a captured service log, a wait for a condition,
// scripted devices behind device paths of the simulated host and a scripted miniport.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <lumrasim/device_object.h>
#include <lumrasim/faults.h>
#include <lumrasim/testing.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "driver_handle.h"
#include "driver_ioctl.h"
#include "logger.h"

namespace lumra::test {

// How long a condition may take: the GPU engine runs many times slower under ThreadSanitizer
// (a check pass over a group takes minutes there).
#if defined(__SANITIZE_THREAD__)
constexpr std::chrono::seconds kEventualLimit{600};
#else
constexpr std::chrono::seconds kEventualLimit{60};
#endif

// Polls the real clock until the condition holds; false after kEventualLimit.
template <class Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + kEventualLimit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The lines of a captured log, read under the sink's own lock while service threads write.
class StringSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::string text() {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        text_.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        text_.append(line.data(), line.size());
    }
    void flush_() override {}

private:
    std::string text_;
};

// Registers the "lumra_server" logger for one test; lines read "<level> <text>".
class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<StringSink>()) {
        spdlog::drop(kLoggerName);
        sink_->set_pattern("%l %v");
        auto logger = std::make_shared<spdlog::logger>(kLoggerName, sink_);
        logger->set_level(spdlog::level::trace);
        spdlog::register_logger(logger);
    }
    ~LogCapture() { spdlog::drop(kLoggerName); }

    std::string text() const { return sink_->text(); }
    bool has(const std::string& line) const {
        return ("\n" + text()).find("\n" + line + "\n") != std::string::npos;
    }
    size_t count_level(const std::string& level) const {
        std::istringstream lines(text());
        size_t n = 0;
        for (std::string line; std::getline(lines, line);) n += line.rfind(level + " ", 0) == 0;
        return n;
    }
    void clear() { sink_->clear(); }

private:
    std::shared_ptr<StringSink> sink_;
};

// One control call as a scripted device saw it.
struct RecordedIoctl {
    uint32_t code;
    std::vector<uint8_t> in;
    uint32_t out_len;
};

// A device whose control calls a test scripts: answer(code, in, out, out_len, returned) gives
// the Win32 result. Every call is recorded.
class ScriptedDevice : public lumra::sim::DeviceObject {
public:
    using Answer = std::function<uint32_t(uint32_t code, const std::vector<uint8_t>& in,
                                          uint8_t* out, uint32_t out_len, uint32_t* returned)>;
    explicit ScriptedDevice(Answer answer) : answer_(std::move(answer)) {}

    uint32_t ioctl(uint32_t code, const void* in, uint32_t in_len, void* out, uint32_t out_len,
                   uint32_t* bytes_returned) override {
        std::vector<uint8_t> input(static_cast<const uint8_t*>(in),
                                   static_cast<const uint8_t*>(in) + (in ? in_len : 0));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back({code, input, out_len});
        }
        *bytes_returned = 0;
        return answer_(code, input, static_cast<uint8_t*>(out), out_len, bytes_returned);
    }

    std::vector<RecordedIoctl> calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    Answer answer_;
    mutable std::mutex mutex_;
    std::vector<RecordedIoctl> calls_;
};

// Serves one device path with a device object for as long as it lives.
class DevicePath {
public:
    DevicePath(std::u16string path, std::shared_ptr<lumra::sim::DeviceObject> device)
        : path_(std::move(path)), device_(std::move(device)) {
        id_ = lumra::sim::add_device_opener(
            [path = path_, device = device_](const lumra::sim::DeviceOpenRequest& request,
                                             std::shared_ptr<lumra::sim::DeviceObject>& out) {
                if (request.path != path) return uint32_t{2};
                out = device;
                return uint32_t{0};
            });
    }
    ~DevicePath() { lumra::sim::remove_device_opener(id_); }
    DevicePath(const DevicePath&) = delete;
    DevicePath& operator=(const DevicePath&) = delete;

private:
    std::u16string path_;
    std::shared_ptr<lumra::sim::DeviceObject> device_;
    int id_ = 0;
};

// The 32-bit word at a byte offset of a recorded buffer.
inline uint32_t word(const std::vector<uint8_t>& b, size_t offset) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + offset, 4);
    return v;
}

// A miniport that decodes the envelope and lets each test answer the inner command; its
// kernel handle is what the service and the driver commands send through.
struct MiniportRig {
    using Reply = std::function<uint32_t(uint32_t inner, const std::vector<uint8_t>& payload,
                                         uint8_t* out, uint32_t out_len, uint32_t* returned)>;

    MiniportRig()
        : device(std::make_shared<ScriptedDevice>(
              [this](uint32_t code, const std::vector<uint8_t>& in, uint8_t* out,
                     uint32_t out_len, uint32_t* returned) {
                  if (code != kIoctlMiniportProcessServiceIrp || in.size() < 16) return 1u;
                  std::vector<uint8_t> payload(in.begin() + 12, in.end() - 4);
                  return reply(word(in, 4), payload, out, out_len, returned);
              })),
          name(next_name()),
          path(std::u16string(name.begin(), name.end()), device),
          kernel(lumra_os_open_device_handle(name)) {}

    // Each rig serves a path of its own, so rigs of one test never answer for each other.
    static std::string next_name() {
        static std::atomic<int> counter{0};
        return "\\\\.\\LumraTestMiniport" + std::to_string(++counter);
    }

    // The one command the device saw, with its envelope checked.
    RecordedIoctl only_call() {
        auto calls = device->calls();
        EXPECT_EQ(calls.size(), 1u);
        if (calls.empty()) return {0, std::vector<uint8_t>(16, 0), 0};
        const RecordedIoctl& call = calls.front();
        EXPECT_EQ(call.code, kIoctlMiniportProcessServiceIrp);
        EXPECT_EQ(word(call.in, 0), call.in.size());
        EXPECT_EQ(word(call.in, 8) + 16, call.in.size());
        EXPECT_EQ(word(call.in, call.in.size() - 4), 0u) << "four zero bytes end the envelope";
        return call;
    }

    // The answer in force. A test changes it between calls while the threads of a server that
    // answered the last call may still be on their way out: taking it under a lock orders the
    // two for the thread sanitizer, which cannot see the order that a library it does not
    // instrument (gRPC) gives them.
    class GuardedReply {
      public:
        explicit GuardedReply(Reply reply) : reply_(std::move(reply)) {}
        GuardedReply& operator=(Reply reply) {
            std::lock_guard<std::mutex> lock(mutex_);
            reply_ = std::move(reply);
            return *this;
        }
        uint32_t operator()(uint32_t inner, const std::vector<uint8_t>& payload, uint8_t* out,
                            uint32_t out_len, uint32_t* returned) const {
            Reply reply;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                reply = reply_;
            }
            return reply(inner, payload, out, out_len, returned);
        }

      private:
        mutable std::mutex mutex_;
        Reply reply_;
    };

    GuardedReply reply{[](uint32_t, const std::vector<uint8_t>&, uint8_t*, uint32_t, uint32_t*) {
        return 0u;
    }};
    std::shared_ptr<ScriptedDevice> device;
    std::string name;
    DevicePath path;
    std::shared_ptr<LumraHandle> kernel;
};

}  // namespace lumra::test
