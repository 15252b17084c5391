// The slot LED manager: the applied LED configuration, the drive bays it knows with the PCI
// configuration registers that light them, the pattern requested for every slot, drive serial
// and device, and the lighter thread that steps the blinking special patterns. One object per
// process, reached through instance().
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lumraapi_public.pb.h"
#include "lumraserver/drives/drive_neighbours.h"

class LumraHandle;

namespace lumra {

// One drive bay, by packed PCI location (function | device << 8 | bus << 16 | domain << 24).
struct LedSlot {
    int32_t slot = -1;
    bool regs_loaded = false;
    uint32_t pwr_offset = 0;
    uint32_t attn_offset = 0;
    uint32_t pwr_mask = 0;
    uint32_t attn_mask = 0;
    bool builtin_tables = false;
    bool supported = false;
    bool npem = false;
    uint32_t npem_ctrl = 0;
};

using LedPhase = std::pair<int32_t, int32_t>;  // (LedType, LedState)

struct LedRuntimeConfig {
    std::string vendor;
    std::string product;
    std::string enabled_cmd;
    bool init_all_led = false;
    uint32_t slot_id_offset = 0;
    bool use_conf_addr = false;
    bool use_conf_pattern = false;
    std::map<uint64_t, LedSlot> slots;
    std::map<int32_t, uint32_t> pwr_state;   // LedState -> power indicator value
    std::map<int32_t, uint32_t> attn_state;  // LedState -> attention indicator value
    std::map<int32_t, std::pair<int32_t, int32_t>>
        pattern;                                       // LedPattern -> (power, attention) LedState
    std::map<int32_t, std::vector<LedPhase>> special;  // LedPattern -> one entry per 125 ms phase
    int32_t reset_pattern = luapi::LP_NORMAL;
};

class LumraLedManager : public DriveLedService {
  public:
    // The one manager; the first call creates it with the handle, later calls ignore theirs.
    static std::shared_ptr<LumraLedManager> instance(std::shared_ptr<LumraHandle> handle);

    explicit LumraLedManager(std::shared_ptr<LumraHandle> handle);
    ~LumraLedManager() override;
    LumraLedManager(const LumraLedManager&) = delete;
    LumraLedManager& operator=(const LumraLedManager&) = delete;

    // Fills the configuration from the vendor description files of this machine; 0 on success.
    int load_config(luapi::LedConfig& out);
    // Applies the configuration; from then on one is applied until clear_config.
    void set_config(const luapi::LedConfig& conf);
    void clear_config();
    // True while a configuration is applied: only then may it be described.
    bool config_applied() const { return applied.load(); }

    // DriveLedService
    void update_pd_led(const PdLedInfo& info) override;
    void locate_pd(const PdLedInfo& info) override;
    void reset_pd_led(const PdLedInfo& info) override;
    void add_pcie_slot(uint64_t location, int32_t slot_id) override;
    int32_t slot_of_bdf(uint64_t location) override;

    void set_pd_pattern(const PdLedInfo& info, int32_t pattern);
    // 0 with the slot number, -2 (and -1) when the location is not registered.
    int slot_of_bdf(uint64_t location, int32_t& slot);
    void set_all_patterns(int32_t pattern);

    // Snapshots for tests and diagnostics.
    LedRuntimeConfig config_snapshot();
    std::map<uint64_t, int32_t> slot_patterns_snapshot();
    std::map<std::string, int32_t> serial_patterns_snapshot();
    std::map<uint64_t, int32_t> dev_patterns_snapshot();
    std::map<uint64_t, int32_t> special_active_snapshot();
    bool lighter_running() const { return running.load(); }

  private:
    void set_slot_pattern(uint64_t location, int32_t pattern);
    void set_serial_pattern(const std::string& serial, int32_t pattern);
    void set_dev_pattern(uint64_t location, int32_t pattern);
    void refresh_leds(uint64_t location);
    void apply_pattern(uint64_t location, int32_t pattern);
    void write_led_states(uint64_t location, const LedSlot& slot, int32_t pwr, int32_t attn);
    void write_npem_pattern(uint64_t location, const LedSlot& slot, int32_t pattern);
    void write_reg(uint64_t location, uint32_t offset, uint32_t mask, uint32_t value,
                   uint32_t width);
    bool probe_slot_led(uint64_t location);
    void start_special_pattern(uint64_t location, int32_t pattern, const LedSlot& slot);
    void stop_special_pattern(uint64_t location);
    void build_special_tables(const luapi::LedConfig& conf);
    void lighter_main();
    bool dell_way() const;

    std::shared_ptr<LumraHandle> handle;
    std::thread lighter;
    std::atomic<bool> running{false};
    std::atomic<bool> applied{false};
    LedRuntimeConfig config;
    std::mutex mutex;
    std::map<uint64_t, int32_t> slot_patterns;
    std::map<std::string, int32_t> serial_patterns;
    std::map<uint64_t, int32_t> dev_patterns;
    std::mutex lighter_mutex;
    std::map<uint64_t, int32_t> special_active;
    std::map<uint64_t, LedSlot> special_slots;
    uint32_t slot_count = 0;
    std::map<int32_t, std::pair<int32_t, int32_t>> builtin_pattern_states;
    std::map<int32_t, std::map<int32_t, uint32_t>> builtin_indicator_values;
    std::map<int32_t, uint8_t> npem_pattern_bytes;
};

// The packed location's low 32 bits all ones: no location.
inline bool no_led_location(uint64_t location) { return (location & 0xFFFFFFFFu) == 0xFFFFFFFFu; }

}  // namespace lumra
