/*
 * Tests the WWID choice and the virtual disk match on descriptors built in memory, with no disk
 * involved. The descriptor helper lays out a well-formed reply from a list of identifiers, and the
 * malformed cases then overwrite single fields or shorten the length passed on. Expected codes are
 * written as plain numbers: -2 for nothing usable and -22 for a reply that is refused.
 */
#include "scsi_wwid.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace {

// One identifier as a test states it. The defaults describe a binary identifier of the disk
// itself, so most cases name just a type and bytes.
struct Identifier {
    uint32_t type;
    std::vector<uint8_t> bytes;
    uint32_t association = 0;
    uint32_t code_set = 1;  // binary
};

// Code set 2 marks the bytes as text, so they are expected back as characters and not as
// hexadecimal digits.
Identifier ascii(uint32_t type, const std::string& text, uint32_t association = 0) {
    return {type, std::vector<uint8_t>(text.begin(), text.end()), association, 2};
}

// Writes a 12-byte header, then for each identifier 16 header bytes, its data and zero padding.
// The last identifier also gets a nonzero next offset, which points at the end of the reply.
std::vector<uint8_t> descriptor(const std::vector<Identifier>& identifiers) {
    std::vector<uint8_t> out(12, 0);
    const uint32_t version = 16, count = static_cast<uint32_t>(identifiers.size());
    std::memcpy(&out[0], &version, 4);
    std::memcpy(&out[8], &count, 4);
    for (const Identifier& id : identifiers) {
        std::vector<uint8_t> header(16, 0);
        const auto size = static_cast<uint16_t>(id.bytes.size());
        // Rounds the data up to four bytes: the 17 characters of kT10a take 20, so next is 36,
        // while the 8 bytes of kNaa8 give 24.
        const auto next = static_cast<uint16_t>(16 + ((id.bytes.size() + 3) & ~size_t{3}));
        std::memcpy(&header[0], &id.code_set, 4);
        std::memcpy(&header[4], &id.type, 4);
        std::memcpy(&header[8], &size, 2);
        std::memcpy(&header[10], &next, 2);
        std::memcpy(&header[12], &id.association, 4);
        out.insert(out.end(), header.begin(), header.end());
        out.insert(out.end(), id.bytes.begin(), id.bytes.end());
        out.resize(out.size() + (next - 16 - id.bytes.size()), 0);
    }
    const auto total = static_cast<uint32_t>(out.size());
    // Fills the Size field for completeness; select_device_wwid relies on the length it is passed
    // and does not read this field.
    std::memcpy(&out[4], &total, 4);
    return out;
}

const Identifier kNaa8{3, {0x50, 0x01, 0x02, 0x03, 0x04, 0x05, 0xAB, 0xCD}};
const Identifier kEui8{2, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};
// Its 16 characters pass the same size test as a 16-byte binary EUI, and the result equals that of
// kEui8, whose 8 bytes become 16 digits.
const Identifier kEuiText = ascii(2, "0011223344556677");
const Identifier kT10a = ascii(1, "VENDOR  PRODUCT A");
const Identifier kT10b = ascii(1, "VENDOR  PRODUCT B");
const Identifier kName = ascii(8, "iqn.2001-04.com.example:disk1");

// The same identifiers appear in different orders because order decides: a name and an EUI replace
// each other, while an EUI after an NAA name does not. The rows with 12 and 20 bytes show that a
// wrong size leaves the earlier choice standing.
TEST(ScsiWwid, ChoiceAmongIdentifiers) {
    struct Case {
        const char* name;
        std::vector<Identifier> identifiers;
        std::string expected;
    };
    const Case cases[] = {
        {"eui naa t10 -> naa", {kEui8, kNaa8, kT10a}, "naa.500102030405ABCD"},
        {"naa then eui -> naa", {kNaa8, kEui8}, "naa.500102030405ABCD"},
        {"name then eui -> eui", {kName, kEui8}, "eui.0011223344556677"},
        {"eui then name -> name", {kEui8, kName}, "iqn.2001-04.com.example:disk1"},
        {"t10 after eui ignored", {kEui8, kT10a}, "eui.0011223344556677"},
        {"two t10 -> second", {kT10a, kT10b}, "t10.VENDOR  PRODUCT B"},
        {"text eui stays as it stands", {kEuiText}, "eui.0011223344556677"},
        {"naa of 12 bytes ignored", {kT10a, {3, std::vector<uint8_t>(12, 0x11)}},
         "t10.VENDOR  PRODUCT A"},
        {"eui of 20 bytes ignored", {kT10a, {2, std::vector<uint8_t>(20, 0x11)}},
         "t10.VENDOR  PRODUCT A"},
        {"port association ignored", {kT10a, ascii(8, "port-name", 1)}, "t10.VENDOR  PRODUCT A"},
    };
    for (const Case& c : cases) {
        auto reply = descriptor(c.identifiers);
        std::string wwid;
        EXPECT_EQ(lumra::select_device_wwid(reply.data(), reply.size(), wwid), 0) << c.name;
        EXPECT_EQ(wwid, c.expected) << c.name;
    }
}

TEST(ScsiWwid, NothingUsableOrMalformed) {
    // One string is passed through the failing calls, so the last check shows that none of them
    // wrote to it.
    std::string wwid = "untouched";
    auto none = descriptor({});
    EXPECT_EQ(lumra::select_device_wwid(none.data(), none.size(), wwid), -2);
    auto only_port = descriptor({ascii(3, "x", 2)});
    EXPECT_EQ(lumra::select_device_wwid(only_port.data(), only_port.size(), wwid), -2);

    auto wrong_version = descriptor({kNaa8});
    // Changes the low byte of the little-endian version, turning 16 into 40.
    wrong_version[0] = 40;
    EXPECT_EQ(lumra::select_device_wwid(wrong_version.data(), wrong_version.size(), wwid), -22);

    // A reply cut inside an identifier, or an identifier whose size runs past the reply, is
    // refused instead of being read beyond what the disk returned.
    auto full = descriptor({kT10a, kNaa8});
    // The reply is 12 + 36 + 24 = 72 bytes. With 68, the second identifier's header at 48 still
    // fits, but its 8 data bytes would end at 72.
    EXPECT_EQ(lumra::select_device_wwid(full.data(), full.size() - 4, wwid), -22);
    auto oversized = descriptor({kNaa8});
    const uint16_t huge = 1000;
    // Byte 8 of the first identifier holds its size. The claimed end is 12 + 16 + 1000 = 1028 in a
    // reply of 36 bytes.
    std::memcpy(&oversized[12 + 8], &huge, 2);
    EXPECT_EQ(lumra::select_device_wwid(oversized.data(), oversized.size(), wwid), -22);
    EXPECT_EQ(wwid, "untouched");
}

TEST(ScsiWwid, VirtualDiskIdentifierMatch) {
    struct Case {
        const char* disk;
        const char* wanted;
        bool match;
    };
    // The fourth and fifth rows differ by one digit: a 12-character prefix is skipped, an
    // 11-character one is not. The row with "i" and an empty wanted text checks that the
    // second-character comparison is not tried on an empty string.
    const Case cases[] = {
        {"nqn.2023-01.io.lumra:vd1", "nqn.2023-01.io.lumra:vd1", true},
        {"iqn.2023-01.io.lumra:vd1", "nqn.2023-01.io.lumra:vd1", true},
        {"iqn.2023-01.io.lumra:vd1", "iqn.2023-01.io.lumra:vd2", false},
        {"eui.00112233nqn.x", "nqn.x", true},
        {"eui.0011223nqn.x", "nqn.x", false},
        {"123456789012nqn.x", "nqn.x", true},
        {"i", "", false},
        {"", "", true},
        {"naa.5001", "naa.5002", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lumra::vd_identifier_matches(c.disk, c.wanted), c.match) << c.disk << " " << c.wanted;
}

}  // namespace

TEST(ScsiWwid, WalkEndsAtANextOffsetOfZeroOrAtTheEndOfTheReply) {
    // A count far above what the reply holds, with the last identifier's next offset 0: the
    // walk stops there and keeps what it chose.
    auto reply = descriptor({kT10a, kNaa8});
    const uint32_t count = 0xFFFFFFFF;
    std::memcpy(&reply[8], &count, 4);
    // The second identifier starts at 12 + 16 + 20 = 48, so its next offset lies at byte 58.
    const size_t second = 12 + 16 + ((kT10a.bytes.size() + 3) & ~size_t{3});
    const uint16_t zero = 0;
    std::memcpy(&reply[second + 10], &zero, 2);
    std::string wwid;
    EXPECT_EQ(lumra::select_device_wwid(reply.data(), reply.size(), wwid), 0);
    EXPECT_EQ(wwid.rfind("naa.", 0), 0u) << wwid;

    // The same count with every next offset in place runs out of reply and is refused.
    auto long_count = descriptor({kT10a, kNaa8});
    std::memcpy(&long_count[8], &count, 4);
    // After the second identifier the position is 72, the end of the reply, and another header
    // does not fit. The NAA name chosen by then is dropped in favour of the error.
    EXPECT_EQ(lumra::select_device_wwid(long_count.data(), long_count.size(), wwid), -22);
}
