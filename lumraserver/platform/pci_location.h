// PCI locations: function | device << 8 | bus << 16 | domain << 24, the domain 17 bits wide.
#pragma once

#include <cstdint>
#include <string>

namespace lumra {

inline constexpr uint32_t kPciDomainMask = 0x1FFFF;

constexpr uint64_t pci_location(uint32_t domain, uint32_t bus, uint32_t device,
                                uint32_t function) {
    return (uint64_t{function} & 0xFF) | (uint64_t{device} & 0xFF) << 8 |
           (uint64_t{bus} & 0xFF) << 16 | (uint64_t{domain} & kPciDomainMask) << 24;
}
constexpr uint32_t pci_function(uint64_t location) { return location & 0xFF; }
constexpr uint32_t pci_device(uint64_t location) { return (location >> 8) & 0xFF; }
constexpr uint32_t pci_bus(uint64_t location) { return (location >> 16) & 0xFF; }
constexpr uint32_t pci_domain(uint64_t location) { return (location >> 24) & kPciDomainMask; }

// The location as Windows describes it in a device's location information ("PCI bus 3,
// device 0, function 0", "PCI Segment 1 Bus 2 Device 3 Function 1"); 0 when the text does not
// have that form.
uint64_t parse_pci_location_text(const std::string& text);

// "%.4x:%.2x:%.2x.%.1x": a 17-bit domain above 0xFFFF prints five digits.
std::string format_pci_location(uint64_t location);

}  // namespace lumra

std::string format_bdf(uint32_t domain, uint32_t bus, uint32_t device, uint32_t function);
