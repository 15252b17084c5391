/*
 * Appends records to a log file and renames it to a timestamped backup when the next record would
 * exceed the limit. A write opens the file if needed, rotates if needed, then reopens and appends.
 * Rotation closes the file, renames it and deletes the oldest backups. The tracked size belongs to
 * the open handle and is read afresh at each opening, so content from earlier runs counts towards
 * the limit.
 */
#include "internal/lulog/rotating_file.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace lumractl::lulog {
namespace fs = std::filesystem;

namespace {

// Splits "dir/lumractl.log" into "lumractl" and ".log".
void split_name(const fs::path& p, std::string* stem, std::string* ext) {
    *stem = p.stem().string();
    *ext = p.extension().string();
}

// Guards deletion: only names of exactly this shape are treated as backups. For "lumractl.log"
// that means 8 + 1 + 23 + 4 = 36 characters. The length test comes first, so the later offsets
// stay within the name.
bool is_backup_of(const std::string& file_name, const std::string& stem, const std::string& ext) {
    // stem + "-" + "YYYY-MM-DDTHH-MM-SS.mmm" + ext
    constexpr std::size_t kStampLength = 23;
    if (file_name.size() != stem.size() + 1 + kStampLength + ext.size()) return false;
    if (file_name.compare(0, stem.size() + 1, stem + "-") != 0) return false;
    if (file_name.compare(file_name.size() - ext.size(), ext.size(), ext) != 0) return false;
    std::string stamp = file_name.substr(stem.size() + 1, kStampLength);
    static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
    for (std::size_t i = 0; i < kStampLength; ++i) {
        char want = kShape[i];
        char got = stamp[i];
        // A 'd' in the shape accepts any digit, other characters must match exactly. Calendar
        // ranges are not checked, so month 99 would pass.
        if (want == 'd' ? (got < '0' || got > '9') : got != want) return false;
    }
    return true;
}

}  // namespace

std::string RotatingFile::backup_name(const std::string& path,
                                      std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    std::time_t secs = system_clock::to_time_t(t);
    auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count() % 1000;
    // Before 1970 the remainder can be negative; -1 becomes 999, which keeps the field at three
    // digits.
    if (ms < 0) ms += 1000;
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &secs);
#else
    gmtime_r(&secs, &tm);
#endif
    fs::path p(path);
    std::string stem, ext;
    split_name(p, &stem, &ext);
    std::string name =
        fmt::format("{}-{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}{}", stem, tm.tm_year + 1900,
                    tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms, ext);
    return (p.parent_path() / name).string();
}

bool RotatingFile::open() {
    if (file_ != nullptr) return true;
    std::error_code ec;
    fs::path p(path_);
    if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
    file_ = std::fopen(path_.c_str(), "ab");
    if (file_ == nullptr) return false;
    // Measured after fopen, which creates a missing file, so a new log starts at 0.
    auto size = fs::file_size(p, ec);
    size_ = ec ? 0 : size;
    return true;
}

void RotatingFile::write(std::string_view text) {
    if (!open()) return;
    // A record that ends exactly on the limit still fits; only going past it rotates.
    if (size_ + text.size() > kMaxBytes) {
        rotate();
        if (!open()) return;
    }
    std::size_t written = std::fwrite(text.data(), 1, text.size(), file_);
    size_ += written;
    // Every line reaches the file when it is logged: the process may end without a flush.
    std::fflush(file_);
}

void RotatingFile::flush() {
    if (file_ != nullptr) std::fflush(file_);
}

void RotatingFile::close() {
    if (file_ != nullptr) {
        std::fclose(file_);
        // Clearing the handle lets open() open the file again and makes a second close(), such as
        // the destructor's, do nothing.
        file_ = nullptr;
    }
}

void RotatingFile::rotate() {
    close();
    std::error_code ec;
    // The file is closed first because Windows normally refuses to rename an open one. If the
    // rename fails, the next open appends to the same file and reads its real size, so the
    // following write tries to rotate again.
    fs::rename(path_, backup_name(path_, std::chrono::system_clock::now()), ec);
    size_ = 0;
    remove_old_backups();
}

void RotatingFile::remove_old_backups() {
    fs::path p(path_);
    std::string stem, ext;
    split_name(p, &stem, &ext);
    std::vector<std::string> backups;
    std::error_code ec;
    fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        std::string name = entry.path().filename().string();
        if (is_backup_of(name, stem, ext)) backups.push_back(name);
    }
    if (backups.size() <= static_cast<std::size_t>(kMaxBackups)) return;
    // The stamp has fixed width, so name order is time order.
    std::sort(backups.begin(), backups.end());
    std::size_t excess = backups.size() - kMaxBackups;
    // The oldest names sort first: with 8 backups and a limit of 7, only index 0 goes. A failed
    // removal is ignored, and the next rotation counts that file again.
    for (std::size_t i = 0; i < excess; ++i) fs::remove(dir / backups[i], ec);
}

}  // namespace lumractl::lulog
