// Applying an LED configuration and the drive-facing requests.
#include "lumraserver/drives/drive_text.h"
#include "lumraserver/led/ipmi_wmi.h"
#include "lumraserver/led/led_manager.h"
#include "lumraserver/platform/logger.h"

namespace lumra {
namespace {

constexpr uint32_t kMaxSlots = 32;
constexpr uint32_t kMaxDomain = 0xFFFF;
// set_config walks these two lists, so a pattern or state missing here is not copied from the
// configuration.
constexpr int32_t kPatterns[] = {luapi::LP_NORMAL, luapi::LP_FAILURE,  luapi::LP_REBUILD,
                                 luapi::LP_LOCATE, luapi::LP_HOTSPARE, luapi::LP_MISSING};
constexpr int32_t kStates[] = {luapi::LS_OFF, luapi::LS_ON, luapi::LS_BLINK};

// The hotspare flag counts only for an unconfigured good drive; a state without its own case shows
// as normal whatever the flag says.
int32_t pattern_of_state(const PdLedInfo& info) {
    switch (info.state) {
        case luapi::PDS_FAILED:
        case luapi::PDS_UNCONFIGURED_BAD:
            return luapi::LP_FAILURE;
        case luapi::PDS_REBUILD:
            return luapi::LP_REBUILD;
        case luapi::PDS_MISSING:
            return luapi::LP_MISSING;
        case luapi::PDS_UNCONFIGURED_GOOD:
            return info.hotspare ? luapi::LP_HOTSPARE : luapi::LP_NORMAL;
        default:
            return luapi::LP_NORMAL;
    }
}

}  // namespace

// Fills the tables under both mutexes, then works from local copies to register the slots, send
// the enabling command and set the first patterns, in that order.
void LumraLedManager::set_config(const luapi::LedConfig& conf) {
    std::vector<std::pair<uint64_t, int32_t>> to_register;
    std::string enabled_cmd;
    bool init_all = false;
    {
        std::lock_guard lock(mutex);
        std::lock_guard lighter_lock(lighter_mutex);
        // Entries beyond the cap are ignored. The count includes entries the loop below skips, so
        // it can exceed the number of slots registered.
        slot_count = std::min<uint32_t>(static_cast<uint32_t>(conf.led_bdf_size()), kMaxSlots);
        config.vendor = conf.vendor();
        config.product = conf.product();
        config.enabled_cmd = conf.enabled_cmd();
        config.init_all_led = conf.init_all_led();
        config.slot_id_offset = conf.slot_id_offset();
        config.use_conf_addr = conf.use_conf_addr();
        config.use_conf_pattern = conf.use_conf_pattern();
        // A state the configuration lacks reads as 0, a pattern it lacks as off, off.
        if (conf.use_conf_addr()) {
            for (int32_t state : kStates) {
                const auto p = conf.pwr_state().find(state);
                config.pwr_state[state] = p != conf.pwr_state().end() ? p->second : 0;
                const auto a = conf.attn_state().find(state);
                config.attn_state[state] = a != conf.attn_state().end() ? a->second : 0;
            }
        }
        for (uint32_t i = 0; i < slot_count; ++i) {
            if (i >= static_cast<uint32_t>(conf.led_domain_size())) {
                log()->warn("LED slot {} has no PCI domain, skipped", i);
                continue;
            }
            const uint64_t domain = conf.led_domain(static_cast<int>(i));
            if (domain > kMaxDomain) continue;
            // The key holds the domain above 24 address bits: domain 1 with 0x030000 gives
            // 0x1030000. The slot number comes from the list index, so a skipped entry leaves a
            // gap: with an offset of 1, entries 0 and 2 become slots 1 and 3.
            to_register.emplace_back(domain << 24 | (conf.led_bdf(static_cast<int>(i)) & 0xFFFFFF),
                                     static_cast<int32_t>(i + conf.slot_id_offset()));
        }
        if (conf.use_conf_pattern()) {
            for (int32_t pattern : kPatterns) {
                const auto p = conf.pattern().find(pattern);
                config.pattern[pattern] =
                    p != conf.pattern().end()
                        ? std::pair<int32_t, int32_t>{p->second.pwr(), p->second.attn()}
                        : std::pair<int32_t, int32_t>{luapi::LS_OFF, luapi::LS_OFF};
            }
        }
        build_special_tables(conf);
        // The exchange is reached only when there are special patterns, so running is not set
        // without a thread to go with it. Its old value keeps a later configuration from starting
        // a second thread; assigning over a joinable std::thread would terminate the process.
        if (!config.special.empty() && !running.exchange(true))
            lighter = std::thread([this] { lighter_main(); });
        if (!conf.reset_pattern_before_set().empty()) {
            config.reset_pattern = led_pattern_from_string(conf.reset_pattern_before_set());
            log()->debug("led: reset parttern with {} before set", conf.reset_pattern_before_set());
        } else {
            config.reset_pattern = luapi::LP_NONE;
        }
        // Taken along for the steps after both locks are released.
        enabled_cmd = config.enabled_cmd;
        init_all = config.init_all_led;
    }
    // Slots are registered after the tables are in place: registration takes the mutex itself.
    for (const auto& [location, slot] : to_register) add_pcie_slot(location, slot);
    log()->info("LED config set");
    // The text "null" counts as no command, like an empty one.
    if (!enabled_cmd.empty() && enabled_cmd != "null") {
        {
            // IPMI requests never overlap: the drive requests on the Dell way hold the mutex too.
            std::lock_guard lock(mutex);
            if (send_ipmi_commands(enabled_cmd) < 0)
                log()->error("Failed to enable LED. Command: {}", enabled_cmd);
        }
        log()->info("LED config enabled");
    }
    if (init_all) set_all_patterns(luapi::LP_NORMAL);
    // Set last, once the slots are registered and the enabling command and first patterns have
    // been dealt with.
    applied = true;
}

// Drops the flag alone: the tables, the registered slots and a running lighter thread stay as they
// are.
void LumraLedManager::clear_config() {
    applied = false;
    log()->info("LED config cleared");
}

void LumraLedManager::update_pd_led(const PdLedInfo& info) {
    set_pd_pattern(info, pattern_of_state(info));
}

// Ignores the drive's state; a later update_pd_led puts the state's pattern back by the same
// route.
void LumraLedManager::locate_pd(const PdLedInfo& info) { set_pd_pattern(info, luapi::LP_LOCATE); }

// Picks the route to the LED: the Dell way goes by controller location and comes first, then the
// slot if the drive has an LED location, and last the device path.
void LumraLedManager::set_pd_pattern(const PdLedInfo& info, int32_t pattern) {
    bool dell = false;
    {
        // The mutex covers the decision alone and is released before a setter is called.
        std::lock_guard lock(mutex);
        dell = dell_way();
    }
    if (dell)
        set_dev_pattern(info.controller_location, pattern);
    else if (!no_led_location(info.slot_location))
        set_slot_pattern(info.slot_location, pattern);
    else
        set_serial_pattern(info.devpath, pattern);
}

// Chooses the route by the same tests as set_pd_pattern, so the entry removed has the key under
// which the drive's pattern was set.
void LumraLedManager::reset_pd_led(const PdLedInfo& info) {
    bool dell = false;
    {
        std::lock_guard lock(mutex);
        dell = dell_way();
    }
    if (dell) {
        set_dev_pattern(info.controller_location, luapi::LP_NORMAL);
        // Erased after the set, so that no entry remains for the drive whatever the set recorded.
        // The two other routes keep this order.
        std::lock_guard lock(mutex);
        dev_patterns.erase(info.controller_location);
    } else if (no_led_location(info.slot_location)) {
        set_serial_pattern(info.devpath, luapi::LP_NORMAL);
        std::lock_guard lock(mutex);
        serial_patterns.erase(info.devpath);
    } else {
        set_slot_pattern(info.slot_location, luapi::LP_NORMAL);
        // The slot route also stops a special pattern before it forgets the slot.
        stop_special_pattern(info.slot_location);
        std::lock_guard lock(mutex);
        slot_patterns.erase(info.slot_location);
    }
}

}  // namespace lumra
