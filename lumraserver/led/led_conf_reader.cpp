/*
 * Turns the YAML LED configuration files into a LedConfig message. load_led_config picks the files
 * and parses the default one first, then the product one into the same message, so the product's
 * values replace the default's single values. parse_led_conf reads the keys through the small
 * typed readers, which give 0, false or an empty value for a missing key. A value of the wrong
 * type makes yaml-cpp throw; parse_led_conf catches that and returns an error.
 */
#include "lumraserver/led/led_conf_reader.h"

#include "lumraserver/drives/drive_text.h"
#include "lumraserver/host/native_path.h"
#include "lumraserver/led/led_conf_select.h"
#include "lumraserver/led/wmi_sysinfo.h"
#include "lumraserver/platform/logger.h"
#include "lumraserver/platform/lumra_errno.h"

namespace {

constexpr uint32_t kSpecialPeriodMs = 1000;
// Step durations are rounded up to a multiple of this, and 8 of them fill the period of 1000 ms.
constexpr int32_t kPhaseMs = 125;

// The node at the key, or an undefined node; a missing key is logged unless optional.
YAML::Node node_at(const YAML::Node& root, bool optional, const std::string& key) {
    // The root is const, so looking up a missing key yields an undefined node and does not add the
    // key.
    YAML::Node node = root[key];
    if (!node.IsDefined() && !optional) lumra::log()->warn("Missing LED config key \"{}\"", key);
    return node;
}

YAML::Node node_at(const YAML::Node& root, bool optional, const std::string& map,
                   const std::string& sub, const std::string& entry) {
    // Nodes are handles whose assignment writes into the document, so each step is a new one.
    const YAML::Node first = root[map];
    // Subscripting the result of a failed lookup throws in yaml-cpp, so a missing level is
    // replaced by an undefined node and ends in the same warning as a missing entry.
    const YAML::Node second =
        first.IsDefined() ? first[sub] : YAML::Node(YAML::NodeType::Undefined);
    YAML::Node node = second.IsDefined() ? second[entry] : YAML::Node(YAML::NodeType::Undefined);
    if (!node.IsDefined() && !optional)
        lumra::log()->warn("Missing LED config key \"[{}][{}][{}]\"", map, sub, entry);
    return node;
}

}  // namespace

// Missing gives 0, but a key that is present and not a number throws. The other readers follow the
// same pattern with their own empty value.
uint32_t read_conf_uint(const YAML::Node& root, bool optional, const std::string& key) {
    const YAML::Node node = node_at(root, optional, key);
    return node.IsDefined() ? node.as<uint32_t>() : 0;
}

std::string read_conf_string(const YAML::Node& root, bool optional, const std::string& key) {
    const YAML::Node node = node_at(root, optional, key);
    return node.IsDefined() ? node.as<std::string>() : std::string();
}

std::vector<uint64_t> read_conf_u64_list(const YAML::Node& root, bool optional,
                                         const std::string& key) {
    const YAML::Node node = node_at(root, optional, key);
    return node.IsDefined() ? node.as<std::vector<uint64_t>>() : std::vector<uint64_t>();
}

bool read_conf_bool(const YAML::Node& root, bool optional, const std::string& key) {
    const YAML::Node node = node_at(root, optional, key);
    // as<bool>() is reached only for a defined node, so a missing key reads as false and does not
    // throw.
    return node.IsDefined() && node.as<bool>();
}

uint32_t read_conf_uint_at(const YAML::Node& root, bool optional, const std::string& map,
                           const std::string& sub, const std::string& entry) {
    const YAML::Node node = node_at(root, optional, map, sub, entry);
    return node.IsDefined() ? node.as<uint32_t>() : 0;
}

std::string read_conf_string_at(const YAML::Node& root, bool optional, const std::string& map,
                                const std::string& sub, const std::string& entry) {
    const YAML::Node node = node_at(root, optional, map, sub, entry);
    return node.IsDefined() ? node.as<std::string>() : std::string();
}

// Expects a map from pattern name to a list of steps, each a map with one entry: LED type to
// [state, milliseconds]. A malformed step drops its whole pattern and the loop goes on with the
// next one. Conversion errors are not caught here and pass to the caller.
void parse_special_patterns(luapi::LedConfig& config, const YAML::Node& node) {
    if (!node.IsMap()) return;
    for (const auto& item : node) {
        const std::string name = item.first.as<std::string>();
        const int32_t pattern = led_pattern_from_string(name);
        const YAML::Node steps_node = item.second;
        if (!steps_node.IsSequence()) continue;
        luapi::LedPatternSteps steps;
        // Wider than a step, so that a negative step (a huge unsigned one) cannot wrap the
        // sum back under the period.
        uint64_t total = 0;
        bool dropped = false;
        for (size_t i = 0; i < steps_node.size(); ++i) {
            const YAML::Node step = steps_node[i];
            if (!step.IsMap() || step.size() != 1) {
                lumra::log()->warn("Unknown format of \"{}\" special pattern", name);
                dropped = true;
                break;
            }
            // The size check above guarantees one entry, so begin() can be dereferenced.
            const auto entry = *step.begin();
            const YAML::Node args = entry.second;
            if (!args.IsSequence() || args.size() != 2) {
                lumra::log()->warn("Unmatched arg number of \"{}\" special pattern step{}", name,
                                   i);
                dropped = true;
                break;
            }
            const int32_t duration = args[1].as<int32_t>();
            // Rounds up to whole phases: 200 gives 324 / 125 = 2, so 250 ms, while 125 stays 125
            // and 0 stays 0. The 64-bit sum keeps a duration near the int32 limit from overflowing
            // when 124 is added.
            const int64_t rounded =
                (static_cast<int64_t>(duration) + kPhaseMs - 1) / kPhaseMs * kPhaseMs;
            const uint32_t ms = static_cast<uint32_t>(static_cast<int32_t>(rounded));
            luapi::LedPatternStep* added = steps.add_pattern_steps();
            added->set_type(
                static_cast<luapi::LedType>(led_type_from_string(entry.first.as<std::string>())));
            added->set_stat(
                static_cast<luapi::LedState>(led_state_from_string(args[0].as<std::string>())));
            added->set_ms(ms);
            total += ms;
            // The rounded durations count, over the steps of both LED types together: 500 and 500
            // fill the period exactly and pass, while a further step of 1 ms counts as 125, makes
            // 1125 and drops the pattern.
            if (total > kSpecialPeriodMs) {
                lumra::log()->warn("\"{}\" special pattern period exceed {}ms", name,
                                   kSpecialPeriodMs);
                dropped = true;
                break;
            }
        }
        // Stored only when complete, replacing the pattern's former steps as a whole. A dropped or
        // empty list leaves in place what an earlier file put there.
        if (!dropped && steps.pattern_steps_size() > 0)
            (*config.mutable_special_pattern())[pattern] = steps;
    }
}

// Returns 0 or -kEIO. With optional set, missing keys are not logged. Single values are written
// even when their key is missing, so a second parse resets them to 0, false or empty.
int parse_led_conf(luapi::LedConfig& config, const std::string& path, bool optional) {
    static const char* const kPatterns[] = {"normal", "failure",  "rebuild",
                                            "locate", "hotspare", "missing"};
    // Indexed by the enum values from LS_OFF to LS_BLINK below, so the names must stand in the
    // enum's order.
    static const char* const kStates[] = {"off", "on", "blink"};
    try {
        const YAML::Node root = YAML::LoadFile(lumra::native_path(path));
        config.set_auto_import(true);
        config.set_vendor(read_conf_string(root, optional, "vendor"));
        config.set_product(read_conf_string(root, optional, "product"));
        config.set_enabled_cmd(read_conf_string(root, optional, "enabled_cmd"));
        config.set_init_all_led(read_conf_bool(root, optional, "init_all_led"));
        config.set_slot_id_offset(read_conf_uint(root, optional, "slot_id_offset"));
        config.set_use_conf_addr(read_conf_bool(root, optional, "use_conf_addr"));
        config.set_use_conf_pattern(read_conf_bool(root, optional, "use_conf_pattern"));
        for (const uint64_t location : read_conf_u64_list(root, optional, "led_bdf")) {
            // Splits one number into the two parallel lists, which set_config joins again by
            // index: 0x1030000 gives domain 1 and address 0x030000.
            config.add_led_domain(static_cast<uint32_t>(location >> 24));
            config.add_led_bdf(static_cast<uint32_t>(location & 0xFFFFFF));
        }
        // The address and pattern tables are read only when their flag is on, so a file without
        // them gives no missing-key warnings for their entries.
        if (config.use_conf_addr()) {
            for (int32_t state = luapi::LS_OFF; state <= luapi::LS_BLINK; ++state) {
                const int32_t key = led_state_from_string(kStates[state]);
                (*config.mutable_pwr_state())[key] =
                    read_conf_uint_at(root, optional, "led_state", "pwr", kStates[state]);
            }
            for (int32_t state = luapi::LS_OFF; state <= luapi::LS_BLINK; ++state) {
                const int32_t key = led_state_from_string(kStates[state]);
                (*config.mutable_attn_state())[key] =
                    read_conf_uint_at(root, optional, "led_state", "attn", kStates[state]);
            }
        }
        if (config.use_conf_pattern()) {
            for (const char* name : kPatterns) {
                luapi::LedPairState& pair =
                    (*config.mutable_pattern())[led_pattern_from_string(name)];
                pair.set_pwr(static_cast<luapi::LedState>(led_state_from_string(
                    read_conf_string_at(root, optional, "led_pattern", name, "pwr"))));
                pair.set_attn(static_cast<luapi::LedState>(led_state_from_string(
                    read_conf_string_at(root, optional, "led_pattern", name, "attn"))));
            }
        }
        // Looked up directly and not through node_at, so a file without this key gives no warning
        // even when optional is false. The reset key below is treated alike.
        if (const YAML::Node special = root["special_pattern"]; special.IsDefined())
            parse_special_patterns(config, special);
        const YAML::Node reset = root["reset_pattern_before_set"];
        config.set_reset_pattern_before_set(reset.IsDefined() ? reset.as<std::string>()
                                                              : std::string());
    } catch (const std::exception& e) {
        // Reached for an unreadable file as well as for bad syntax or a bad value. The fields set
        // before the exception stay in config.
        lumra::log()->error("Failed to parse {}: {}", path, e.what());
        return -lumra::kEIO;
    }
    return 0;
}

// Either file may be absent. The default file is parsed only if the system vendor can be read, and
// without warnings for missing keys; the product file is parsed with them.
int load_led_config(const std::shared_ptr<LumraHandle>& kernel, luapi::LedConfig& config) {
    std::string default_path;
    const int default_rc = select_led_conf_file(kernel, default_path, true);
    if (default_rc == 0) {
        std::string vendor;
        if (get_sysinfo("sys_vendor", vendor) == 0) {
            lumra::log()->info("Read {} default LED config", vendor);
            parse_led_conf(config, default_path, true);
        }
    }
    std::string product_path;
    const int product_rc = select_led_conf_file(kernel, product_path, false);
    if (product_rc == 0) {
        lumra::log()->info("Read product LED config: {}", product_path);
        // When there is a product file, its parse result decides the return value.
        return parse_led_conf(config, product_path, false);
    }
    // Without a product file, a selected default file is enough for 0; with neither, the caller
    // gets the error of the product selection.
    return default_rc == 0 ? 0 : product_rc;
}
