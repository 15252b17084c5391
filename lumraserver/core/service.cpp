#include "service.h"

#include "config_store.h"
#include "resource_update_notifier.h"
#include "lumraserver/drives/drive_group.h"
#include "lumraserver/drives/physical_drive.h"
#include "lumraserver/gpu/device/ipc_layout.h"
#include "lumraserver/platform/logger.h"

namespace lumra {

namespace {

// A live drive as the configuration store sees it when it hands out its copies.
class DriveConfigCopy : public ConfigCopyDrive {
  public:
    explicit DriveConfigCopy(std::shared_ptr<LumraPhysicalDrive> drive) : drive_(std::move(drive)) {}
    int32_t pd_id() const override { return drive_->pd_id; }
    luapi::PhysicalDriveType pd_type() const override {
        return static_cast<luapi::PhysicalDriveType>(drive_->pd_type);
    }
    luapi::PhysicalDriveState state() const override {
        return static_cast<luapi::PhysicalDriveState>(drive_->state);
    }
    uint32_t flags() const override { return drive_->flags; }
    int write_metadata_region(uint32_t region, const void* data, uint64_t length) override {
        return drive_->write_metadata_region(region, data, length);
    }

  private:
    std::shared_ptr<LumraPhysicalDrive> drive_;
};

}  // namespace

std::vector<int32_t>& pending_dg_destroys() {
    static std::vector<int32_t> ids;  // guarded by the service mutex
    return ids;
}

LumraService::LumraService(std::shared_ptr<LumraHandle> kernel_handle_in,
                           std::shared_ptr<LumraConfig> config_store_in,
                           std::shared_ptr<ResourceUpdateNotifier> notifier_in, int32_t cpu_count_in)
    : kernel_handle(std::move(kernel_handle_in)),
      config_store(std::move(config_store_in)),
      notifier(std::move(notifier_in)),
      cpu_count(cpu_count_in) {}

LumraService::~LumraService() = default;

void LumraService::save_and_notify() {
    if (config_store) {
        ConfigCopyDriveMap drives;
        for (const auto& [guid, drive] : pd_map) drives[guid] = std::make_shared<DriveConfigCopy>(drive);
        config_store->save(&drives);
    }
    if (notifier) notifier->notify({luapi::LUMRA_PD, luapi::LUMRA_DG, luapi::LUMRA_VD, luapi::LUMRA_CC});
}

bool LumraService::PrepareShutdown() {
    std::lock_guard<std::mutex> lock(service_mutex);
    if (!ready) return true;
    if (ipc && (ipc->gpu_asserted != 0 || ipc->diag_report_done != 0)) {
        log()->warn("GPU Asserted: Force shutdown required.");
        return false;
    }
    for (auto& [dg_id, group] : dg_map) {
        for (auto& [vd_id, vd] : group->vds) {
            if (group->check_vd_busy(vd_id) < 0) {
                log()->warn("DG{}/VD{} busy; Abort shutdown!", dg_id, vd_id);
                return false;
            }
        }
    }
    return true;
}

}  // namespace lumra
