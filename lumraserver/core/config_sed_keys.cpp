// SED keys of the store, per drive GUID and locking range. The stored value is always the
// protected form; values of the older scrambled form are still read, and rewritten protected
// when the configuration is loaded.
#include "lumraserver/core/config_store.h"
#include "lumraserver/core/sed_key_protection.h"
#include "lumraserver/platform/logger.h"

namespace lumra {

namespace {

const std::string* stored_key(const luapi::LumraConfig& conf, const std::string& guid,
                              uint32_t range) {
    if (!conf.has_sed_conf()) return nullptr;
    auto drive = conf.sed_conf().key_map().find(guid);
    if (drive == conf.sed_conf().key_map().end()) return nullptr;
    auto key = drive->second.range_key().find(range);
    if (key == drive->second.range_key().end()) return nullptr;
    return &key->second;
}

}  // namespace

bool LumraConfig::has_sed_key(const std::string& guid, uint32_t range) const {
    return stored_key(conf_, guid, range) != nullptr;
}

std::string LumraConfig::get_sed_key(const std::string& guid, uint32_t range) const {
    const std::string* stored = stored_key(conf_, guid, range);
    if (!stored) return {};
    if (!is_protected_sed_key(*stored)) return scramble_sed_key(*stored, guid);
    std::string key;
    // A blob this machine cannot open (a file from another machine) gives no key rather than
    // a wrong one that would be tried on the drive.
    if (unprotect_sed_key(*stored, key) != 0) {
        log()->error("No usable SED key for {} range {}", guid, range);
        return {};
    }
    return key;
}

int LumraConfig::set_sed_key(const std::string& guid, uint32_t range, const std::string& key) {
    std::string stored;
    const int rc = protect_sed_key(key, stored);
    if (rc != 0) {
        log()->error("SED key for {} range {} not stored", guid, range);
        return rc;
    }
    auto& drive = (*conf_.mutable_sed_conf()->mutable_key_map())[guid];
    (*drive.mutable_range_key())[range] = std::move(stored);
    return 0;
}

void LumraConfig::delete_sed_key(const std::string& guid, uint32_t range) {
    if (!conf_.has_sed_conf()) return;
    auto& drives = *conf_.mutable_sed_conf()->mutable_key_map();
    auto drive = drives.find(guid);
    if (drive == drives.end()) return;
    drive->second.mutable_range_key()->erase(range);
    if (drive->second.range_key().empty()) drives.erase(drive);
}

int LumraConfig::protect_legacy_sed_keys() {
    if (!conf_.has_sed_conf()) return 0;
    int rewritten = 0;
    for (auto& [guid, drive] : *conf_.mutable_sed_conf()->mutable_key_map()) {
        for (auto& [range, stored] : *drive.mutable_range_key()) {
            if (is_protected_sed_key(stored)) continue;
            std::string protected_form;
            if (protect_sed_key(scramble_sed_key(stored, guid), protected_form) != 0) continue;
            stored = std::move(protected_form);
            ++rewritten;
        }
    }
    if (rewritten > 0) log()->info("{} SED keys of the older form now stored protected", rewritten);
    return rewritten;
}

}  // namespace lumra
