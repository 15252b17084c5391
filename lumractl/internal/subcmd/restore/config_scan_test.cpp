// The scan of a disk's reserved tail, on disk images that carry headers and copies built by
// the service's own writer.
#include "internal/subcmd/restore/config_scan.h"

#include <functional>
#include <limits>
#include <sstream>

#include <zlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumraserver/core/metadata_header.h"

namespace lumractl::restore {
namespace {

using ::testing::HasSubstr;

// A disk in memory; reads past its end come back short, as from a device.
class ImageDisk : public DiskIo {
  public:
    ImageDisk(std::string image, std::uint32_t block_length)
        : image_(std::move(image)), block_length_(block_length) {}
    std::string query_size(std::uint64_t* blocks, std::uint32_t* block_length) override {
        *blocks = image_.size() / block_length_;
        *block_length = block_length_;
        return {};
    }
    std::string seek(std::int64_t offset) override {
        if (offset < 0) return "An attempt was made to move the file pointer before the beginning";
        pos_ = static_cast<std::size_t>(offset);
        return {};
    }
    std::string read(std::size_t length, std::string* bytes) override {
        largest_read_ = std::max(largest_read_, length);
        *bytes = pos_ < image_.size() ? image_.substr(pos_, length) : std::string();
        pos_ += bytes->size();
        return {};
    }
    std::string image_;
    std::uint32_t block_length_;
    std::size_t pos_ = 0;
    std::size_t largest_read_ = 0;
};

constexpr std::uint64_t kMiB = 1ull << 20;

::luapi::LumraConfig sample_config(std::uint64_t epoch) {
    ::luapi::LumraConfig c;
    c.set_config_epoch(epoch);
    return c;
}

// A disk of size bytes whose tail holds the service's header and copy of config.
std::string disk_with_copy(std::uint64_t size, const std::string& copy, std::uint64_t time,
                           std::uint64_t uuid_low = 0x0706050403020100ull,
                           std::uint64_t uuid_high = 0x0f0e0d0c0b0a0908ull) {
    std::string image(size, '\0');
    std::uint64_t at = size / 4096 * 4096 - 64 * kMiB;
    std::string header = lumra::build_metadata_header(copy, time, uuid_low, uuid_high);
    image.replace(at, header.size(), header);
    image.replace(at + 4096, copy.size(), copy);
    return image;
}

TEST(RestoreScan, ReadsTheServicesCopyAtTheTailRoundedTo4KiB) {
    std::string copy = sample_config(42).SerializeAsString();
    // 65 MiB plus 1000 bytes: not a multiple of 4096.
    for (std::uint32_t block : {512u, 4096u}) {
        std::uint64_t size = 65 * kMiB + (block == 512 ? 1024 : 8192);
        ImageDisk disk(disk_with_copy(size, copy, 1700000000), block);
        std::ostringstream skip;
        std::vector<LumraConfigInfo> found;
        scan_disk("\\\\.\\PhysicalDrive1", disk, skip, &found);
        EXPECT_EQ(skip.str(), "");
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].devpath, "\\\\.\\PhysicalDrive1");
        EXPECT_EQ(found[0].timestamp, 1700000000);
        EXPECT_EQ(found[0].config.config_epoch(), 42u);
        EXPECT_EQ(found[0].uuid, "00010203-0405-0607-0809-0a0b0c0d0e0f");
    }
}

TEST(RestoreScan, DamagedTailsAreSkippedWithTheirLine) {
    std::string copy = sample_config(7).SerializeAsString();
    const std::uint64_t size = 66 * kMiB;
    const std::uint64_t at = size - 64 * kMiB;
    struct Case {
        std::string what;
        std::function<void(std::string&)> damage;
        std::string line;
    } cases[] = {
        {"no magic", [&](std::string& d) { d[at] = 'X'; }, "no config found"},
        {"header", [&](std::string& d) { d[at + 0x20] ^= 1; }, "header CRC mismatch ("},
        {"copy", [&](std::string& d) { d[at + 4096] ^= 0x55; }, "config CRC mismatch ("},
    };
    for (const Case& c : cases) {
        std::string image = disk_with_copy(size, copy, 5);
        c.damage(image);
        ImageDisk disk(image, 512);
        std::ostringstream skip;
        std::vector<LumraConfigInfo> found;
        scan_disk("D", disk, skip, &found);
        EXPECT_TRUE(found.empty()) << c.what;
        EXPECT_THAT(skip.str(), HasSubstr("Skip D: " + c.line)) << c.what;
    }

    // A copy whose checksum holds but which is no configuration.
    std::string junk = "\xff\xff\xff\xff";
    ImageDisk bad(disk_with_copy(size, junk, 5), 512);
    std::ostringstream skip;
    std::vector<LumraConfigInfo> found;
    scan_disk("D", bad, skip, &found);
    EXPECT_EQ(skip.str(), "Skip D: failed to decode config\n");

    // A disk shorter than the reserved area: the place lies before its start.
    ImageDisk tiny(std::string(8 * kMiB, '\0'), 512);
    skip.str("");
    scan_disk("T", tiny, skip, &found);
    EXPECT_THAT(skip.str(), HasSubstr("Skip T: SeekFile() failed: "));
}

TEST(RestoreScan, LengthsFromTheDiskAreBoundedBeforeAnyRead) {
    const std::uint64_t size = 66 * kMiB;
    // A header that claims a copy larger than the configuration area, or one running past
    // the disk's end: skipped without reading it.
    for (std::uint32_t claimed : {0xFFFFFFFFu, static_cast<std::uint32_t>(3 * kMiB)}) {
        std::string big(claimed == 0xFFFFFFFFu ? 16 : 8, 'a');
        std::string image = disk_with_copy(size, big, 5);
        std::string header = image.substr(size - 64 * kMiB, 4096);
        // Rewrite the length and the header checksum as a crafted disk would.
        for (int i = 0; i < 4; ++i) header[0x38 + i] = static_cast<char>(claimed >> (8 * i));
        std::uint32_t hc = static_cast<std::uint32_t>(
            ::crc32(0L, reinterpret_cast<const Bytef*>(header.data()), 64));
        for (int i = 0; i < 4; ++i) header[0x40 + i] = static_cast<char>(hc >> (8 * i));
        image.replace(size - 64 * kMiB, 4096, header);
        ImageDisk disk(image, 512);
        std::ostringstream skip;
        std::vector<LumraConfigInfo> found;
        scan_disk("D", disk, skip, &found);
        EXPECT_TRUE(found.empty());
        EXPECT_THAT(skip.str(), HasSubstr("out of range"));
        EXPECT_LE(disk.largest_read_, 4096u);
    }
    // Block lengths that do not divide 4096 give no place at all.
    std::int64_t offset = 0;
    EXPECT_FALSE(header_offset(1000, 0, &offset));
    EXPECT_FALSE(header_offset(1000, 3000, &offset));
    EXPECT_TRUE(header_offset(66 * kMiB / 512 + 7, 512, &offset));
    EXPECT_EQ(offset, static_cast<std::int64_t>(2 * kMiB));
}

TEST(RestoreScan, EmptyCopyParsesAndAutoChoiceTakesTheFirstNewest) {
    ImageDisk empty(disk_with_copy(66 * kMiB, "", 9), 512);
    std::ostringstream skip;
    std::vector<LumraConfigInfo> found;
    scan_disk("A", empty, skip, &found);
    ASSERT_EQ(found.size(), 1u) << skip.str();
    EXPECT_EQ(found[0].config.config_epoch(), 0u);

    std::vector<LumraConfigInfo> c(4);
    EXPECT_EQ(auto_choice(c), 0u);
    c[1].timestamp = 20;
    c[2].timestamp = 30;
    c[3].timestamp = 30;
    EXPECT_EQ(auto_choice(c), 2u);
    // Stamps of 2^63 and above are the newest, not below 0.
    c[3].timestamp = static_cast<std::int64_t>(std::uint64_t{1} << 63);
    EXPECT_EQ(auto_choice(c), 3u);
    EXPECT_EQ(stamp_text(c[3]), "9223372036854775808");
    c[1].timestamp = -1;
    EXPECT_EQ(auto_choice(c), 1u);
    EXPECT_EQ(stamp_text(c[1]), "18446744073709551615");
    EXPECT_EQ(stamp_text(c[0]), "");
    EXPECT_THAT(stamp_text(c[2]), ::testing::HasSubstr(":30 "));
    std::vector<LumraConfigInfo> high_only(2);
    high_only[1].timestamp = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(auto_choice(high_only), 1u);
}

}  // namespace
}  // namespace lumractl::restore
