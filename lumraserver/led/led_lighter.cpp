// The special patterns: phase tables, their start and stop per slot, and the lighter thread
// that writes every slot showing one each 125 ms.
#include <chrono>

#include "lumraserver/drives/drive_text.h"
#include "lumraserver/led/led_manager.h"
#include "lumraserver/platform/clock.h"
#include "lumraserver/platform/logger.h"
#include "lumraserver/platform/pci_location.h"

namespace lumra {
namespace {

// Eight phases of 125 ms make a cycle of one second. Every table is filled up to at least this
// many entries, because lighter_main uses its phase counter as an index without checking the
// table's size.
constexpr size_t kPhases = 8;
constexpr uint32_t kPhaseMs = 125;

// Serves the debug listing of the tables alone; a type without a name here prints as UNKNOWN.
std::string type_text(int32_t type) {
    switch (type) {
        case luapi::LT_PWR:
            return "PWR";
        case luapi::LT_ATTN:
            return "ATTN";
        default:
            return "UNKNOWN";
    }
}

std::string state_text(int32_t state) {
    switch (state) {
        case luapi::LS_OFF:
            return "OFF";
        case luapi::LS_ON:
            return "ON";
        case luapi::LS_BLINK:
            return "BLINK";
        default:
            return "UNKNOWN";
    }
}

}  // namespace

// Called by set_config with mutex and lighter_mutex held.
void LumraLedManager::build_special_tables(const luapi::LedConfig& conf) {
    for (const auto& [pattern, steps] : conf.special_pattern()) {
        // A step gives one entry for each whole 125 ms: 300 ms gives two, 100 ms gives none. The
        // list stops growing at 64 entries, however long the configured steps are.
        std::vector<LedPhase> phases;
        for (const auto& step : steps.pattern_steps())
            for (uint32_t n = 0; n < step.ms() / kPhaseMs && phases.size() < 64; ++n)
                phases.emplace_back(step.type(), step.stat());
        if (phases.empty()) {
            // Nothing to repeat: the pattern stays a plain one.
            log()->warn("\"{}\" special pattern has no phase of {}ms, ignored",
                        led_pattern_to_string(pattern), kPhaseMs);
            continue;
        }
        // The count is kept before the loop because size() grows with each copy. With two phases,
        // i = 2 copies entry 0 and i = 3 copies entry 1, and so on up to eight.
        const size_t n = phases.size();
        for (size_t i = n; i < kPhases; ++i) phases.push_back(phases[i % n]);
        config.special[pattern] = std::move(phases);
    }
    for (const auto& [pattern, phases] : config.special)
        for (size_t i = 0; i < phases.size(); ++i)
            log()->debug("{}-{}: {}->{}", led_pattern_to_string(pattern), i,
                         type_text(phases[i].first), state_text(phases[i].second));
}

// Writes no register itself: the lighter lights the slot on its next pass. The slot is copied so
// that the lighter need not take the manager's mutex. The caller must not hold lighter_mutex,
// which is not recursive.
void LumraLedManager::start_special_pattern(uint64_t location, int32_t pattern,
                                            const LedSlot& slot) {
    std::lock_guard lock(lighter_mutex);
    log()->debug("Set ({}) LED {} special pettern.", format_pci_location(location),
                 led_pattern_to_string(pattern));
    special_active[location] = pattern;
    special_slots[location] = slot;
}

void LumraLedManager::stop_special_pattern(uint64_t location) {
    std::lock_guard lock(lighter_mutex);
    // Looked up before the erase, since the log line names the pattern that ends.
    const auto it = special_active.find(location);
    log()->debug("Unset ({}) LED {} special pettern.", format_pci_location(location),
                 led_pattern_to_string(it == special_active.end() ? luapi::LP_NORMAL : it->second));
    // The lighter writes under the same mutex, so once this returns it no longer touches the slot
    // and the caller may write another pattern.
    special_active.erase(location);
    special_slots.erase(location);
}

void LumraLedManager::lighter_main() {
    log()->info("LED lighter thread: started");
    // One counter serves all slots, so slots showing the same pattern blink in step.
    size_t phase = 0;
    while (running.load()) {
        {
            std::lock_guard lock(lighter_mutex);
            for (const auto& [location, pattern] : special_active) {
                const auto table = config.special.find(pattern);
                const auto slot = special_slots.find(location);
                // A pattern without a table or a location without a copied slot is passed over and
                // leaves the other slots blinking.
                if (table == config.special.end() || slot == special_slots.end()) continue;
                const LedPhase& entry = table->second[phase];
                // A phase drives one indicator and turns the other off; a type other than LT_PWR
                // counts as attention.
                if (entry.first == luapi::LT_PWR)
                    write_led_states(location, slot->second, entry.second, luapi::LS_OFF);
                else
                    write_led_states(location, slot->second, luapi::LS_OFF, entry.second);
            }
        }
        // Sleeps with the mutex released, so requests can start and stop patterns in between. The
        // destructor's join may have to wait for this sleep to end.
        clock::sleep_for(std::chrono::milliseconds(kPhaseMs));
        phase = (phase + 1) % kPhases;
    }
}

}  // namespace lumra
