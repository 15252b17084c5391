// Making a drive object from its record. A drive is made in the handlers' tasks and at start;
// anything the making throws (a thread that cannot be started, memory) is logged here and
// turns into "no drive", so that no caller takes the drive for made when it is not.
#include <exception>

#include "lumraserver/drives/physical_drive.h"
#include "lumraserver/platform/logger.h"
#include "service.h"

namespace lumra {

std::shared_ptr<LumraPhysicalDrive> LumraService::build_drive(
    const luapi::PhysicalDriveConfig& record) {
    try {
        return LumraPhysicalDrive::create(kernel_handle, dma_space, gpu_device, nullptr, ipc,
                                          record);
    } catch (const std::exception& e) {
        log()->error("PD{}: failed to build the drive on \"{}\": {}", record.pd_id(), record.guid(),
                     e.what());
    } catch (...) {
        log()->error("PD{}: failed to build the drive on \"{}\"", record.pd_id(), record.guid());
    }
    return nullptr;
}

}  // namespace lumra
