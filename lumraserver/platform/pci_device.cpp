/*
 * Reads and writes PCI configuration registers by sending a PciConfigRequest through the driver
 * handle. The reads of fixed width rest on config_read and the writes on write, while the
 * capability searches hand the device itself to the shared walkers as their reader. Failed reads
 * turn into all ones, so code above can treat a failure like an absent device.
 */
#include "pci_device.h"

#include "driver_ioctl.h"
#include "driver_records.h"
#include "logger.h"
#include "lumra_errno.h"

namespace {

// Folds a missing LumraHandle and an invalid native handle into nullptr, leaving callers one case
// to test.
HANDLE native_of(const std::shared_ptr<LumraHandle>& handle) {
    if (!handle) return nullptr;
    HANDLE native = handle->get();
    return native == INVALID_HANDLE_VALUE ? nullptr : native;
}

// Width 1 gives 0xFF and width 2 gives 0xFFFF. Width 4 needs its own branch because shifting a
// 32-bit value by 32 is undefined.
uint32_t all_ones(uint32_t width) { return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }

}  // namespace

bool PciDevice::config_read(uint32_t offset, uint32_t width, uint32_t& value) const {
    // Set before anything can fail, so both early returns leave the all-ones value that the
    // fixed-width reads pass on.
    value = all_ones(width);
    HANDLE native = native_of(handle);
    if (native == nullptr) {
        lumra::log()->warn("{}: Failed to get lumra handle", "__pci_config_read");
        return false;
    }
    const PciConfigRequest request{location, offset, 0, width, 0};
    uint32_t out = 0;
    int32_t err = 0;
    if (!lumra_os_ioctl(native, IOCTL_PCI_CONFIG_READ, &request, sizeof request, &out, sizeof out,
                        &err)) {
        lumra::log()->debug("Failed to read pci config of {}, error = {}",
                            lumra::format_pci_location(location), err);
        return false;
    }
    value = out & all_ones(width);
    return true;
}

uint8_t PciDevice::config_read8(uint32_t offset) const {
    uint32_t value = 0;
    // The result can be ignored: after a failure value already holds 0xFF.
    config_read(offset, 1, value);
    return static_cast<uint8_t>(value);
}

uint16_t PciDevice::config_read16(uint32_t offset) const {
    uint32_t value = 0;
    config_read(offset, 2, value);
    return static_cast<uint16_t>(value);
}

uint32_t PciDevice::config_read32(uint32_t offset) const {
    uint32_t value = 0;
    config_read(offset, 4, value);
    return value;
}

int PciDevice::write(uint32_t offset, uint32_t value, uint32_t width) const {
    HANDLE native = native_of(handle);
    if (native == nullptr) {
        lumra::log()->warn("{}: Failed to get lumra handle", "__pci_config_write");
        return -lumra::kENOENT;
    }
    const PciConfigRequest request{location, offset, value & all_ones(width), width, 0};
    int32_t err = 0;
    if (!lumra_os_ioctl(native, IOCTL_PCI_CONFIG_WRITE, &request, sizeof request, nullptr, 0,
                        &err)) {
        lumra::log()->warn("Failed to write pci config.");
        return -lumra::kEIO;
    }
    return 0;
}

int PciDevice::write8(uint32_t offset, uint8_t value) const { return write(offset, value, 1); }
int PciDevice::write16(uint32_t offset, uint16_t value) const { return write(offset, value, 2); }
int PciDevice::write32(uint32_t offset, uint32_t value) const { return write(offset, value, 4); }

uint32_t PciDevice::find_capability(uint8_t id) const {
    // The walk ends even if every read fails: status 0xFFFF has the list bit set, the first
    // pointer becomes 0xFC, and the 0xFF found there stops it.
    return lumra::walk_pci_capabilities(*this, id);
}

uint32_t PciDevice::find_ext_capability(uint16_t id) const {
    return lumra::walk_pci_ext_capabilities(*this, id);
}

int lumra_os_get_cpu_sku(const std::shared_ptr<LumraHandle>& kernel, std::string& out) {
    const PciDevice die(lumra::pci_location(0, 0xFF, 0x1E, 3), kernel);
    // A failed read gives 0xFF, which falls to "none", so the function returns 0 even without a
    // driver.
    switch (die.read8(0x94)) {
        case 0xC0: out = "xcc"; break;
        case 0x40: out = "mcc"; break;
        default: out = "none"; break;
    }
    return 0;
}
