// PCI configuration space of one device, read and written through the kernel-mode miniport.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "driver_handle.h"
#include "pci_capability.h"
#include "pci_location.h"

class PciDevice {
public:
    PciDevice(uint64_t location, std::shared_ptr<LumraHandle> handle)
        : location(location), handle(std::move(handle)) {}

    // All ones of the width on any failure (which is also what an absent device reads as).
    uint8_t config_read8(uint32_t offset) const;
    uint16_t config_read16(uint32_t offset) const;
    uint32_t config_read32(uint32_t offset) const;
    uint8_t read8(uint32_t offset) const { return config_read8(offset); }
    uint16_t read16(uint32_t offset) const { return config_read16(offset); }
    uint32_t read32(uint32_t offset) const { return config_read32(offset); }

    // Tells a failed read from a register that really holds all ones. width is 1, 2 or 4.
    bool config_read(uint32_t offset, uint32_t width, uint32_t& value) const;

    // 0, -5 when the driver refuses, -2 without a driver handle.
    int write8(uint32_t offset, uint8_t value) const;
    int write16(uint32_t offset, uint16_t value) const;
    int write32(uint32_t offset, uint32_t value) const;

    // Offset of the capability, or lumra::kPciCapabilityNotFound.
    uint32_t find_capability(uint8_t id) const;
    uint32_t find_ext_capability(uint16_t id) const;

    uint64_t location;  // function | device << 8 | bus << 16 | domain << 24
    std::shared_ptr<LumraHandle> handle;

private:
    int write(uint32_t offset, uint32_t value, uint32_t width) const;
};

// The processor's die-size code from its configuration register: "xcc", "mcc" or "none".
int lumra_os_get_cpu_sku(const std::shared_ptr<LumraHandle>& kernel, std::string& out);
