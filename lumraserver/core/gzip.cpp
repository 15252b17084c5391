/*
 * Compresses a whole buffer in one zlib deflate run, growing the output string chunk by chunk
 * until the stream ends.
 */
#include "gzip.h"

#include <stdexcept>

#include <zlib.h>

namespace lumra {

std::string gzip_compress(const void* data, size_t size, int level) {
    // The limit also keeps size and chunk within zlib's 32-bit counters.
    if (size > 2000000000u)
        throw std::runtime_error("size may use more memory than intended when decompressing");
    z_stream stream{};
    // Window bits 31: a 32 KiB window with a gzip header and trailer.
    if (deflateInit2(&stream, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflate init failed");
    stream.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    stream.avail_in = static_cast<uInt>(size);

    // An input of 1000 bytes gets chunks of 1524.
    const size_t chunk = size / 2 + 1024;
    std::string out;
    size_t produced = 0;
    do {
        out.resize(out.size() + chunk);
        // Taken anew each round, because resize may move the buffer.
        stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        stream.avail_out = static_cast<uInt>(chunk);
        deflate(&stream, Z_FINISH);
        produced += chunk - stream.avail_out;
    } while (stream.avail_out == 0);
    // A completely filled chunk may mean more output is pending, so only spare room ends the loop.
    deflateEnd(&stream);
    out.resize(produced);
    return out;
}

}  // namespace lumra
