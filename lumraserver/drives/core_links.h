// What the drive layer needs of the service core, which is built on top of it: the event
// database, the consistency-check manager and the configuration store. The core binds these
// once at initialisation, before any drive group exists and before its threads start; a link
// left unbound does nothing (no event is recorded, no check is running, no configuration is
// there to read or write).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace luapi {
class LumraConfig;
}

namespace lumra {

// The sub-task the consistency-check manager is working on, as a launch slot needs it.
struct CcCurrentSubTask {
    bool running = false;  // the manager's current task runs
    uint8_t policy = 0;    // the task's CCPolicy
    int32_t dg_id = -1;    // group of the task's current sub-task, -1 when it has none
    uint64_t cur_pos = 0;  // that sub-task's position
};

struct DriveCoreLinks {
    // LumraEventDB::instance()->insert_event(code, keys); its result.
    std::function<int(int32_t code, const std::map<std::string, std::string>& keys)> insert_event;
    // The event code announcing a drive group entering the state, -1 for none.
    std::function<int32_t(uint32_t state)> dg_state_event_code;
    // CCManager::instance()'s current task and sub-task.
    std::function<CcCurrentSubTask()> cc_current_sub_task;
    // CCManager::instance()->clear_dg_cc_error(dg_id).
    std::function<void(int32_t dg_id)> clear_dg_cc_error;
    // The configuration message of LumraConfig::instance(), null when there is none. Callers
    // hold the service mutex while they use it.
    std::function<luapi::LumraConfig*()> config;
};

// The process's links; the core assigns its members at initialisation.
DriveCoreLinks& drive_core_links();

// Helpers that do nothing when the link is unbound.
void record_drive_event(int32_t code, const std::map<std::string, std::string>& keys);
CcCurrentSubTask current_cc_sub_task();
void clear_dg_cc_error(int32_t dg_id);
int32_t dg_state_event_code(uint32_t state);  // -1 when unbound
luapi::LumraConfig* drive_core_config();      // null when unbound

}  // namespace lumra
