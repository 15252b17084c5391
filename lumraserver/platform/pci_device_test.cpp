/*
 * Drives PciDevice through a scripted driver whose devices are 4096-byte arrays keyed by location.
 * The fixture's handler decodes each request, records it, and then copies bytes to or from the
 * matching array. Tests fill an array to make a device exist, and leave it out to get a failed
 * request.
 */
#include "pci_device.h"

#include <cstring>
#include <map>

#include <gtest/gtest.h>

#include "driver_records.h"
#include "platform_test_support.h"

namespace {

uint32_t word(const std::vector<uint8_t>& b, size_t offset) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + offset, 4);
    return v;
}

// A miniport that answers the configuration commands from spaces kept per location.
class PciDeviceTest : public ::testing::Test {
protected:
    // The handler finds the control code at byte 4 of the input and the PciConfigRequest after the
    // first 12 bytes.
    PciDeviceTest()
        : device_(std::make_shared<lumra::test::ScriptedDevice>(
              [this](uint32_t, const std::vector<uint8_t>& in, uint8_t* out, uint32_t out_len,
                     uint32_t* returned) -> uint32_t {
                  PciConfigRequest request{};
                  std::memcpy(&request, in.data() + 12, sizeof request);
                  // Recorded before the lookup, so refused requests are kept too.
                  requests_.push_back({word(in, 4), request});
                  auto it = spaces_.find(uint64_t{request.location});
                  // A location without a space fails with 31, the number the test of failed reads
                  // expects in the log.
                  if (it == spaces_.end() || fail_) return 31;
                  uint8_t* space = it->second.data();
                  if (word(in, 4) == IOCTL_PCI_CONFIG_WRITE) {
                      std::memcpy(space + request.offset, &request.value, request.width);
                      return 0;
                  }
                  // Reads of every width must offer a four-byte output buffer, as config_read
                  // does.
                  if (out_len != 4) return 122;
                  // Clears the bytes above a narrow register, so a one-byte read returns its value
                  // in the low byte and zeros above.
                  std::memset(out, 0, 4);
                  std::memcpy(out, space + request.offset, request.width);
                  *returned = 4;
                  return 0;
              })),
          path_(u"\\\\.\\LumraTestPci", device_),
          kernel_(lumra_os_open_device_handle("\\\\.\\LumraTestPci")) {}

    // The first call for a location creates its space, and from then on the handler answers for
    // that device. References stay valid as more spaces are added, since map nodes do not move.
    std::array<uint8_t, 4096>& space(uint64_t location) {
        auto& s = spaces_[location];
        return s;
    }

    struct Seen {
        uint32_t code;
        PciConfigRequest request;
    };
    lumra::sim::TempHost host_;
    lumra::test::LogCapture log_;
    std::map<uint64_t, std::array<uint8_t, 4096>> spaces_;
    std::vector<Seen> requests_;
    bool fail_ = false;
    // Declaration order matters here: path_ registers device_, and kernel_ then opens that path.
    // The state used by the handler is declared earlier, so it is built before these members and
    // destroyed after them.
    std::shared_ptr<lumra::test::ScriptedDevice> device_;
    lumra::test::DevicePath path_;
    std::shared_ptr<LumraHandle> kernel_;
};

TEST_F(PciDeviceTest, ReadsAndWritesOfEachWidth) {
    const uint64_t location = lumra::pci_location(0, 3, 0, 0);
    auto& s = space(location);
    s.fill(0);
    const PciDevice pci(location, kernel_);
    EXPECT_EQ(pci.write32(0x40, 0x11223344), 0);
    EXPECT_EQ(pci.write16(0x44, 0xBEEF), 0);
    EXPECT_EQ(pci.write8(0x46, 0x7A), 0);
    EXPECT_EQ(pci.read32(0x40), 0x11223344u);
    EXPECT_EQ(pci.read16(0x44), 0xBEEFu);
    EXPECT_EQ(pci.read8(0x46), 0x7Au);
    // The register is stored little-endian as 44 33 22 11, so offset 0x41 holds 0x33.
    EXPECT_EQ(pci.read8(0x41), 0x33u);

    // Three writes followed by four reads: indexes 0 to 2 are the writes, and 3 is the 32-bit
    // read.
    ASSERT_EQ(requests_.size(), 7u);
    EXPECT_EQ(requests_[0].code, 0x43450u);
    EXPECT_EQ(uint64_t{requests_[0].request.location}, location);  // packed record: read by value
    EXPECT_EQ(requests_[0].request.width, 4u);
    EXPECT_EQ(requests_[1].request.value, 0xBEEFu);
    EXPECT_EQ(requests_[3].code, 0x4344Cu);
    // Reads send zero in the value field, which only writes use.
    EXPECT_EQ(requests_[3].request.value, 0u);
    EXPECT_EQ(requests_[5].request.width, 1u);
}

TEST_F(PciDeviceTest, FailedReadsGiveAllOnesAndTellTheCallerSo) {
    // The domain needs more than 16 bits, so the logged location also shows that it is not cut to
    // four digits.
    const uint64_t location = lumra::pci_location(0x10000, 0x1a, 0x1f, 7);  // no such device
    const PciDevice pci(location, kernel_);
    EXPECT_EQ(pci.read8(0), 0xFFu);
    EXPECT_EQ(pci.read16(0), 0xFFFFu);
    EXPECT_EQ(pci.read32(0), 0xFFFFFFFFu);
    EXPECT_TRUE(log_.has("debug Failed to read pci config of 10000:1a:1f.7, error = 31")) << log_.text();

    // A register whose real content is all ones reads as success.
    const uint64_t port = lumra::pci_location(0, 2, 0, 0);
    space(port).fill(0xFF);
    uint32_t value = 0;
    EXPECT_TRUE(PciDevice(port, kernel_).config_read(0x58, 1, value));
    EXPECT_EQ(value, 0xFFu);
    // Same value as the successful read above; only the returned bool tells the two apart.
    EXPECT_FALSE(pci.config_read(0x58, 1, value));
    EXPECT_EQ(value, 0xFFu);
}

TEST_F(PciDeviceTest, NoHandleAndRefusedWrites) {
    const PciDevice orphan(lumra::pci_location(0, 1, 0, 0), nullptr);
    EXPECT_EQ(orphan.read16(6), 0xFFFFu);
    EXPECT_TRUE(log_.has("warning __pci_config_read: Failed to get lumra handle"));
    EXPECT_EQ(orphan.write8(0x58, 1), -2);
    EXPECT_TRUE(log_.has("warning __pci_config_write: Failed to get lumra handle"));
    EXPECT_EQ(orphan.find_capability(0x10), lumra::kPciCapabilityNotFound);

    // This handle is valid but the location has no space, so the driver refuses and the result is
    // -5, not the -2 of a missing handle.
    const PciDevice missing(lumra::pci_location(0, 9, 0, 0), kernel_);
    EXPECT_EQ(missing.write16(0x58, 1), -5);
    EXPECT_TRUE(log_.has("warning Failed to write pci config."));
}

TEST_F(PciDeviceTest, CapabilityWalksThroughTheDriver) {
    const uint64_t location = lumra::pci_location(0, 4, 0, 0);
    auto& s = space(location);
    s.fill(0);
    // Bit 0x10 of the status register announces a capability list. It starts at 0x40 with ID 0x01,
    // which links to ID 0x10 at 0x60, where a zero link ends it.
    s[6] = 0x10;
    s[0x34] = 0x40;
    s[0x40] = 0x01; s[0x41] = 0x60;
    s[0x60] = 0x10; s[0x61] = 0x00;
    // ID 0x29 sits in the low 16 bits, and the zero top bits mean no next entry. The extended walk
    // reaches this header only because capability 0x10 was found first.
    const uint32_t ext = 0x0029 | 1u << 16;
    std::memcpy(&s[0x100], &ext, 4);
    const PciDevice pci(location, kernel_);
    EXPECT_EQ(pci.find_capability(0x10), 0x60u);
    EXPECT_EQ(pci.find_ext_capability(0x29), 0x100u);
}

TEST_F(PciDeviceTest, DieSizeCode) {
    const uint64_t die = lumra::pci_location(0, 0xFF, 0x1E, 3);
    std::string sku;
    EXPECT_EQ(lumra_os_get_cpu_sku(kernel_, sku), 0);
    EXPECT_EQ(sku, "none") << "no register on this machine";
    struct Case {
        uint8_t value;
        const char* sku;
    };
    // 0x80 can be read but matches neither known code, so "none" is also reached without a failed
    // read.
    for (const Case& c : {Case{0xC0, "xcc"}, Case{0x40, "mcc"}, Case{0x80, "none"}}) {
        space(die).fill(0);
        space(die)[0x94] = c.value;
        EXPECT_EQ(lumra_os_get_cpu_sku(kernel_, sku), 0);
        EXPECT_EQ(sku, c.sku) << int(c.value);
    }
}

}  // namespace
