// The configuration records of drives and groups follow the live objects; the caller saves.
#include "config_store.h"
#include "service.h"

namespace lumra {

void LumraService::update_pd_config(const LumraPhysicalDrive& drive) {
    if (config_store) config_store->update_pd_config(drive);
}

void LumraService::update_dg_config(const LumraDriveGroup& group) {
    if (config_store) config_store->update_dg_config(group);
}

}  // namespace lumra
