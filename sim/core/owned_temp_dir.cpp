#include "lumrasim/owned_temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

namespace lumra::sim {

namespace {

// mkdtemp's names: the prefix and six letters or digits.
bool made_with(const std::string& name, const std::string& prefix) {
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (size_t i = prefix.size(); i < name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

bool is_empty_dir(int fd) {
    const int copy = ::dup(fd);
    if (copy < 0) return false;
    DIR* d = ::fdopendir(copy);
    if (d == nullptr) {
        ::close(copy);
        return false;
    }
    bool empty = true;
    while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    ::closedir(d);
    return empty;
}

void sweep_once(const std::string& prefix) {
    static std::mutex mutex;
    static std::set<std::string> swept;
    std::lock_guard<std::mutex> g(mutex);
    if (swept.insert(prefix).second) remove_abandoned_temp_dirs(prefix);
}

}  // namespace

int remove_abandoned_temp_dirs(const std::string& prefix) {
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
    if (ec) return 0;
    int removed = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename().string();
        if (!made_with(name, prefix)) continue;
        // Only a directory of our own, never one a link points to.
        struct stat st;
        if (::lstat(e.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
            continue;
        const int fd = ::open(e.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        // The lock is free once the owner and every fork of it are gone. An owner locks its
        // directory before it puts anything in it, so a free one that is not empty is left over.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && !is_empty_dir(fd)) {
            std::error_code gone;
            std::filesystem::remove_all(e.path(), gone);
            if (!gone) ++removed;
        }
        ::close(fd);
    }
    return removed;
}

OwnedTempDir::OwnedTempDir(const std::string& prefix) {
    sweep_once(prefix);
    std::error_code ec;
    std::string tmpl = std::filesystem::temp_directory_path(ec).string() + "/" + prefix + "XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
        std::fprintf(stderr, "cannot make %s: %s\n", tmpl.c_str(), std::strerror(errno));
        return;
    }
    path_ = tmpl;
    // Not inherited by programs the process starts: they may outlive it.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0) {
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
}

OwnedTempDir::~OwnedTempDir() {
    if (!path_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace lumra::sim
