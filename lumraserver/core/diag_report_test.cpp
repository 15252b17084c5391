/*
 * Checks the compressor and the report writer by undoing their work with plain zlib instead of a
 * counterpart from the program. The report test goes the way a reader of the file would: check the
 * time in the first eight bytes, reverse the scramble with that time, unpack, and compare with the
 * dump.
 */
#include "diag_report.h"

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lumrasim/testing.h>
#include <zlib.h>

#include "gzip.h"
#include "lumraserver/drives/drive_utils.h"
#include "lumraserver/platform/file_io.h"
#include "lumraserver/platform/install_paths.h"
#include "lumraserver/platform/platform_test_support.h"

namespace lumra {
namespace {

// Inflates piece by piece until zlib answers something other than Z_OK; a cut or damaged stream
// ends the loop too, and then fails the check for Z_STREAM_END.
std::string gunzip(const std::string& stream) {
    z_stream z{};
    // 31 is 15 window bits plus 16, which makes zlib accept the gzip wrapper only.
    EXPECT_EQ(inflateInit2(&z, 31), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    std::string out;
    char buffer[1 << 16];
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        rc = inflate(&z, Z_NO_FLUSH);
        // Appended before the loop tests rc, because the call that returns Z_STREAM_END can also
        // deliver the last bytes.
        out.append(buffer, sizeof buffer - z.avail_out);
    }
    EXPECT_EQ(rc, Z_STREAM_END);
    inflateEnd(&z);
    return out;
}

TEST(Gzip, StreamsUnpackToTheInputWhetherItCompressesOrNot) {
    std::vector<std::string> inputs = {"", "x", std::string(1 << 20, 'a')};
    std::string noise(100000, '\0');
    // A fixed seed gives the same hardly compressible bytes on every run.
    uint64_t x = 88172645463325252ull;
    for (char& c : noise) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x);
    }
    inputs.push_back(noise);  // grows when compressed: several output chunks
    for (const std::string& input : inputs) {
        const std::string stream = gzip_compress(input.data(), input.size(), -1);
        // A gzip stream has a 10-byte header and an 8-byte trailer at least, even for empty input.
        ASSERT_GE(stream.size(), 18u);
        EXPECT_EQ(static_cast<unsigned char>(stream[0]), 0x1F);
        EXPECT_EQ(static_cast<unsigned char>(stream[1]), 0x8B);
        EXPECT_EQ(gunzip(stream), input) << input.size();
    }
    // The size has to be refused before the data is read, as the pointer leads to a single null
    // byte.
    EXPECT_THROW(gzip_compress("", 2000000001u, -1), std::runtime_error);
}

TEST(DiagReport, FileHoldsItsTimeThenTheScrambledStreamOfTheDump) {
    sim::TempHost host;
    test::LogCapture log;
    // A dump of the real size with recognisable content at both pools.
    std::vector<uint8_t> dump(kDiagDumpBytes, 0);
    const uint32_t used = 17;
    std::memcpy(dump.data(), &used, 4);
    std::memset(dump.data() + 8, 0x5A, 4096);
    std::memset(dump.data() + 4210696, 0xA5, 4096);
    dump.back() = 0x77;

    const int64_t when = 1766070000;  // a known second
    const std::string path = write_diag_report_file(get_log_dir(), dump.data(), dump.size(), when);
    ASSERT_FALSE(path.empty());

    std::tm local{};
    const std::time_t t = when;
    localtime_r(&t, &local);
    char name[32];
    std::strftime(name, sizeof name, "diagReport-%Y%m%d-%H%M%S", &local);
    EXPECT_EQ(path.rfind(get_log_dir(), 0), 0u) << path;  // in the logs folder
    EXPECT_EQ(path.substr(path.rfind('\\') + 1), name);
    EXPECT_TRUE(log.has("info Diagnostic report created: " + path));

    std::string content;
    ASSERT_EQ(lumra_os_read_file(path, content, false), 0);
    ASSERT_GT(content.size(), 8u);
    int64_t stamp = 0;
    // Copied straight into the integer, which matches the little-endian stamp on a little-endian
    // host.
    std::memcpy(&stamp, content.data(), 8);
    EXPECT_EQ(stamp, when);

    // The scramble is its own inverse: undone, the body unpacks to the dump byte for byte.
    std::string body = content.substr(8);
    xorshift_scramble(body.data(), body.size(), static_cast<uint64_t>(when));
    const std::string unpacked = gunzip(body);
    ASSERT_EQ(unpacked.size(), kDiagDumpBytes);
    EXPECT_EQ(std::memcmp(unpacked.data(), dump.data(), dump.size()), 0);
}

}  // namespace
}  // namespace lumra
