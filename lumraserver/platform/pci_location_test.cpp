/*
 * Checks the text and number forms of PCI locations, then the two capability walks over a
 * configuration space held in memory. Each walk test builds linked lists at chosen offsets and
 * compares the offset returned for an id. Broken lists are covered as well: loops, a device that
 * reads as all ones, and a list that the status register does not announce.
 */
#include "pci_location.h"

#include <gtest/gtest.h>

#include "pci_capability.h"

namespace {

TEST(PciLocation, ParsesWindowsLocationTexts) {
    struct Case {
        const char* text;
        uint64_t expected;
    };
    // The domain keeps 17 bits: 65536 (0x10000) survives, while 131073 (0x20001) wraps to 1. Texts
    // with fewer than three numbers give 0.
    const Case cases[] = {
        {"PCI bus 3, device 0, function 0", lumra::pci_location(0, 3, 0, 0)},
        {"PCI Segment 1 Bus 2 Device 3 Function 1", lumra::pci_location(1, 2, 3, 1)},
        {"PCI Segment 65536 Bus 255 Device 31 Function 7", lumra::pci_location(0x10000, 255, 31, 7)},
        {"PCI Segment 131073 Bus 1 Device 0 Function 0", lumra::pci_location(1, 1, 0, 0)},
        {"", 0},
        {"Port_#0001.Hub_#0004", 0},
        {"PCI bus 3, device 0", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(lumra::parse_pci_location_text(c.text), c.expected) << c.text;
}

TEST(PciLocation, FormatsSeventeenBitDomain) {
    EXPECT_EQ(format_bdf(0, 3, 0, 0), "0000:03:00.0");
    // The precision in "%.4x" is a minimum, so a fifth digit is printed and not cut.
    EXPECT_EQ(format_bdf(0x10000, 0x1a, 0x1f, 7), "10000:1a:1f.7");
    EXPECT_EQ(lumra::format_pci_location(lumra::pci_location(0x1FFFF, 0xff, 0x1e, 3)),
              "1ffff:ff:1e.3");
}

// A configuration space in memory; unset bytes read as a missing device does.
struct FakeConfig {
    uint8_t space[4096];
    // Counts accesses of any width, which lets a test prove that a register was left alone;
    // mutable because the read methods are const.
    mutable int reads = 0;
    FakeConfig() { std::fill(std::begin(space), std::end(space), 0); }
    uint8_t read8(uint32_t o) const { ++reads; return space[o]; }
    uint16_t read16(uint32_t o) const { ++reads; return static_cast<uint16_t>(space[o] | space[o + 1] << 8); }
    uint32_t read32(uint32_t o) const {
        ++reads;
        return space[o] | space[o + 1] << 8 | space[o + 2] << 16 | uint32_t{space[o + 3]} << 24;
    }
    void cap(uint32_t at, uint8_t id, uint8_t next) { space[at] = id; space[at + 1] = next; }
    // Writes a little-endian header: id in bits 0-15, version 1 in bits 16-19, next offset from
    // bit 20. Id 0x0001 with next 0x148 gives 0x14810001, stored as 01 00 81 14.
    void ext(uint32_t at, uint16_t id, uint32_t next) {
        const uint32_t header = id | 1u << 16 | next << 20;
        for (int i = 0; i < 4; ++i) space[at + i] = static_cast<uint8_t>(header >> (8 * i));
    }
    // Bit 0x10 of the status register at 6 announces the list, and the byte at 0x34 points to its
    // first entry.
    void with_list(uint8_t first) { space[6] = 0x10; space[0x34] = first; }
};

TEST(PciCapability, StandardListWalk) {
    FakeConfig config;
    config.with_list(0x40);
    config.cap(0x40, 0x01, 0x50);
    config.cap(0x50, 0x11, 0x62);  // low bits of a pointer are ignored
    config.cap(0x60, 0x10, 0x00);
    EXPECT_EQ(lumra::walk_pci_capabilities(config, 0x10), 0x60u);
    EXPECT_EQ(lumra::walk_pci_capabilities(config, 0x11), 0x50u);
    EXPECT_EQ(lumra::walk_pci_capabilities(config, 0x05), lumra::kPciCapabilityNotFound);
}

TEST(PciCapability, StopsOnLoopsAbsentDevicesAndMissingList) {
    FakeConfig loop;
    // 0x40 and 0x50 point at each other and neither has id 0x10, so the walk must end without ever
    // meeting a zero pointer.
    loop.with_list(0x40);
    loop.cap(0x40, 0x01, 0x50);
    loop.cap(0x50, 0x05, 0x40);
    EXPECT_EQ(lumra::walk_pci_capabilities(loop, 0x10), lumra::kPciCapabilityNotFound);

    FakeConfig absent;
    // With all ones the list bit looks set and the searched ids 0xFF and 0xFFFF would match, so
    // only an explicit check can give "not found".
    std::fill(std::begin(absent.space), std::end(absent.space), 0xFF);
    EXPECT_EQ(lumra::walk_pci_capabilities(absent, 0xFF), lumra::kPciCapabilityNotFound);
    EXPECT_EQ(lumra::walk_pci_ext_capabilities(absent, 0xFFFF), lumra::kPciCapabilityNotFound);

    FakeConfig no_list;
    no_list.space[0x34] = 0x40;
    no_list.cap(0x40, 0x10, 0);
    EXPECT_EQ(lumra::walk_pci_capabilities(no_list, 0x10), lumra::kPciCapabilityNotFound);
    EXPECT_EQ(no_list.reads, 1) << "the pointer at 0x34 must not be read without the status bit";

    FakeConfig low_pointer;
    // Pointer 0x03 lies inside the standard header. The bytes there are zero and would pass for
    // the wanted id 0x00 if the walk followed it.
    low_pointer.with_list(0x03);
    EXPECT_EQ(lumra::walk_pci_capabilities(low_pointer, 0x00), lumra::kPciCapabilityNotFound);
}

TEST(PciCapability, ExtendedListNeedsPciExpress) {
    FakeConfig config;
    config.with_list(0x40);
    config.cap(0x40, 0x01, 0x00);
    config.ext(0x100, 0x0001, 0x148);
    config.ext(0x148, 0x0029, 0x000);
    EXPECT_EQ(lumra::walk_pci_ext_capabilities(config, 0x29), lumra::kPciCapabilityNotFound);

    // Only the id at 0x40 changes, to PCI Express (0x10); the same extended list is now found.
    config.cap(0x40, 0x10, 0x00);
    EXPECT_EQ(lumra::walk_pci_ext_capabilities(config, 0x29), 0x148u);
    EXPECT_EQ(lumra::walk_pci_ext_capabilities(config, 0x0001), 0x100u);
    EXPECT_EQ(lumra::walk_pci_ext_capabilities(config, 0x0002), lumra::kPciCapabilityNotFound);

    config.ext(0x148, 0x0003, 0x100);  // back to the start
    EXPECT_EQ(lumra::walk_pci_ext_capabilities(config, 0x0029), lumra::kPciCapabilityNotFound);
}

}  // namespace
