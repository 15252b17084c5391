/*
 * Shares one 64-bit word of a file between processes, so that a store in one is seen by a load in
 * another without a system call. map() sets the mapping up and records which file it belongs to;
 * load() and store() then work on the word directly. retire_mapped_counters() reaches the same
 * words through the files instead.
 */
#include "mapped_counter.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace lumra::sim {

MappedCounter::~MappedCounter() { unmap(); }

bool MappedCounter::map(const std::string& path) {
    struct stat st {};
    // The path alone is not enough: a file removed and made again has the same name but another
    // inode, and the old mapping shares nothing with it.
    if (word_ && path == path_ && ::stat(path.c_str(), &st) == 0 && uint64_t(st.st_dev) == device_ &&
        uint64_t(st.st_ino) == inode_)
        return true;
    unmap();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // A new file is extended to one word of zeros; two processes that do so at once both leave
    // that same word, and a longer file keeps its value.
    if (::fstat(fd, &st) != 0 || (st.st_size < off_t(sizeof(uint64_t)) && ::ftruncate(fd, sizeof(uint64_t)) != 0)) {
        ::close(fd);
        return false;
    }
    void* p = ::mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) return false;
    word_ = static_cast<uint64_t*>(p);
    device_ = uint64_t(st.st_dev);
    inode_ = uint64_t(st.st_ino);
    path_ = path;
    return true;
}

void MappedCounter::unmap() {
    if (word_) ::munmap(word_, sizeof(uint64_t));
    word_ = nullptr;
    path_.clear();
}

uint64_t MappedCounter::load() const {
    return word_ ? __atomic_load_n(word_, __ATOMIC_ACQUIRE) : kRetired;
}

void MappedCounter::store(uint64_t value) {
    if (word_) __atomic_store_n(word_, value, __ATOMIC_RELEASE);
}

void retire_mapped_counters(const std::string& dir) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        if (e.path().extension() != ".seq") continue;
        const int fd = ::open(e.path().c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) continue;
        const uint64_t retired = MappedCounter::kRetired;
        // Written in place, not by a rename: the inode stays the same, so processes that still map
        // it see the new word.
        ssize_t n = ::pwrite(fd, &retired, sizeof retired, 0);
        (void)n;
        ::close(fd);
    }
}

}  // namespace lumra::sim
