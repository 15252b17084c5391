/*
 * Packs the numbers of a Windows location text into one 64-bit PCI location, and prints a location
 * in hexadecimal bus notation. Both directions mask each field, so an oversized number wraps
 * instead of spilling into its neighbour.
 */
#include "pci_location.h"

#include <cstdio>
#include <regex>

namespace lumra {

namespace {

uint32_t decimal(const std::string& digits) {
    // An empty group counts as 0; digits beyond 32 bits are cut by the field masks anyway.
    uint64_t value = 0;
    for (char c : digits) value = (value * 10 + static_cast<uint64_t>(c - '0')) & 0xFFFFFFFFull;
    return static_cast<uint32_t>(value);
}

}  // namespace

uint64_t parse_pci_location_text(const std::string& text) {
    // A text with three numbers makes the matcher backtrack until the first group is empty: "PCI
    // bus 3, device 0, function 0" gives "", 3, 0, 0 and so domain 0.
    static const std::regex pattern("^PCI[^0-9]*(\\d*)[^0-9]+(\\d+)[^0-9]+(\\d+)[^0-9]+(\\d+)$",
                                    std::regex::ECMAScript);
    std::smatch match;
    if (!std::regex_search(text, match, pattern)) return 0;
    return pci_location(decimal(match[1].str()), decimal(match[2].str()),
                        decimal(match[3].str()), decimal(match[4].str()));
}

std::string format_pci_location(uint64_t location) {
    return format_bdf(pci_domain(location), pci_bus(location), pci_device(location),
                      pci_function(location));
}

}  // namespace lumra

std::string format_bdf(uint32_t domain, uint32_t bus, uint32_t device, uint32_t function) {
    char text[64];
    std::snprintf(text, sizeof text, "%.4x:%.2x:%.2x.%.1x", domain & lumra::kPciDomainMask,
                  bus & 0xFF, device & 0xFF, function & 0xFF);
    return text;
}
