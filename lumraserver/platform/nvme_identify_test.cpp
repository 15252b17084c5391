/*
 * Checks the Identify decoders on hand-built 4096-byte structures, without a device. A small
 * builder supplies a plausible controller, and each test changes just the fields it is about;
 * namespace structures are zeroed vectors filled in at their raw offsets. The offsets are written
 * out as numbers, so a wrong constant in the decoder shows up as a failure here.
 */
#include "nvme_identify.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A controller that passes the usability check. Its SUBNQN stays all zero, so the default name
// applies until subnqn() is called.
struct IdentifyController {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(lumra::kIdentifyBytes, 0);

    IdentifyController() {
        put16(0, 0x8086);
        put16(2, 0x8086);
        put32(80, 0x00010400);  // VER 1.4
        put32(516, 1);          // NN
        text(4, 20, "ABC");
        text(24, 40, "Model X");
        text(64, 8, "1.0");
    }
    // Neither setter checks bounds; the caller keeps the offset and the value's size within the
    // 4096 bytes.
    void put16(size_t offset, uint16_t v) { std::memcpy(&bytes[offset], &v, 2); }
    void put32(size_t offset, uint32_t v) { std::memcpy(&bytes[offset], &v, 4); }
    // Blank-padded as NVMe reports its text fields.
    void text(size_t offset, size_t size, const std::string& value) {
        std::memset(&bytes[offset], ' ', size);
        std::memcpy(&bytes[offset], value.data(), value.size());
    }
    // Filled up with NULs, unlike text(), so the decoder finds the end of the name at the first
    // NUL. The value may be at most 256 bytes long.
    void subnqn(const std::string& value) {
        std::memset(&bytes[768], 0, 256);
        std::memcpy(&bytes[768], value.data(), value.size());
    }
};

// Full field widths: 3 + 17 = 20 bytes for the serial and 7 + 33 = 40 for the model.
const std::string kSerialPadded = "ABC" + std::string(17, ' ');
const std::string kModelPadded = "Model X" + std::string(33, ' ');

// The expected name keeps the serial's padding in the middle but loses the model's at the end.
TEST(NvmeIdentify, DefaultNqnWhenSubnqnEmptyOrVersionZero) {
    const std::string expected = "nqn.2014.08.org.nvmexpress:80868086" + kSerialPadded + "Model X";

    IdentifyController empty_subnqn;
    EXPECT_EQ(lumra::parse_identify_controller(empty_subnqn.bytes.data()).nqn, expected);

    IdentifyController version_zero;
    // A well-formed SUBNQN is set on purpose: version 0 alone must be enough to discard it.
    version_zero.subnqn("nqn.2020-01.com.example:ssd1");
    version_zero.put32(80, 0);
    EXPECT_EQ(lumra::parse_identify_controller(version_zero.bytes.data()).nqn, expected);
}

// The name is compared and shown as an identifier, while serial, model and firmware are passed on
// at their reported width.
TEST(NvmeIdentify, SubnqnLosesTrailingBlanksButTextFieldsKeepThem) {
    IdentifyController id;
    id.subnqn("nqn.2020-01.com.example:ssd1   ");
    auto identity = lumra::parse_identify_controller(id.bytes.data());
    EXPECT_EQ(identity.nqn, "nqn.2020-01.com.example:ssd1");
    EXPECT_EQ(identity.serial, kSerialPadded);
    EXPECT_EQ(identity.model, kModelPadded);
    EXPECT_EQ(identity.firmware, "1.0     ");
}

// Each bad case clears one field of a good controller, so either condition alone must cause the
// rejection.
TEST(NvmeIdentify, ControllerUsableNeedsVendorAndNamespaces) {
    IdentifyController good;
    EXPECT_TRUE(lumra::identify_controller_usable(good.bytes.data()));
    IdentifyController no_vid;
    no_vid.put16(0, 0);
    EXPECT_FALSE(lumra::identify_controller_usable(no_vid.bytes.data()));
    IdentifyController no_namespaces;
    no_namespaces.put32(516, 0);
    EXPECT_FALSE(lumra::identify_controller_usable(no_namespaces.bytes.data()));
}

TEST(NvmeIdentify, NamespaceSizeFollowsSelectedFormat) {
    struct Case {
        uint8_t flbas;
        // LBADS of formats 0 and 1, stored at bytes 130 and 134.
        uint8_t lbads_of_format[2];
        uint64_t expected;
    };
    const Case cases[] = {
        {0, {12, 9}, 4096000},
        {0, {0, 12}, 512000},  // LBADS 0 reads as 512-byte blocks
        {1, {9, 12}, 4096000},
        {0x11, {9, 12}, 4096000},  // only bits 3:0 select the format
    };
    // With 1000 blocks, an LBADS of 12 gives 4096000 bytes and one of 9 gives 512000.
    for (const Case& c : cases) {
        std::vector<uint8_t> ns(lumra::kIdentifyBytes, 0);
        const uint64_t nsze = 1000;
        std::memcpy(&ns[0], &nsze, 8);
        ns[26] = c.flbas;
        ns[128 + 2] = c.lbads_of_format[0];
        ns[132 + 2] = c.lbads_of_format[1];
        EXPECT_EQ(lumra::namespace_size_bytes(ns.data()), c.expected) << int(c.flbas);
    }
}

// A block count whose size in bytes does not fit in 64 bits has no size: wrapped, it would
// pass for a small namespace of another size.
TEST(NvmeIdentify, NamespaceSizesPast64BitsAreNone) {
    struct Case {
        uint64_t nsze;
        uint8_t lbads;
        uint64_t expected;
    };
    // The limit for an LBADS of 9 is 2^55 - 1 blocks. The first case would wrap to 65536 * 512 =
    // 33554432 bytes and the second to exactly 0; the third is the largest count that still fits.
    const Case cases[] = {
        {(1ull << 55) + 65536, 9, 0},
        {1ull << 52, 12, 0},
        {(1ull << 55) - 1, 9, ((1ull << 55) - 1) << 9},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> ns(lumra::kIdentifyBytes, 0);
        std::memcpy(&ns[0], &c.nsze, 8);
        ns[128 + 2] = c.lbads;
        EXPECT_EQ(lumra::namespace_size_bytes(ns.data()), c.expected) << c.nsze;
    }
}

TEST(NvmeIdentify, CapabilityBits) {
    IdentifyController id;
    EXPECT_EQ(lumra::controller_capabilities(id.bytes.data()), 0u);
    id.put16(256, 0x8);              // OACS namespace management
    id.put16(520, 0x1 | 0x4 | 0x8);  // ONCS compare, dataset management, write zeroes
    id.bytes[525] = 0x1;             // VWC present
    // 0x3B is 0x1 + 0x2 + 0x8 + 0x10 + 0x20, each controller bit without 0x4, which comes from the
    // namespace.
    EXPECT_EQ(lumra::controller_capabilities(id.bytes.data()), 0x3Bu);

    std::vector<uint8_t> ns(lumra::kIdentifyBytes, 0);
    // 9 is binary 1001: its low three bits are 1, so the bit above them must not hide the
    // capability.
    for (uint8_t dlfeat : {0, 2, 9}) {
        ns[33] = dlfeat;
        EXPECT_EQ(lumra::namespace_capabilities(ns.data()), dlfeat == 9 ? 0x4u : 0u) << int(dlfeat);
    }
    ns[33] = 1;
    EXPECT_EQ(lumra::namespace_capabilities(ns.data()), 0x4u);
}

}  // namespace
