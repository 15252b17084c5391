/*
 * Registers the storage path opener with the device layer at most once per process and exposes the
 * storage state as JSON.
 */
#include <mutex>

#include "lumrasim/devices.h"
#include "device_state.h"
#include "storage_openers.h"

namespace lumra::sim {

void register_storage_devices() {
    static std::once_flag once;
    std::call_once(once, [] { add_device_opener(open_storage_path); });
}

nlohmann::json storage_device_state() { return device_state::get(); }

}  // namespace lumra::sim
