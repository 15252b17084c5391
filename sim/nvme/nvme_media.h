// The media of one namespace: its sparse backing file, and with the volatile cache model the
// writes that have not reached it yet.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace lumra::sim {

class NvmeNamespaceMedia {
public:
    // Opens (creating when missing, extending to `bytes`) the backing file. An empty path
    // keeps the media in memory.
    NvmeNamespaceMedia(const std::string& path, uint64_t bytes, uint32_t lba_bytes,
                       bool volatile_cache);
    ~NvmeNamespaceMedia();

    bool ok() const { return fd_ >= 0 || path_.empty(); }
    uint64_t bytes() const { return bytes_; }
    uint32_t lba_bytes() const { return lba_bytes_; }

    // Whole LBAs; false on a host I/O failure.
    bool read(uint64_t lba, uint32_t count, uint8_t* out);
    bool write(uint64_t lba, uint32_t count, const uint8_t* in, bool cache_enabled);
    // The same with the data in host ranges (count LBAs in all), moved without a copy when
    // the file holds the blocks.
    bool readv(uint64_t lba, uint32_t count, const std::vector<iovec>& to);
    bool writev(uint64_t lba, uint32_t count, const std::vector<iovec>& from, bool cache_enabled);
    bool write_zeroes(uint64_t lba, uint32_t count);
    // Punches the range out of the file, so it reads as zeros and stops taking space.
    bool deallocate(uint64_t lba, uint64_t count);
    bool flush();
    void discard_cache();
    uint64_t allocated_bytes() const;

private:
    bool write_through(uint64_t lba, uint32_t count, const uint8_t* in);
    // Moves all of `v` at byte `at` of the file, as many calls as it takes.
    bool file_io(bool write, const std::vector<iovec>& v, off_t at);
    // Copies the blocks at `from` of the file's mapping into `to`.
    static void copy_from_map(const std::vector<iovec>& to, const uint8_t* from);

    std::string path_;
    int fd_ = -1;
    const uint8_t* map_ = nullptr;  // the file, read-only; null without one
    uint64_t bytes_;
    uint32_t lba_bytes_;
    bool volatile_cache_;
    std::mutex mu_;
    std::map<uint64_t, std::vector<uint8_t>> dirty_;  // guarded by mu_: lba -> block
    std::map<uint64_t, std::vector<uint8_t>> memory_;  // guarded by mu_: in-memory media
};

}  // namespace lumra::sim
