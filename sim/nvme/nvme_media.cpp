#include "nvme_media.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace lumra::sim {

NvmeNamespaceMedia::NvmeNamespaceMedia(const std::string& path, uint64_t bytes,
                                       uint32_t lba_bytes, bool volatile_cache)
    : path_(path), bytes_(bytes), lba_bytes_(lba_bytes), volatile_cache_(volatile_cache) {
    if (path_.empty()) return;
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return;
    struct stat st{};
    if (fstat(fd_, &st) == 0 && uint64_t(st.st_size) < bytes_) {
        if (ftruncate(fd_, off_t(bytes_)) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    // Reads copy from a mapping of the whole file (it is the model's own, never shortened
    // while the model lives); without one, for want of address space, they read the file.
    if (fd_ >= 0 && bytes_ > 0) {
        void* m = ::mmap(nullptr, bytes_, PROT_READ, MAP_SHARED, fd_, 0);
        if (m != MAP_FAILED) map_ = static_cast<const uint8_t*>(m);
    }
}

NvmeNamespaceMedia::~NvmeNamespaceMedia() {
    if (map_) ::munmap(const_cast<uint8_t*>(map_), bytes_);
    if (fd_ >= 0) ::close(fd_);
}

bool NvmeNamespaceMedia::read(uint64_t lba, uint32_t count, uint8_t* out) {
    std::lock_guard lock(mu_);
    if (!path_.empty() && dirty_.empty()) {  // the file holds every block: one call
        const iovec all{out, size_t(count) * lba_bytes_};
        return file_io(false, {all}, off_t(lba * lba_bytes_));
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* block = out + uint64_t(i) * lba_bytes_;
        auto cached = dirty_.find(lba + i);
        if (cached != dirty_.end()) {
            std::memcpy(block, cached->second.data(), lba_bytes_);
            continue;
        }
        if (path_.empty()) {
            auto m = memory_.find(lba + i);
            if (m != memory_.end()) std::memcpy(block, m->second.data(), lba_bytes_);
            else std::memset(block, 0, lba_bytes_);
            continue;
        }
        const off_t at = off_t((lba + i) * lba_bytes_);
        if (pread(fd_, block, lba_bytes_, at) != ssize_t(lba_bytes_)) return false;
    }
    return true;
}

bool NvmeNamespaceMedia::write_through(uint64_t lba, uint32_t count, const uint8_t* in) {
    if (path_.empty()) {
        for (uint32_t i = 0; i < count; ++i)
            memory_[lba + i].assign(in + uint64_t(i) * lba_bytes_, in + uint64_t(i + 1) * lba_bytes_);
        return true;
    }
    const size_t n = size_t(count) * lba_bytes_;
    return pwrite(fd_, in, n, off_t(lba * lba_bytes_)) == ssize_t(n);
}

bool NvmeNamespaceMedia::write(uint64_t lba, uint32_t count, const uint8_t* in,
                               bool cache_enabled) {
    std::lock_guard lock(mu_);
    if (volatile_cache_ && cache_enabled) {
        for (uint32_t i = 0; i < count; ++i)
            dirty_[lba + i].assign(in + uint64_t(i) * lba_bytes_, in + uint64_t(i + 1) * lba_bytes_);
        return true;
    }
    for (uint32_t i = 0; i < count; ++i) dirty_.erase(lba + i);
    return write_through(lba, count, in);
}

bool NvmeNamespaceMedia::file_io(bool write, const std::vector<iovec>& v, off_t at) {
    std::vector<iovec> left(v.begin(), v.end());
    size_t first = 0;
    while (first < left.size()) {
        const int n = int(std::min<size_t>(left.size() - first, IOV_MAX));
        const ssize_t moved = write ? pwritev(fd_, &left[first], n, at) : preadv(fd_, &left[first], n, at);
        if (moved <= 0) return false;  // an error, or the end of the file
        at += moved;
        for (size_t done = size_t(moved); done > 0;) {
            iovec& e = left[first];
            const size_t part = std::min(done, e.iov_len);
            e.iov_base = static_cast<uint8_t*>(e.iov_base) + part;
            e.iov_len -= part;
            done -= part;
            if (e.iov_len == 0) ++first;
        }
        while (first < left.size() && left[first].iov_len == 0) ++first;
    }
    return true;
}

// From the file's mapping: no system call and no page-cache lookup per command, which on the
// stand-in cost as much as the copy. A page that the command names more than once (a member
// read takes the parity pages it crosses into one discard page) is written once, with the last
// of its blocks, as a transfer in order leaves it: the bytes of the others are not moved.
void NvmeNamespaceMedia::copy_from_map(const std::vector<iovec>& to, const uint8_t* from) {
    const size_t n = to.size();
    thread_local std::vector<uint32_t> order;
    thread_local std::vector<uint8_t> last;
    order.resize(n);
    last.assign(n, 1);
    for (uint32_t i = 0; i < n; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return to[a].iov_base != to[b].iov_base ? to[a].iov_base < to[b].iov_base : a < b;
    });
    for (size_t j = 0; j + 1 < n; ++j) {
        const iovec& x = to[order[j]];
        const iovec& y = to[order[j + 1]];
        if (x.iov_base == y.iov_base && x.iov_len == y.iov_len) last[order[j]] = 0;
    }
    for (size_t i = 0; i < n; ++i) {
        if (last[i]) std::memcpy(to[i].iov_base, from, to[i].iov_len);
        from += to[i].iov_len;
    }
}

// The file I/O of readv and writev runs without the lock, so that commands of several queues
// move their data at once, as a drive's channels do. Commands in flight together have no order
// among them; one that completed before another was fetched is in the file or the cache by then.
bool NvmeNamespaceMedia::readv(uint64_t lba, uint32_t count, const std::vector<iovec>& to) {
    bool direct;
    {
        std::lock_guard lock(mu_);
        direct = !path_.empty() && dirty_.empty();
    }
    if (direct && map_ != nullptr && lba <= bytes_ / lba_bytes_ &&
        count <= bytes_ / lba_bytes_ - lba) {
        copy_from_map(to, map_ + lba * lba_bytes_);
        return true;
    }
    if (direct) return file_io(false, to, off_t(lba * lba_bytes_));
    std::vector<uint8_t> data(size_t(count) * lba_bytes_);
    if (!read(lba, count, data.data())) return false;
    const uint8_t* in = data.data();
    for (const iovec& e : to) {
        std::memcpy(e.iov_base, in, e.iov_len);
        in += e.iov_len;
    }
    return true;
}

bool NvmeNamespaceMedia::writev(uint64_t lba, uint32_t count, const std::vector<iovec>& from,
                                bool cache_enabled) {
    if (!path_.empty() && !(volatile_cache_ && cache_enabled)) {
        {
            std::lock_guard lock(mu_);
            for (auto it = dirty_.lower_bound(lba); it != dirty_.end() && it->first < lba + count;)
                it = dirty_.erase(it);
        }
        return file_io(true, from, off_t(lba * lba_bytes_));
    }
    std::vector<uint8_t> data(size_t(count) * lba_bytes_);
    uint8_t* out = data.data();
    for (const iovec& e : from) {
        std::memcpy(out, e.iov_base, e.iov_len);
        out += e.iov_len;
    }
    return write(lba, count, data.data(), cache_enabled);
}

bool NvmeNamespaceMedia::write_zeroes(uint64_t lba, uint32_t count) {
    std::vector<uint8_t> zeros(size_t(count) * lba_bytes_, 0);
    std::lock_guard lock(mu_);
    for (uint32_t i = 0; i < count; ++i) dirty_.erase(lba + i);
    return write_through(lba, count, zeros.data());
}

bool NvmeNamespaceMedia::deallocate(uint64_t lba, uint64_t count) {
    std::lock_guard lock(mu_);
    for (auto it = dirty_.lower_bound(lba); it != dirty_.end() && it->first < lba + count;)
        it = dirty_.erase(it);
    if (path_.empty()) {
        for (auto it = memory_.lower_bound(lba); it != memory_.end() && it->first < lba + count;)
            it = memory_.erase(it);
        return true;
    }
    return fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(lba * lba_bytes_),
                     off_t(count * lba_bytes_)) == 0;
}

bool NvmeNamespaceMedia::flush() {
    std::lock_guard lock(mu_);
    for (const auto& [lba, block] : dirty_)
        if (!write_through(lba, 1, block.data())) return false;
    dirty_.clear();
    // The page cache already keeps every process coherent; power loss is modelled by the
    // dirty map, not by the host file system.
    return true;
}

void NvmeNamespaceMedia::discard_cache() {
    std::lock_guard lock(mu_);
    dirty_.clear();
}

uint64_t NvmeNamespaceMedia::allocated_bytes() const {
    if (path_.empty()) return 0;
    struct stat st{};
    return fstat(fd_, &st) == 0 ? uint64_t(st.st_blocks) * 512 : 0;
}

}  // namespace lumra::sim
