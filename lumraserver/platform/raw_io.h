// Raw transfers on a device path, zero-filled files and the NUMA node of a device.
#pragma once

#include <cstdint>
#include <string>

inline constexpr uint32_t kRawIoBlockBytes = 4096;

// Reads or writes length bytes at the byte offset. The whole 4096-byte blocks of the request
// are transferred directly; a part block at its end (or a request shorter than a block) goes
// through a bounce block, and a write first reads the block it lands in, so no byte outside
// the request changes. Returns 0, -13 when the path cannot be opened, -22 for a
// length of 2^32 or more, -5 when positioning or the transfer fails or moves fewer bytes.
int lumra_os_disk_rw(const std::string& path, void* buffer, uint64_t offset, uint64_t length,
                     bool read);

// Creates or truncates the file and writes count zero bytes at the offset. 0 or the negated
// system error code.
int lumra_os_zero_file(const std::string& path, uint64_t offset, uint64_t count);

// 0 with the node, or the negated system error code with node -1.
int lumra_os_get_numa_node(const std::string& path, int32_t& node);
