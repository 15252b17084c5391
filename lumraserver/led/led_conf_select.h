// Choice of the vendor LED description files under the install folder's "led_conf" folder by
// the machine's manufacturer, model, further system attributes, CPU SKU and processor brand.
#pragma once

#include <memory>
#include <string>

class LumraHandle;

// default_file: the vendor's "default.yaml"; otherwise the product file of the model.
// 0 with the path, -2 when there is no such file, another negative code on errors.
int select_led_conf_file(const std::shared_ptr<LumraHandle>& kernel, std::string& path,
                         bool default_file);

// The vendor folder that lists the manufacturer. 0, -2 (not listed, no list), -5 (unreadable).
int get_led_vendor(const std::string& manufacturer, std::string& vendor);

// The product file named by the first matching entry of the sub-folder's "index.yaml".
// 0, -2 (no index, no match), -22 (malformed, system information unavailable), -5 (unreadable).
int match_led_index(const std::shared_ptr<LumraHandle>& kernel, std::string& path,
                    const std::string& folder);
