/*
 * Builds the configuration space of each described PCI function and serves accesses to it. Adding
 * a function fills in header fields and a capability chain from its descriptor, and poking a
 * register afterwards replaces its value and write mask. Writes are logged first and then change
 * only the bits whose mask bit is set. One mutex guards both the spaces and the log.
 */
#include "pci_config.h"

#include "lumrasim/byte_order.h"
#include "lumrasim/trace.h"

namespace lumra::sim {
namespace {

void put(std::array<uint8_t, 4096>& a, uint32_t off, uint32_t width, uint32_t v) {
    le::put(a.data(), off, v, width);
}

constexpr uint32_t kPm = 0x40, kMsix = 0x50, kPcie = 0x70;

}  // namespace

void PciConfigSpaces::add_function(const PciFunctionDesc& f) {
    Space s;
    put(s.bytes, 0x00, 2, f.vendor);
    put(s.bytes, 0x02, 2, f.device);
    put(s.mask, 0x04, 2, 0x0547);               // command register
    put(s.bytes, 0x06, 2, 1u << 4);             // status: capabilities list
    s.bytes[0x0E] = f.slot_port ? 0x01 : 0x00;  // header type: bridge for ports
    s.bytes[0x34] = kPm;
    // PM -> MSI-X -> PCI Express
    put(s.bytes, kPm, 2, 0x01 | kMsix << 8);
    // Low byte is the capability ID, high byte the offset of the next one: 0x11 | 0x70 << 8 gives
    // 0x7011.
    put(s.bytes, kMsix, 2, 0x11 | kPcie << 8);
    put(s.bytes, kPcie, 2, 0x10);
    put(s.bytes, kPcie + 2, 2, f.slot_port ? 0x0142 : 0x0002);  // v2; root port with a slot
    if (f.slot_port) {
        uint32_t slot_cap = 0;
        if (f.attention_indicator) slot_cap |= 1u << 3;
        if (f.power_indicator) slot_cap |= 1u << 4;
        put(s.bytes, kPcie + 0x14, 4, slot_cap);
        // Indicator controls start off (11b) and are writable only when present.
        uint16_t control = 0;
        uint16_t mask = 0;
        if (f.attention_indicator) control |= 3u << 6, mask |= 3u << 6;
        if (f.power_indicator) control |= 3u << 8, mask |= 3u << 8;
        put(s.bytes, kPcie + 0x18, 2, control);
        put(s.mask, kPcie + 0x18, 2, mask);
    }
    if (f.npem) {
        // AER at 0x100, then NPEM at 0x140.
        put(s.bytes, 0x100, 4, 0x0001 | 1u << 16 | 0x140u << 20);
        put(s.bytes, 0x140, 4, 0x0029 | 1u << 16);
        put(s.bytes, 0x144, 4, 0x1 | 1u << 2 | 1u << 3 | 1u << 4 | 1u << 5 | 1u << 7);
        // Same bits as the capability register at 0x144, so only supported controls can be
        // written.
        put(s.mask, 0x148, 4, 0x1 | 1u << 2 | 1u << 3 | 1u << 4 | 1u << 5 | 1u << 7);
    }
    std::lock_guard lock(mu_);
    spaces_[f.location] = s;
}

void PciConfigSpaces::poke(uint64_t location, uint32_t offset, uint32_t width, uint32_t value,
                           uint32_t mask) {
    std::lock_guard lock(mu_);
    // Creates an otherwise zeroed space if the location has none, so it stops reading as absent.
    Space& s = spaces_[location];
    put(s.bytes, offset, width, value);
    put(s.mask, offset, width, mask);
}

uint32_t PciConfigSpaces::read(uint64_t location, uint32_t offset, uint32_t width) const {
    std::lock_guard lock(mu_);
    auto it = spaces_.find(location);
    // Width 4 is handled apart because shifting a 32-bit 1 by 32 is undefined; width 2 gives
    // 0xFFFF.
    if (it == spaces_.end()) return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
    return uint32_t(le::get(it->second.bytes.data(), offset, width));
}

void PciConfigSpaces::write(uint64_t location, uint32_t offset, uint32_t width, uint32_t value) {
    trace::emit("pci.config_write",
                {{"location", location}, {"offset", offset}, {"width", width}, {"value", value}});
    std::lock_guard lock(mu_);
    // Logged before the lookup, so writes to absent functions show up too.
    writes_.push_back({location, offset, width, value});
    auto it = spaces_.find(location);
    if (it == spaces_.end()) return;
    for (uint32_t i = 0; i < width; ++i) {
        const uint8_t m = it->second.mask[offset + i];
        uint8_t& b = it->second.bytes[offset + i];
        // Writing 0xFFFF to a zero command register with mask 0x0547 leaves 0x0547.
        b = uint8_t((b & ~m) | (uint8_t(value >> (8 * i)) & m));
    }
}

std::vector<PciConfigWrite> PciConfigSpaces::writes() const {
    std::lock_guard lock(mu_);
    return writes_;
}

}  // namespace lumra::sim
