/*
 * Builds headers from one sample configuration and pins their bytes, then feeds good, damaged,
 * older and foreign ones to the parser and compares the status it returns. Offsets are spelled out
 * here and zlib serves as a second CRC implementation, so a mistake shared by builder and parser
 * still shows. Some cases alter a finished header without recomputing its checksum, which also
 * pins the order in which the parser makes its checks.
 */
#include "lumraserver/core/metadata_header.h"

#include <cstring>

#include <gtest/gtest.h>
#include <zlib.h>

namespace lumra {
namespace {

// The header as a reader on the other side of the drive sees it, read field by field.
template <class T>
T field(const std::string& header, size_t offset) {
    // Copying avoids a misaligned read. The offset plus the size of T must stay within the header,
    // as nothing here checks it.
    T value;
    std::memcpy(&value, header.data() + offset, sizeof value);  // little-endian host
    return value;
}

uint32_t zlib_crc(const std::string& bytes) {
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// 4 + 5000 = 5004 bytes, more than 4096, so its first 4096 bytes can serve below as a copy that
// was cut short.
const std::string kConfig = [] {
    std::string config("\x40\x04\x50\x2a", 4);
    config.append(5000, 'c');
    return config;
}();

TEST(MetadataHeader, LayoutAndChecksumsAreTheOnDiskFormat) {
    const std::string header =
        build_metadata_header(kConfig, 1766000000, 0x1122334455667788, 0x0102030405060708);
    // Fatal on a mismatch, because the field reads below would run past the end of a shorter
    // string.
    ASSERT_EQ(header.size(), 4096u);
    EXPECT_EQ(std::string(header.data(), 16), std::string("Quorvelin Magic\0", 16));
    EXPECT_EQ(field<uint64_t>(header, 0x10), 0u);
    EXPECT_EQ(field<uint64_t>(header, 0x18), 1u);
    EXPECT_EQ(field<uint64_t>(header, 0x20), 1766000000u);
    EXPECT_EQ(field<uint64_t>(header, 0x28), 0x1122334455667788u);
    EXPECT_EQ(field<uint64_t>(header, 0x30), 0x0102030405060708u);
    EXPECT_EQ(field<uint32_t>(header, 0x38), kConfig.size());
    EXPECT_EQ(field<uint32_t>(header, 0x3C), zlib_crc(kConfig));
    EXPECT_EQ(field<uint32_t>(header, 0x40), zlib_crc(header.substr(0, 0x40)));
    EXPECT_EQ(header.find_first_not_of('\0', 0x44), std::string::npos);
    // The well-known check value of this CRC.
    EXPECT_EQ(config_crc32("123456789"), 0xCBF43926u);
}

TEST(MetadataHeader, ReaderAcceptsItsOwnHeaderAndCopy) {
    const std::string header = build_metadata_header(kConfig, 5, 6, 7);
    MetadataHeader fields;
    ASSERT_EQ(parse_metadata_header(header, fields), MetadataHeaderStatus::kCurrent);
    EXPECT_EQ(fields.write_time, 5u);
    EXPECT_EQ(fields.uuid_low, 6u);
    EXPECT_EQ(fields.uuid_high, 7u);
    EXPECT_TRUE(metadata_copy_matches(fields, kConfig));
    std::string torn = kConfig;
    // One flipped bit keeps the length at 5004, so only the checksum can reject this copy.
    torn[100] ^= 1;
    EXPECT_FALSE(metadata_copy_matches(fields, torn));
    EXPECT_FALSE(metadata_copy_matches(fields, kConfig.substr(0, 4096)));
}

TEST(MetadataHeader, AnyChangedByteOfTheFieldsInvalidatesTheHeader) {
    const std::string header = build_metadata_header(kConfig, 5, 6, 7);
    for (size_t i = 0; i < 0x44; ++i) {
        std::string changed = header;
        changed[i] ^= 0x01;
        MetadataHeader fields;
        const MetadataHeaderStatus status = parse_metadata_header(changed, fields);
        if (i >= 0x10 && i < 0x18) {
            // A non-zero legacy length is the older form, which has no checksum; its length
            // no longer matches the copy.
            EXPECT_EQ(status, MetadataHeaderStatus::kLegacy) << i;
        } else if (i >= 0x38 && i < 0x40) {
            // Length and copy checksum are covered by the header checksum.
            EXPECT_EQ(status, MetadataHeaderStatus::kBadChecksum) << i;
        } else {
            // Magic, version and the remaining fields can fail different checks, so the exact
            // status is left open here.
            EXPECT_NE(status, MetadataHeaderStatus::kCurrent) << i;
        }
    }
}

TEST(MetadataHeader, OlderFormsAndForeignBytesAreTold) {
    std::string legacy(4096, '\0');
    std::memcpy(legacy.data(), "Quorvelin Magic", 16);
    legacy[0x10] = 0x2C;
    legacy[0x11] = 0x01;  // 300 bytes
    MetadataHeader fields;
    EXPECT_EQ(parse_metadata_header(legacy, fields), MetadataHeaderStatus::kLegacy);
    EXPECT_EQ(fields.legacy_length, 300u);

    std::string no_zero = build_metadata_header(kConfig, 5, 6, 7);
    // Byte 15 is the zero that ends the magic; the 15 characters before it still match.
    no_zero[15] = '!';
    EXPECT_EQ(parse_metadata_header(no_zero, fields), MetadataHeaderStatus::kBadMagic);
    EXPECT_EQ(parse_metadata_header(std::string(4096, '\0'), fields),
              MetadataHeaderStatus::kBadMagic);
    EXPECT_EQ(parse_metadata_header("Quorvelin Magic", fields), MetadataHeaderStatus::kBadMagic);

    std::string version_two = build_metadata_header(kConfig, 5, 6, 7);
    // The header checksum is now stale too, so this result needs the version to be judged before
    // the checksum.
    version_two[0x18] = 2;
    EXPECT_EQ(parse_metadata_header(version_two, fields), MetadataHeaderStatus::kBadVersion);
}

}  // namespace
}  // namespace lumra
