// Slot registration and probing, pattern requests and the masked register writes.
#include <exception>

#include "lumraserver/drives/drive_text.h"
#include "lumraserver/led/dell_backplane.h"
#include "lumraserver/led/led_manager.h"
#include "lumraserver/platform/logger.h"
#include "lumraserver/platform/lumra_errno.h"
#include "lumraserver/platform/pci_device.h"
#include "lumraserver/platform/pci_location.h"

namespace lumra {
namespace {

constexpr uint16_t kNpemCapabilityId = 0x29;
// This offset and the next count from the start of the PCI Express capability, which can lie
// elsewhere in each device.
constexpr uint32_t kSlotCapabilities = 0x14;
constexpr uint32_t kSlotControl = 0x18;
constexpr uint32_t kIndicatorsPresent =
    0x18;  // attention (bit 3) and power (bit 4) indicator present

std::string bdf_text(uint64_t location) { return format_pci_location(location); }

// Missing shares the value of normal, and a pattern not listed gives 0x00.
uint16_t dell_drive_state(int32_t pattern) {
    switch (pattern) {
        case luapi::LP_NORMAL:
            return 0x02;
        case luapi::LP_FAILURE:
            return 0x22;
        case luapi::LP_REBUILD:
            return 0x12;
        case luapi::LP_LOCATE:
            return 0x0A;
        case luapi::LP_HOTSPARE:
            return 0x06;
        case luapi::LP_MISSING:
            return 0x02;
        default:
            return 0x00;
    }
}

}  // namespace

// Registers a bay or probes a known one again. The record is created first because the probe
// stores its NPEM findings in it, and the mutex is held throughout because the probe and its first
// write use the configuration.
void LumraLedManager::add_pcie_slot(uint64_t location, int32_t slot_id) {
    std::lock_guard lock(mutex);
    config.slots[location];  // created with its defaults when absent
    const bool supported = probe_slot_led(location);
    LedSlot& record = config.slots[location];
    record.supported = supported;
    // A negative id means the caller knows no number, so one set earlier is kept.
    if (slot_id >= 0) record.slot = slot_id;
    // An NPEM slot is lit through its own control byte and needs no indicator offsets.
    if (record.npem) return;
    // Asked again here because the Dell path of the probe returns without looking at the device.
    // Such a slot can be supported and still have no registers; apply_pattern then skips it with a
    // warning.
    const uint32_t cap = PciDevice(location, handle).find_capability(kPciExpressCapabilityId);
    if (cap == kPciCapabilityNotFound) {
        log()->warn("Failed to query LED reg of {}", bdf_text(location));
        return;
    }
    // With the capability at 0x40 the attention field is the top two bits of byte 0x58, and the
    // power field the low two bits of byte 0x59.
    record.pwr_offset = cap + kSlotControl + 1;
    record.pwr_mask = 0x03;
    record.attn_offset = cap + kSlotControl;
    record.attn_mask = 0xC0;
    record.regs_loaded = true;
    // Bit 40 lies just above the function, device, bus and a 16-bit domain, so it can mark a slot
    // that uses the built-in tables instead of the configured ones.
    record.builtin_tables = (location >> 40) & 1;
}

// Needs mutex held. It is more than a query: finding NPEM fills the record and writes the normal
// pattern to the slot.
bool LumraLedManager::probe_slot_led(uint64_t location) {
    if (dell_way()) return true;
    const PciDevice device(location, handle);
    const uint32_t cap = device.find_capability(kPciExpressCapabilityId);
    if (cap == kPciCapabilityNotFound) return false;
    const uint32_t npem = device.find_ext_capability(kNpemCapabilityId);
    uint32_t npem_cap = 0;
    // The capability register follows the header at +4, and its bit 0 says that NPEM is present;
    // the control register is at +8. If any of this fails, the slot is tried as one with plain
    // indicators.
    if (npem != kPciCapabilityNotFound && device.config_read(npem + 4, 1, npem_cap) &&
        (npem_cap & 1)) {
        LedSlot& record = config.slots[location];
        record.npem = true;
        record.npem_ctrl = npem + 8;
        write_npem_pattern(location, record, luapi::LP_NORMAL);
        return true;
    }
    uint32_t caps = 0;
    if (!device.config_read(cap + kSlotCapabilities, 4, caps)) return false;
    // Both indicators are required: a slot with attention alone gives 0x08, which is not 0x18, and
    // counts as unsupported.
    return (caps & kIndicatorsPresent) == kIndicatorsPresent;
}

// An unknown location gives the negative errno and sets slot to -1. A known slot without a number
// gives 0 and also -1, so only the return value tells the two apart.
int LumraLedManager::slot_of_bdf(uint64_t location, int32_t& slot) {
    std::lock_guard lock(mutex);
    const auto it = config.slots.find(location);
    if (it == config.slots.end()) {
        slot = -1;
        return -kENOENT;
    }
    slot = it->second.slot;
    return 0;
}

int32_t LumraLedManager::slot_of_bdf(uint64_t location) {
    int32_t slot = -1;
    slot_of_bdf(location, slot);
    return slot;
}

// Checks, records, then lights. Refused requests leave no record, so later refreshes do not repeat
// them. Takes mutex itself, so the caller must not hold it.
void LumraLedManager::set_slot_pattern(uint64_t location, int32_t pattern) {
    if (no_led_location(location)) return;
    std::lock_guard lock(mutex);
    const auto it = config.slots.find(location);
    if (it == config.slots.end()) {
        log()->warn("BDF ({}) not found in map, skip update led state with {}", bdf_text(location),
                    led_pattern_to_string(pattern));
        return;
    }
    if (!it->second.supported) {
        log()->warn("BDF ({}) led is not supported, skip update led state with {}",
                    bdf_text(location), led_pattern_to_string(pattern));
        return;
    }
    // Puts the slot through the reset pattern first, which also stops a special pattern other than
    // the reset one. LP_NONE turns this step off.
    if (config.reset_pattern != luapi::LP_NONE) apply_pattern(location, config.reset_pattern);
    // Recorded before the refresh, because the refresh takes its patterns from this map. That is
    // how the new one reaches the registers.
    slot_patterns[location] = pattern;
    // Location 0 asks for no device to be sent to the BMC, while the recorded slots are all
    // written again, which repairs indicators changed from outside.
    refresh_leds(0);
    const int32_t slot = it->second.slot;
    log()->info("Set slot {} LED ({}) to pattern {}",
                slot == -1 ? std::string("N/A") : std::to_string(slot), bdf_text(location),
                led_pattern_to_string(pattern));
}

// No register belongs to a serial, so the pattern is just recorded; the refresh serves the slots
// already known.
void LumraLedManager::set_serial_pattern(const std::string& serial, int32_t pattern) {
    std::lock_guard lock(mutex);
    serial_patterns[serial] = pattern;
    refresh_leds(0);
    log()->info("Set slot N/A LED ({}) to pattern {}", serial, led_pattern_to_string(pattern));
}

void LumraLedManager::set_dev_pattern(uint64_t location, int32_t pattern) {
    std::lock_guard lock(mutex);
    dev_patterns[location] = pattern;
    refresh_leds(location);
    log()->info("Set dev N/A LED ({}) to pattern {}", bdf_text(location),
                led_pattern_to_string(pattern));
}

// Needs mutex held. A device is sent only when it is the one asked for, since each costs BMC
// requests; slot patterns are rewritten in full.
void LumraLedManager::refresh_leds(uint64_t location) {
    for (const auto& [dev, pattern] : dev_patterns) {
        if (dev != location) continue;
        // The casts cut one byte each out of the packed location: 0x310000 gives bus 0x31, device
        // 0, function 0.
        dell_set_drive_state(static_cast<uint8_t>(dev >> 16), static_cast<uint8_t>(dev >> 8),
                             static_cast<uint8_t>(dev), dell_drive_state(pattern));
    }
    for (const auto& [slot, pattern] : slot_patterns) apply_pattern(slot, pattern);
}

// Goes over every registered slot, with or without a request, and leaves the recorded patterns as
// they are. A later refresh therefore brings those back.
void LumraLedManager::set_all_patterns(int32_t pattern) {
    std::lock_guard lock(mutex);
    for (const auto& entry : config.slots) apply_pattern(entry.first, pattern);
}

// Turns a pattern into writes by the first way that fits: the NPEM byte, a special pattern, or one
// pair of indicator states. Needs mutex held and lighter_mutex free.
void LumraLedManager::apply_pattern(uint64_t location, int32_t pattern) {
    const auto it = config.slots.find(location);
    if (it == config.slots.end()) {
        log()->warn("BDF ({}) not found in map, skip set led state with {}", bdf_text(location),
                    led_pattern_to_string(pattern));
        return;
    }
    const LedSlot record = it->second;
    if (record.npem) {
        write_npem_pattern(location, record, pattern);
        return;
    }
    if (!record.regs_loaded) {
        log()->warn("BDF ({}) reg not loaded, skip set led state with {}", bdf_text(location),
                    led_pattern_to_string(pattern));
        return;
    }
    bool has_special = false;
    {
        std::unique_lock lighter_lock(lighter_mutex);
        const auto active = special_active.find(location);
        const bool other = active != special_active.end() && active->second != pattern;
        has_special = config.special.count(pattern) > 0;
        // Released before the call because stop_special_pattern locks the same mutex, which is not
        // recursive. The stop must also come before the write below, or the lighter could
        // overwrite it.
        lighter_lock.unlock();
        if (other) stop_special_pattern(location);
    }
    if (has_special) {
        // If the same pattern is already running, this stores the same entries again and the
        // blinking goes on undisturbed.
        start_special_pattern(location, pattern, record);
        return;
    }
    // A configured slot keeps this pair when the configuration has no entry for the pattern; a
    // slot with built-in tables is refused instead.
    std::pair<int32_t, int32_t> states{luapi::LS_OFF, luapi::LS_OFF};
    if (record.builtin_tables) {
        const auto row = builtin_pattern_states.find(pattern);
        if (row == builtin_pattern_states.end()) {
            log()->error("BDF ({}) has no built-in LED states for pattern {}", bdf_text(location),
                         led_pattern_to_string(pattern));
            return;
        }
        states = row->second;
    } else if (const auto row = config.pattern.find(pattern); row != config.pattern.end()) {
        states = row->second;
    }
    write_led_states(location, record, states.first, states.second);
}

// Runs under mutex when called from apply_pattern and under lighter_mutex when called by the
// lighter. The tables read here may therefore change only while both are held.
void LumraLedManager::write_led_states(uint64_t location, const LedSlot& slot, int32_t pwr,
                                       int32_t attn) {
    uint32_t pwr_value = 0;
    uint32_t attn_value = 0;
    if (slot.builtin_tables) {
        const auto& pwr_table = builtin_indicator_values.at(luapi::LT_PWR);
        const auto& attn_table = builtin_indicator_values.at(luapi::LT_ATTN);
        const auto p = pwr_table.find(pwr);
        const auto a = attn_table.find(attn);
        // Both values are looked up before either is written, so an unknown state cannot leave one
        // indicator changed and the other not.
        if (p == pwr_table.end() || a == attn_table.end()) {
            log()->error("BDF ({}) has no built-in indicator value for LED states {}, {}",
                         bdf_text(location), led_state_to_string(pwr), led_state_to_string(attn));
            return;
        }
        pwr_value = p->second;
        attn_value = a->second;
    } else {
        // A state missing from the configured table leaves the value at 0, and that 0 is written
        // to the field.
        if (const auto p = config.pwr_state.find(pwr); p != config.pwr_state.end())
            pwr_value = p->second;
        if (const auto a = config.attn_state.find(attn); a != config.attn_state.end())
            attn_value = a->second;
    }
    write_reg(location, slot.pwr_offset, slot.pwr_mask, pwr_value, 1);
    write_reg(location, slot.attn_offset, slot.attn_mask, attn_value, 1);
}

void LumraLedManager::write_npem_pattern(uint64_t location, const LedSlot& slot, int32_t pattern) {
    log()->debug("Set ({}) LED state with {}", bdf_text(location), led_pattern_to_string(pattern));
    const auto value = npem_pattern_bytes.find(pattern);
    if (value == npem_pattern_bytes.end()) {
        log()->error("BDF ({}) has no NPEM control value for pattern {}", bdf_text(location),
                     led_pattern_to_string(pattern));
        return;
    }
    // The full mask replaces the whole control byte, so the state bit of the earlier pattern does
    // not survive.
    write_reg(location, slot.npem_ctrl, 0xFF, value->second, 1);
}

// Failures end here as log lines. That matters for the lighter, where an exception leaving the
// thread function would end the process.
void LumraLedManager::write_reg(uint64_t location, uint32_t offset, uint32_t mask, uint32_t value,
                                uint32_t width) {
    // Indexed by the width in bytes, so the unused entries keep the names in place; the width is
    // checked before the table is used.
    static const char* const kWidthName[] = {"", "byte", "word", "", "long"};
    try {
        if (width != 1 && width != 2 && width != 4) {
            log()->error("Not a supported width: {}", width);
            return;
        }
        const PciDevice device(location, handle);
        // Only the bits of the mask are ever changed: a value from a configuration cannot reach
        // the neighbouring control bits (slot power, interrupt enables) of the register.
        uint32_t content = value & mask;
        // Only a full 32-bit mask skips the read. Otherwise the old bits outside the mask are
        // merged in: value 0x40, mask 0xC0 and old byte 0xF8 give 0x40 | 0x38 = 0x78. A failed
        // read writes nothing, as those bits would be unknown.
        if (mask != 0xFFFFFFFF) {
            uint32_t old = 0;
            if (!device.config_read(offset, width, old)) {
                log()->error("Read PCI configure space error({}): {}", kWidthName[width], offset);
                return;
            }
            content = (value & mask) | (old & ~mask);
        }
        int rc = 0;
        if (width == 1)
            rc = device.write8(offset, static_cast<uint8_t>(content));
        else if (width == 2)
            rc = device.write16(offset, static_cast<uint16_t>(content));
        else
            rc = device.write32(offset, content);
        if (rc != 0)
            log()->error("Write PCI configure space error({}): {}", kWidthName[width], offset);
    } catch (const std::exception& e) {
        log()->error("{}", e.what());
    }
}

}  // namespace lumra
