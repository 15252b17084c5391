/*
 * Looks for one saved configuration per disk and, once several disks have been scanned, picks the
 * newest. scan_disk works strictly forward: size, header position, header checks, length bounds,
 * copy, checksum, decode. Each step trusts only what the steps before it have proved, so their
 * order matters. The copy is read right after the header without a second seek. Times are stored
 * signed but hold an unsigned count, so auto_choice and stamp_text both cast them back before use.
 */
#include "internal/subcmd/restore/config_scan.h"

#include <cstring>
#include <string>

#include <fmt/format.h>
#include <zlib.h>

#include "internal/luutils/time_text.h"

namespace lumractl::restore {
namespace {

std::uint32_t le32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    // Starts from the highest byte, so 01 02 00 00 gives 0x0201 = 513. The unsigned char cast
    // keeps a byte of 0x80 or more from sign-extending over the others. The caller must guarantee
    // that four bytes exist at the offset.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

std::uint64_t le64(const std::string& b, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

std::uint32_t crc(const char* data, std::size_t length) {
    return static_cast<std::uint32_t>(
        ::crc32(0L, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(length)));
}

}  // namespace

bool header_offset(std::uint64_t blocks, std::uint32_t block_length, std::int64_t* offset) {
    // Zero is tested first because the remainder would otherwise divide by it.
    if (block_length == 0 || 4096 % block_length != 0) return false;
    const std::uint64_t per_4k = 4096 / block_length;
    // With 512-byte blocks, 133122 blocks round down to 133120; less 131072 reserved blocks that
    // leaves 2048, so the header is at byte 1048576.
    const std::uint64_t rounded = blocks - blocks % per_4k;
    const std::uint64_t reserved_blocks = kReservedBytes / block_length;
    // Below 64 MiB the place lies before the disk's start: a negative position, which the
    // seek refuses.
    *offset = static_cast<std::int64_t>(block_length * (rounded - reserved_blocks));
    return true;
}

std::string uuid_text(const std::string& b) {
    std::string hex;
    for (std::size_t i = 0; i < 16; ++i) {
        // Bytes are printed in stored order, with no swapping of the leading groups.
        if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
        hex += fmt::format("{:02x}", static_cast<unsigned char>(b[i]));
    }
    return hex;
}

void scan_disk(const std::string& name, DiskIo& io, std::ostream& skip,
               std::vector<LumraConfigInfo>* candidates) {
    std::uint64_t blocks = 0;
    std::uint32_t block_length = 0;
    if (std::string e = io.query_size(&blocks, &block_length); !e.empty()) {
        skip << "Skip " << name << ": QueryDiskSizeByHandle() failed: " << e << "\n";
        return;
    }
    std::int64_t offset = 0;
    if (!header_offset(blocks, block_length, &offset)) {
        skip << "Skip " << name << ": QueryDiskSizeByHandle() failed: unsupported block length "
             << block_length << "\n";
        return;
    }
    if (std::string e = io.seek(offset); !e.empty()) {
        skip << "Skip " << name << ": SeekFile() failed: " << e << "\n";
        return;
    }
    std::string header;
    // A read that reports no error but returns fewer bytes also fails here, so the fixed offsets
    // used below are always inside header.
    if (std::string e = io.read(kHeaderBytes, &header);
        !e.empty() || header.size() != kHeaderBytes) {
        skip << "Skip " << name << ": ReadFile() failed: " << (e.empty() ? "short read" : e)
             << "\n";
        return;
    }
    if (std::string(header.data(), 16).find("Quorvelin Magic") == std::string::npos) {
        skip << "Skip " << name << ": no config found\n";
        return;
    }
    // The sum covers bytes 0 to 63, which include the time, uuid, length and copy checksum read
    // below; the sum itself follows at 0x40.
    const std::uint32_t header_crc = crc(header.data(), 64);
    if (header_crc != le32(header, 0x40)) {
        skip << "Skip " << name << ": header CRC mismatch (" << header_crc
             << " != " << le32(header, 0x40) << ")\n";
        return;
    }
    // The length comes from the disk: bounded before anything is allocated or read.
    const std::uint64_t size = le32(header, 0x38);
    const std::uint64_t disk_bytes = blocks * block_length;
    // Rounds up to whole 4 KiB units: 0 stays 0, 1 becomes 4096, 4097 becomes 8192. The 64-bit
    // type keeps the addition from wrapping for a length near 2^32.
    const std::uint64_t padded = (size + 4095) / 4096 * 4096;
    if (size > kMaxConfigBytes ||
        static_cast<std::uint64_t>(offset) + kHeaderBytes + padded > disk_bytes) {
        skip << "Skip " << name << ": config length " << size << " out of range\n";
        return;
    }
    std::string copy;
    // An empty copy needs no read; it has checksum 0 and decodes as a default configuration.
    if (padded > 0) {
        std::string e = io.read(static_cast<std::size_t>(padded), &copy);
        if (!e.empty() || copy.size() != padded) {
            skip << "Skip " << name << ": ReadFile() failed: " << (e.empty() ? "short read" : e)
                 << "\n";
            return;
        }
    }
    // Only the real length is summed, not the padding read with it.
    const std::uint32_t copy_crc = crc(copy.data(), static_cast<std::size_t>(size));
    if (copy_crc != le32(header, 0x3C)) {
        skip << "Skip " << name << ": config CRC mismatch (" << copy_crc
             << " != " << le32(header, 0x3C) << ")\n";
        return;
    }
    LumraConfigInfo info;
    if (!info.config.ParseFromArray(copy.data(), static_cast<int>(size))) {
        skip << "Skip " << name << ": failed to decode config\n";
        return;
    }
    info.devpath = name;
    info.timestamp = static_cast<std::int64_t>(le64(header, 0x20));
    info.uuid = uuid_text(header.substr(40, 16));
    candidates->push_back(std::move(info));
}

std::string stamp_text(const LumraConfigInfo& candidate) {
    const auto seconds = static_cast<std::uint64_t>(candidate.timestamp);
    // Beyond the year 9999 local time has no text of the usual layout.
    constexpr std::uint64_t kLastCalendarSecond = 253402300799ull;
    if (seconds > kLastCalendarSecond) return std::to_string(seconds);
    return luutils::local_time_or_empty(candidate.timestamp);
}

std::size_t auto_choice(const std::vector<LumraConfigInfo>& candidates) {
    // The header holds the time as an unsigned 64-bit count: compared as such, a time of 2^63
    // or more is newer than every smaller one.
    const auto stamp = [&](std::size_t i) {
        return static_cast<std::uint64_t>(candidates[i].timestamp);
    };
    // An empty list also gives 0, so the caller must rule that out before indexing.
    std::size_t best = 0;
    for (std::size_t i = 1; i < candidates.size(); ++i) {
        // The strict comparison keeps the earlier of two equals: times 0, 20, 30, 30 give index 2.
        if (stamp(i) > stamp(best)) best = i;
    }
    return best;
}

}  // namespace lumractl::restore
