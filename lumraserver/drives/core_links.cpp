/*
 * Lets the drive layer call into the core without depending on it: each helper looks up its link
 * in one process-wide record and returns a neutral default when that link is empty.
 */
#include "lumraserver/drives/core_links.h"

namespace lumra {

DriveCoreLinks& drive_core_links() {
    static DriveCoreLinks links;
    return links;
}

// A negative code means no event, so the -1 of dg_state_event_code can be passed straight in.
void record_drive_event(int32_t code, const std::map<std::string, std::string>& keys) {
    const auto& insert = drive_core_links().insert_event;
    if (code >= 0 && insert) insert(code, keys);
}

CcCurrentSubTask current_cc_sub_task() {
    const auto& current = drive_core_links().cc_current_sub_task;
    return current ? current() : CcCurrentSubTask{};
}

void clear_dg_cc_error(int32_t dg_id) {
    const auto& clear = drive_core_links().clear_dg_cc_error;
    if (clear) clear(dg_id);
}

int32_t dg_state_event_code(uint32_t state) {
    const auto& code = drive_core_links().dg_state_event_code;
    return code ? code(state) : -1;
}

luapi::LumraConfig* drive_core_config() {
    const auto& config = drive_core_links().config;
    return config ? config() : nullptr;
}

}  // namespace lumra
