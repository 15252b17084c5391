// PCI configuration spaces of the machine's functions, as the miniport's configuration read
// and write commands reach them: 4096 bytes each with per-byte write masks.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace lumra::sim {

struct PciFunctionDesc {
    uint64_t location = 0;  // function 7:0, device 15:8, bus 23:16, domain 40:24
    uint16_t vendor = 0xFFFE;
    uint16_t device = 0x0001;
    bool slot_port = false;
    bool attention_indicator = false;
    bool power_indicator = false;
    bool npem = false;
};

inline uint64_t pci_location(uint32_t domain, uint32_t bus, uint32_t device, uint32_t function) {
    return uint64_t(function & 0xFF) | uint64_t(device & 0xFF) << 8 | uint64_t(bus & 0xFF) << 16 |
           uint64_t(domain & 0x1FFFF) << 24;
}

struct PciConfigWrite {
    uint64_t location;
    uint32_t offset, width, value;
};

class PciConfigSpaces {
public:
    void add_function(const PciFunctionDesc& f);
    // Sets one register's content and mask directly (profiles, the die register).
    void poke(uint64_t location, uint32_t offset, uint32_t width, uint32_t value, uint32_t mask);
    // Reads of an absent function give all ones, as a master abort does.
    uint32_t read(uint64_t location, uint32_t offset, uint32_t width) const;
    void write(uint64_t location, uint32_t offset, uint32_t width, uint32_t value);
    std::vector<PciConfigWrite> writes() const;

private:
    struct Space {
        std::array<uint8_t, 4096> bytes{};
        std::array<uint8_t, 4096> mask{};
    };
    mutable std::mutex mu_;
    std::map<uint64_t, Space> spaces_;    // guarded by mu_
    std::vector<PciConfigWrite> writes_;  // guarded by mu_
};

}  // namespace lumra::sim
