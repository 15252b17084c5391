// Reader of the vendor LED description files (YAML) into a LedConfig, and the loading of the
// vendor's default file under the machine's product file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "lumraapi_public.pb.h"

class LumraHandle;

// Key readers: the value, or its default (0, false, empty) when the key is absent, which is
// logged as a warning unless optional. A present value that does not convert throws
// YAML::Exception.
uint32_t read_conf_uint(const YAML::Node& root, bool optional, const std::string& key);
std::string read_conf_string(const YAML::Node& root, bool optional, const std::string& key);
std::vector<uint64_t> read_conf_u64_list(const YAML::Node& root, bool optional,
                                         const std::string& key);
bool read_conf_bool(const YAML::Node& root, bool optional, const std::string& key);
uint32_t read_conf_uint_at(const YAML::Node& root, bool optional, const std::string& map,
                           const std::string& sub, const std::string& entry);
std::string read_conf_string_at(const YAML::Node& root, bool optional, const std::string& map,
                                const std::string& sub, const std::string& entry);

// Fills special_pattern from a "special_pattern" node; bad patterns are dropped one by one.
void parse_special_patterns(luapi::LedConfig& config, const YAML::Node& node);

// Reads one description file over what config holds. 0, or -5 when the file cannot be loaded
// or a value does not convert (logged; fields set before the failure stay set).
int parse_led_conf(luapi::LedConfig& config, const std::string& path, bool optional);

// The vendor's default file, then the machine's product file, into one LedConfig.
// 0 on success, otherwise the result of the product file or of the file selection.
int load_led_config(const std::shared_ptr<LumraHandle>& kernel, luapi::LedConfig& config);
