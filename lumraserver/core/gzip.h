// gzip streams through zlib, for the diagnostic report.
#pragma once

#include <cstddef>
#include <string>

namespace lumra {

// The gzip stream of the bytes at the given level (-1 is zlib's default). Throws
// std::runtime_error for inputs above 2,000,000,000 bytes and when deflate cannot start.
std::string gzip_compress(const void* data, size_t size, int level);

}  // namespace lumra
