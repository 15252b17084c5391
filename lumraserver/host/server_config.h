// The service's switches: "conf\lumraserver.conf" under the install folder, section
// "global", read over built-in defaults. Not a singleton: each reader builds one, which
// reads the file at that moment, asks for its keys and is dropped.
#pragma once

#include <string>

#include "lumraserver/host/ini_config.h"

namespace lumra {

// The salt of the Opal credential derivation unless "opal_salt" says otherwise: 20 bytes.
inline constexpr char kDefaultOpalSalt[] = "Lumra-Opal-Admin1-v1";

class LumraServerConfig {
  public:
    // Reads the server configuration file; never fails (a missing or unreadable file leaves
    // every key at its default).
    LumraServerConfig();
    // The same over another file (tests, tools).
    explicit LumraServerConfig(const std::string& path);

    bool get_global_bool(const std::string& key);
    std::string get_global_text(const std::string& key);

    static const IniConfig::Defaults& defaults();

  private:
    IniConfig ini_;
};

}  // namespace lumra
