// Walks of the PCI capability lists over any configuration-space reader, so that the stop
// rules (loops, absent devices that read all ones) hold for every caller.
#pragma once

#include <bitset>
#include <cstdint>

namespace lumra {

inline constexpr uint32_t kPciCapabilityNotFound = 0xFFFFFFFF;
inline constexpr uint8_t kPciExpressCapabilityId = 0x10;

// Config must offer read8(offset), read16(offset) and read32(offset).
template <class Config>
uint32_t walk_pci_capabilities(const Config& config, uint8_t id) {
    constexpr uint16_t kCapabilitiesListBit = 0x10;
    if ((config.read16(0x06) & kCapabilitiesListBit) == 0) return kPciCapabilityNotFound;

    uint32_t next = config.read8(0x34);
    if (next <= 3) return kPciCapabilityNotFound;
    uint32_t pointer = next & ~3u;

    std::bitset<256> visited;
    do {
        const uint8_t found = config.read8(pointer);
        next = config.read8(pointer + 1);
        if (visited.test(pointer) || found == 0xFF) return kPciCapabilityNotFound;
        visited.set(pointer);
        if (found == id) return pointer;
        pointer = next & ~3u;
    } while (next > 3);
    return kPciCapabilityNotFound;
}

template <class Config>
uint32_t walk_pci_ext_capabilities(const Config& config, uint16_t id) {
    if (walk_pci_capabilities(config, kPciExpressCapabilityId) == kPciCapabilityNotFound)
        return kPciCapabilityNotFound;

    std::bitset<4096> visited;
    uint32_t offset = 0x100;
    for (;;) {
        const uint32_t header = config.read32(offset);
        if (header == 0 || header == 0xFFFFFFFF || visited.test(offset))
            return kPciCapabilityNotFound;
        visited.set(offset);
        if ((header & 0xFFFF) == id) return offset;
        offset = (header >> 20) & 0xFFC;
        if (offset == 0) return kPciCapabilityNotFound;
    }
}

}  // namespace lumra
