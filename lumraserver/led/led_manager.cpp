/*
 * Creates the process's one manager on first request, fills the tables that turn a pattern into
 * register values, and hands out copies of the state. The built-in defaults let slots be lit
 * before a configuration is applied. At shutdown a registered callback drops the shared pointer,
 * and the destructor stops the lighter before it turns the slots to normal. Where both mutexes are
 * needed, mutex comes before lighter_mutex, the order apply_pattern also uses.
 */
#include "lumraserver/led/led_manager.h"

#include "lumraserver/core/start_objects.h"
#include "lumraserver/host/process_globals.h"
#include "lumraserver/host/shutdown_cleaner.h"
#include "lumraserver/led/led_conf_reader.h"
#include "lumraserver/platform/logger.h"

namespace lumra {
namespace {

std::mutex g_manager_mutex;
std::shared_ptr<LumraLedManager>& manager_pointer() {  // guarded by g_manager_mutex
    static std::shared_ptr<LumraLedManager> manager;
    return manager;
}

}  // namespace

// Constructs the function's static now, which fixes its place in the order of destruction at exit.
void build_led_manager_pointer() { manager_pointer(); }

std::shared_ptr<LumraLedManager> LumraLedManager::instance(std::shared_ptr<LumraHandle> handle) {
    // Held until the return when there is such a lock, so two first callers cannot both create a
    // manager; g_manager_mutex is released between the check and the store.
    std::unique_lock<std::recursive_mutex> singleton;
    if (std::recursive_mutex* lock = singleton_lock()) singleton = std::unique_lock(*lock);
    {
        std::lock_guard<std::mutex> lock(g_manager_mutex);
        if (manager_pointer()) return manager_pointer();
    }
    auto created = std::make_shared<LumraLedManager>(std::move(handle));
    {
        std::lock_guard<std::mutex> lock(g_manager_mutex);
        manager_pointer() = created;
    }
    if (ShutdownCleaner* cleaner = process_cleaner()) {
        cleaner->add([] {
            // Declared before the lock so that it is destroyed after it: if this is the last
            // reference, the destructor joins the lighter and writes registers with
            // g_manager_mutex already free.
            std::shared_ptr<LumraLedManager> released;
            std::lock_guard<std::mutex> lock(g_manager_mutex);
            released = std::move(manager_pointer());
        });
    }
    return created;
}

LumraLedManager::LumraLedManager(std::shared_ptr<LumraHandle> handle) : handle(std::move(handle)) {
    // The parameter has been moved from and hides the member, hence this->. A null handle is
    // logged and construction goes on.
    if (!this->handle) log()->error("lumra handle is NULL.");
    using namespace luapi;
    builtin_pattern_states = {{LP_NORMAL, {LS_OFF, LS_OFF}},     {LP_FAILURE, {LS_OFF, LS_ON}},
                              {LP_REBUILD, {LS_ON, LS_ON}},      {LP_LOCATE, {LS_ON, LS_OFF}},
                              {LP_HOTSPARE, {LS_BLINK, LS_OFF}}, {LP_MISSING, {LS_OFF, LS_OFF}}};
    // Bit 0, the NPEM enable bit, is set in every value; failure is 0x01 | 0x10.
    npem_pattern_bytes = {{LP_NORMAL, 0x05}, {LP_FAILURE, 0x11},  {LP_REBUILD, 0x21},
                          {LP_LOCATE, 0x09}, {LP_HOTSPARE, 0x81}, {LP_MISSING, 0x01}};
    builtin_indicator_values[LT_PWR] = {{LS_ON, 1}, {LS_BLINK, 2}, {LS_OFF, 3}};
    // The same codes 1, 2 and 3 as for power, shifted left by six to the attention field.
    builtin_indicator_values[LT_ATTN] = {{LS_ON, 0x40}, {LS_BLINK, 0x80}, {LS_OFF, 0xC0}};
    config.pwr_state = builtin_indicator_values[LT_PWR];
    config.attn_state = builtin_indicator_values[LT_ATTN];
    // LP_MISSING is left out; apply_pattern then falls back to off, off.
    for (int32_t p : {LP_NORMAL, LP_FAILURE, LP_REBUILD, LP_LOCATE, LP_HOTSPARE})
        config.pattern[p] = builtin_pattern_states[p];
    config.reset_pattern = LP_NORMAL;
}

LumraLedManager::~LumraLedManager() {
    // The lighter must have ended before the next line, or it could write a blinking phase over
    // the normal pattern.
    if (running.exchange(false) && lighter.joinable()) lighter.join();
    set_all_patterns(luapi::LP_NORMAL);
}

int LumraLedManager::load_config(luapi::LedConfig& out) { return load_led_config(handle, out); }

bool LumraLedManager::dell_way() const { return config.vendor == "Dell Inc."; }

LedRuntimeConfig LumraLedManager::config_snapshot() {
    std::lock_guard lock(mutex);
    std::lock_guard lighter_lock(lighter_mutex);
    return config;
}

std::map<uint64_t, int32_t> LumraLedManager::slot_patterns_snapshot() {
    std::lock_guard lock(mutex);
    return slot_patterns;
}

std::map<std::string, int32_t> LumraLedManager::serial_patterns_snapshot() {
    std::lock_guard lock(mutex);
    return serial_patterns;
}

std::map<uint64_t, int32_t> LumraLedManager::dev_patterns_snapshot() {
    std::lock_guard lock(mutex);
    return dev_patterns;
}

std::map<uint64_t, int32_t> LumraLedManager::special_active_snapshot() {
    std::lock_guard lock(lighter_mutex);
    return special_active;
}

}  // namespace lumra
