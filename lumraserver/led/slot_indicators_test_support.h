// The indicators of the simulated machines' root ports as the LED tests read them back: the
// power and attention fields of each port's Slot Control register.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>

#include "lumraserver/platform/driver_handle.h"
#include "lumraserver/platform/pci_device.h"
#include "lumraserver/platform/pci_location.h"

namespace lumra::test {

// Root port n, 0000:30:0n.0, the one above nvme<n-1>: on the default machine 1-4 have both
// indicators, 5 has NPEM and 6 no LEDs.
constexpr uint64_t port(uint32_t n) { return pci_location(0, 0x30, n, 0); }
constexpr uint32_t kSlotControl = 0x70 + 0x18;
constexpr uint32_t kNpemControl = 0x148;

// Indicator control encodings: 1 on, 2 blink, 3 off.
struct Indicators {
    uint32_t pwr;   // power indicator control, bits 9-8 of Slot Control
    uint32_t attn;  // attention indicator control, bits 7-6
    bool operator==(const Indicators&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Indicators& i) {
    return os << "pwr " << i.pwr << " attn " << i.attn;
}

inline Indicators slot_indicators(uint64_t location, const std::shared_ptr<LumraHandle>& kernel) {
    const uint16_t control = PciDevice(location, kernel).read16(kSlotControl);
    return {static_cast<uint32_t>(control >> 8 & 3), static_cast<uint32_t>(control >> 6 & 3)};
}

}  // namespace lumra::test
