// A log file that is opened on the first write and moved aside when it would grow past a
// size limit. Backups carry the rotation time in UTC in their names
// ("lumractl-2024-05-01T10-20-30.123.log"); only the newest ones are kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace lumractl::lulog {

class RotatingFile {
  public:
    static constexpr std::uint64_t kMaxBytes = 100ull * 1024 * 1024;
    static constexpr int kMaxBackups = 7;

    explicit RotatingFile(std::string path) : path_(std::move(path)) {}
    ~RotatingFile() { close(); }
    RotatingFile(const RotatingFile&) = delete;
    RotatingFile& operator=(const RotatingFile&) = delete;

    const std::string& path() const { return path_; }
    // Writes one record whole; failures are dropped (a log must never stop a command).
    void write(std::string_view text);
    void flush();
    void close();

    // The backup name for a rotation at the given time.
    static std::string backup_name(const std::string& path,
                                   std::chrono::system_clock::time_point t);

  private:
    bool open();
    void rotate();
    void remove_old_backups();

    std::string path_;
    std::FILE* file_ = nullptr;
    std::uint64_t size_ = 0;
};

}  // namespace lumractl::lulog
