// Obtaining the store at start-up: read the file, create a new configuration when there is
// none, refuse what cannot be used, bring older formats and versions up to date.
#include <cstdio>
#include <mutex>
#include <random>

#include "lumraserver/core/config_store.h"
#include "lumraserver/core/config_versions.h"
#include "lumraserver/core/start_objects.h"
#include "lumraserver/host/process_globals.h"
#include "lumraserver/host/shutdown_cleaner.h"
#include "lumraserver/platform/file_io.h"
#include "lumraserver/platform/install_paths.h"
#include "lumraserver/platform/logger.h"
#include "lumraserver/platform/lumra_errno.h"
#include "lumraserver/platform/win_api.h"

namespace lumra {

namespace {

// The store is made under the process-wide singleton lock; the pointer itself is guarded by
// g_store_mutex alone, which is taken last and never held while another lock is taken, because
// the release runs under the cleaner's lock, which comes after the singleton lock.
std::mutex g_store_mutex;

std::shared_ptr<LumraConfig>& store_pointer() {  // guarded by g_store_mutex
    static std::shared_ptr<LumraConfig> store;
    return store;
}

std::shared_ptr<LumraConfig> current_store() {
    std::lock_guard<std::mutex> lock(g_store_mutex);
    return store_pointer();
}

void set_store(std::shared_ptr<LumraConfig> store) {
    std::shared_ptr<LumraConfig> previous;  // destroyed after the lock is let go
    std::lock_guard<std::mutex> lock(g_store_mutex);
    previous = std::exchange(store_pointer(), std::move(store));
}

std::recursive_mutex& store_lock() {
    // Before the entry made the process-wide lock (tests of the store alone) a lock of its
    // own keeps the same rule.
    static std::recursive_mutex fallback;
    std::recursive_mutex* lock = singleton_lock();
    return lock ? *lock : fallback;
}

std::string system_error_text(int code) {
    const DWORD error = static_cast<DWORD>(-code);
    char text[512] = {};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, error, 0, text, sizeof text, nullptr);
    std::string out(text, n);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) {
        out.pop_back();
    }
    return out.empty() ? std::to_string(error) : out;
}

void drop_store() { set_store(nullptr); }

void register_release() {
    ShutdownCleaner* cleaner = process_cleaner();
    if (!cleaner) return;
    // Takes the store out of the process-wide pointer; holders of their own references keep it
    // alive until they let go.
    cleaner->add([] { set_store(nullptr); });
}

void make_new_config(LumraConfig& store, uint64_t running_version) {
    luapi::LumraConfig& conf = store.message();
    conf.set_config_ver(kConfigFormat);
    conf.set_lumra_ver(running_version);
    conf.set_config_epoch(0);
    conf.set_uuid_low(LumraConfig::random_uuid_half());
    conf.set_uuid_high(LumraConfig::random_uuid_half());
    store.save();
}

// False when the stored format cannot be used (the caller drops the store).
bool bring_format_up_to_date(LumraConfig& store) {
    luapi::LumraConfig& conf = store.message();
    const uint32_t stored = conf.config_ver();
    if (stored < kConfigFormat) {
        log()->info("Detected config of previous version; upgrade config...");
        if (!store.upgrade_format()) {
            log()->error("Failed to upgrade config from version {} to {}", stored, kConfigFormat);
            return false;
        }
        conf.set_config_ver(kConfigFormat);
        store.save();
        log()->info("LUMRA config upgrade done");
        return true;
    }
    if (stored > kConfigFormat) {
        log()->error("Detected config of newer version; abort...");
        return false;
    }
    if (conf.uuid_low() == 0 && conf.uuid_high() == 0) {
        conf.set_uuid_low(LumraConfig::random_uuid_half());
        conf.set_uuid_high(LumraConfig::random_uuid_half());
    }
    return true;
}

void bring_version_up_to_date(LumraConfig& store, uint64_t running_version) {
    luapi::LumraConfig& conf = store.message();
    if (conf.lumra_ver() >= running_version) return;
    log()->info("Detected old Lumra version {}; upgrade Lumra version to v{}...",
                version_text(conf.lumra_ver()), version_text(running_version));
    store.upgrade_running_version();
    conf.set_lumra_ver(running_version);
    store.save();
    log()->info("LUMRA running version upgrade done");
}

}  // namespace

void build_config_store_pointer() { store_pointer(); }

std::shared_ptr<LumraConfig> LumraConfig::instance() {
    std::lock_guard<std::recursive_mutex> lock(store_lock());
    if (auto existing = current_store()) return existing;

    const int64_t running_version = parse_running_version();
    if (running_version < 0) return {};

    const std::string path = get_conf_path();
    std::string contents;
    const int read = lumra_os_read_file(path, contents, false);
    if (read != 0 && read != -kENOENT) {
        log()->error("Failed to open config file {}: {}", path, system_error_text(read));
        return {};
    }

    auto created = std::make_shared<LumraConfig>();
    set_store(created);
    register_release();
    LumraConfig& store = *created;

    if (read == -kENOENT || contents.empty()) {
        make_new_config(store, static_cast<uint64_t>(running_version));
    } else {
        if (!store.message().ParseFromString(contents)) {
            log()->error("Invalid Lumra config file: {}", path);
            drop_store();
            return {};
        }
        // Keys of the older scrambled form are as good as clear text in the file and on
        // every drive: they are kept protected from now on, and written so at once.
        const int keys_protected = store.protect_legacy_sed_keys();
        const uint64_t loaded_epoch = store.config_epoch();
        if (!bring_format_up_to_date(store)) {
            drop_store();
            return {};
        }
        bring_version_up_to_date(store, static_cast<uint64_t>(running_version));
        if (keys_protected > 0 && store.config_epoch() == loaded_epoch) store.save();
    }
    store.publish();

    log()->info("Config UUID: {}", store.uuid_text());
    return created;
}

std::string LumraConfig::uuid_text() const {
    uint8_t bytes[16];
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<uint8_t>(conf_.uuid_low() >> (8 * i));
        bytes[8 + i] = static_cast<uint8_t>(conf_.uuid_high() >> (8 * i));
    }
    std::string text;
    char digits[3];
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
        text += digits;
    }
    return text;
}

uint64_t LumraConfig::random_uuid_half() {
    std::random_device device;
    std::mt19937_64 generator(device());
    std::uniform_int_distribution<uint64_t> half(1ULL << 61, 1ULL << 62);
    return half(generator);
}

}  // namespace lumra
