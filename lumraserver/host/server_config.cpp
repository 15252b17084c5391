#include "lumraserver/host/server_config.h"

#include <spdlog/spdlog.h>

#include "lumraserver/platform/install_paths.h"

namespace lumra {

const IniConfig::Defaults& LumraServerConfig::defaults() {
    // Only hags, adaptive_gpu_kernel, all_auto_dblfwd, intel_auto_dblfwd, hold_pd_handle and
    // opal_salt have readers; the others are kept so the file's vocabulary stays known. The management
    // API is plaintext whatever enable_ssl says.
    static const IniConfig::Defaults table = {
        {"global",
         {
             {"enable_ssl", "false"},
             {"root_ca", "/etc/lumra/ssl/ca.crt"},
             {"server_crt", "/etc/lumra/ssl/server.crt"},
             {"server_key", "/etc/lumra/ssl/server.key"},
             {"enable_ctlr_breaker", "false"},
             {"target_ctlr_id", "0"},
             {"intel_auto_dblfwd", "false"},
             {"all_auto_dblfwd", "false"},
             {"tcc", "true"},
             {"hags", "true"},
             {"adaptive_gpu_kernel", "true"},
             {"hold_pd_handle", "true"},
             {"opal_salt", kDefaultOpalSalt},
         }},
    };
    return table;
}

LumraServerConfig::LumraServerConfig() : LumraServerConfig(get_server_conf_path()) {}

LumraServerConfig::LumraServerConfig(const std::string& path) : ini_(defaults()) {
    if (!ini_.load(path)) spdlog::debug("[LumraServerConfig] fail to load config");
}

bool LumraServerConfig::get_global_bool(const std::string& key) {
    return ini_.get_bool("global", key);
}

std::string LumraServerConfig::get_global_text(const std::string& key) {
    return ini_.get_text("global", key);
}

}  // namespace lumra
