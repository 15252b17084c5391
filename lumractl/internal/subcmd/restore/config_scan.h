// Finding configuration copies in the reserved area at the end of a disk: the 4 KiB header
// and the copy behind it, every length from the disk checked before it is used.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "lumraapi_private.pb.h"

namespace lumractl::restore {

// One open disk. Each call returns an empty text on success, else the system's error text.
class DiskIo {
  public:
    virtual ~DiskIo() = default;
    virtual std::string query_size(std::uint64_t* blocks, std::uint32_t* block_length) = 0;
    virtual std::string seek(std::int64_t offset) = 0;
    virtual std::string read(std::size_t length, std::string* bytes) = 0;
};

struct LumraConfigInfo {
    std::string devpath;
    std::int64_t timestamp = 0;
    std::string uuid;
    ::luapi::LumraConfig config;
};

inline constexpr std::size_t kHeaderBytes = 4096;
inline constexpr std::uint64_t kReservedBytes = 64ull << 20;
// The copy never outgrows the reserved region's configuration area.
inline constexpr std::uint64_t kMaxConfigBytes = 2ull << 20;

// The header's place: the disk length rounded down to 4 KiB, minus 64 MiB. False when the
// block length is 0 or does not divide 4096 (no such place can be computed).
bool header_offset(std::uint64_t blocks, std::uint32_t block_length, std::int64_t* offset);

// Reads the header and copy of one disk. Appends a candidate when every check passes; else
// writes the one "Skip" line of the failed check to skip and appends nothing.
void scan_disk(const std::string& name, DiskIo& io, std::ostream& skip,
               std::vector<LumraConfigInfo>* candidates);

// The newest candidate (the first among equal times; 0 when no time is above 0). Times compare
// as the unsigned values the header holds.
std::size_t auto_choice(const std::vector<LumraConfigInfo>& candidates);

// The candidate's time as the listing shows it and the choice compares it: local time, empty
// for 0, and the header's unsigned count of seconds where no calendar date has it (2^63 and
// above, which the choice takes for the newest).
std::string stamp_text(const LumraConfigInfo& candidate);

// "123e4567-e89b-12d3-a456-426614174000" of 16 bytes in file order.
std::string uuid_text(const std::string& bytes16);

}  // namespace lumractl::restore
