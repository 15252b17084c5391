// Bringing the core up: the event database, the consistency-check manager, the server
// switches, the GPU device, the DMA space and the device tables, the IPC page, the configured
// drives in parallel, the groups and their virtual drives in the kernel driver, a save, the
// hot spares, the two threads and the first kick. Every component taken registers its release
// with the service's cleaner; a failure runs the cleaner, so nothing half-made stays behind.
#include <cstring>
#include <system_error>

#include "cc_manager.h"
#include "config_store.h"
#include "event_catalogue.h"
#include "event_db.h"
#include "resource_update_notifier.h"
#include "service.h"
#include "task_group.h"
#include "lumraserver/drives/core_links.h"
#include "lumraserver/drives/drive_group.h"
#include "lumraserver/drives/drive_text.h"
#include "lumraserver/drives/opal_device.h"
#include "lumraserver/drives/physical_drive.h"
#include "lumraserver/gpu/device/ipc_layout.h"
#include "lumraserver/gpu/dma_space.h"
#include "lumraserver/gpu/gpu_device.h"
#include "lumraserver/gpu/gpu_resources.h"
#include "lumraserver/host/server_config.h"
#include "lumraserver/led/led_manager.h"
#include "lumraserver/platform/host_settings.h"
#include "lumraserver/platform/logger.h"
#include "lumraserver/platform/lumra_errno.h"
#include "lumraserver/platform/sed.h"

namespace lumra {

namespace {

// The notifier as the drive layer sees it.
class DriveNotifierLink : public DriveChangeNotifier {
  public:
    explicit DriveNotifierLink(std::shared_ptr<ResourceUpdateNotifier> notifier)
        : notifier_(std::move(notifier)) {}
    void notify(const std::vector<int32_t>& resource_types) override {
        std::vector<luapi::ResourceType> types;
        for (int32_t t : resource_types) types.push_back(static_cast<luapi::ResourceType>(t));
        notifier_->notify(types);
    }

  private:
    std::shared_ptr<ResourceUpdateNotifier> notifier_;
};

// One configured drive brought up at start: built outside the lock (slow controllers come up
// in parallel), then checked against this configuration and put into the drive map.
int start_up_drive(LumraService& service, const luapi::PhysicalDriveConfig& record,
                   std::mutex& shared) {
    auto drive = service.build_drive(record);
    if (!drive) {
        log()->error("Failed to initialize PD{}", record.pd_id());
        return -kEIO;
    }
    std::lock_guard<std::mutex> lock(shared);
    if (service.config_store) {
        drive->check_metadata(service.config_store->config_epoch(),
                              service.config_store->uuid_high(), service.config_store->uuid_low());
    }
    if (drive->state == kPdsMissing && drive->pd_type == kPdtNvmePci && (drive->flags & kPdfUsed)) {
        log()->info("PD{} is missing during init, light missing LED", drive->pd_id);
        // The drive's snapshot says MISSING: its bay shows the missing pattern.
        if (auto leds = drive_led_service()) leds->update_pd_led(drive->led_info());
    }
    service.pd_map[record.guid()] = std::move(drive);
    return 0;
}

}  // namespace

void LumraService::bind_drive_layer() {
    DriveCoreLinks& links = drive_core_links();
    links.insert_event = [this](int32_t code, const std::map<std::string, std::string>& keys) {
        record_event(code, keys);
        return 0;
    };
    links.dg_state_event_code = [](uint32_t state) {
        return ::lumra::dg_state_event_code(static_cast<luapi::DriveGroupState>(state));
    };
    links.cc_current_sub_task = [this] {
        return cc_manager ? cc_manager->current_sub_task() : CcCurrentSubTask{};
    };
    links.clear_dg_cc_error = [this](int32_t dg_id) {
        if (cc_manager) cc_manager->clear_dg_cc_error(static_cast<uint32_t>(dg_id));
    };
    links.config = [this]() -> luapi::LumraConfig* {
        return config_store ? &config_store->message() : nullptr;
    };
    if (notifier) set_drive_change_notifier(std::make_shared<DriveNotifierLink>(notifier));
}

void LumraService::release_ipc() {
    ipc = nullptr;
    ipc_addr = {};
}

int LumraService::Initialize(bool already_locked) {
    // The failure guard: one callback that runs the service's cleaner.
    ShutdownCleaner guard;
    guard.add([this] { cleaner.run(); });
    std::unique_lock<std::mutex> lock(service_mutex, std::defer_lock);
    if (!already_locked) lock.lock();

    if (ready) {
        guard.clear();
        return -kEALREADY;
    }
    const int result = initialize_steps();
    if (result != 0) return result;  // the guard releases what the steps took
    guard.clear();
    ready = true;
    return 0;
}

int LumraService::initialize_steps() {
    auto logger = log();

    // Without its event database the service still serves its drives and groups: the events
    // wait in memory, and the worker opens the database again until it can.
    event_db = LumraEventDB::instance();
    if (!event_db)
        logger->error("Failed to initialize event DB; it is tried again while the service runs");
    event_db_missing = !event_db;
    event_db_retry_at = 0;
    event_db_retry_gap = 0;
    bind_drive_layer();
    // The platform layer probes and unlocks self-encrypting drives through the drive layer's
    // Opal device.
    lumra_register_opal_device();
    cleaner.add([this] {
        lumra_os_set_sed_device_factory(nullptr);
        drive_core_links() = DriveCoreLinks{};
        set_drive_change_notifier(nullptr);
        event_db.reset();
        pending_events.clear();
    });

    // The process's one manager, over the store loaded at start-up.
    if (config_store) cc_manager = CCManager::instance();
    if (!cc_manager) {
        logger->error("Failed to initialize CC manager");
        return -kEINVAL;
    }
    cleaner.add([this] { cc_manager.reset(); });

    {
        LumraServerConfig server_config;
        if (server_config.get_global_bool("hags")) {
            bool changed = false;
            lumra_os_enable_hags(changed);
            if (changed) hags_reboot = true;
        }
        if (!server_config.get_global_bool("adaptive_gpu_kernel")) adaptive_kernel = false;
    }
    if (mcdm_reboot || hags_reboot) return -kEINVAL;

    gpu_device = GPUDevice::create(kernel_handle, gpu_device_index);
    if (!gpu_device) {
        logger->error("Failed to get GPU device");
        return -kEINVAL;
    }
    cleaner.add([this] { gpu_device.reset(); });

    dma_space = DMASpace::create(kernel_handle, gpu_device);
    if (!dma_space) {
        logger->error("Failed to setup host DMA memory");
        return -kENOMEM;
    }
    // The IPC page is part of the DMA space: nobody may read it once the space is gone.
    cleaner.add([this] {
        release_ipc();
        dma_space.reset();
    });

    if (gpu_init_resources(*dma_space) != 0) {
        logger->error("Failed to init GPU device resources");
        return -kENOMEM;
    }
    cleaner.add([] { gpu_free_resources(); });

    const DMAMapping page = dma_space->ipc_page();
    ipc_addr = {page.host_addr, page.gpu_addr, page.phys_addr};
    ipc = dma_space->ipc();
    ipc_page_reset(ipc);  // all zero but the sync-progress group id, -1

    apply_led_config();

    lumra_os_sleep(1);

    {
        TaskGroup tasks;
        std::mutex shared;
        if (config_store) {
            for (const auto& [pd_id, stored] : config_store->message().pd_map_v3()) {
                (void)pd_id;
                // The key goes to the drive being built only, never into a stored record.
                luapi::PhysicalDriveConfig record = stored;
                record.set_sed_key(config_store->get_sed_key(stored.guid(), 0));
                tasks.add([this, record, &shared] { return start_up_drive(*this, record, shared); });
            }
        }
        const int r = tasks.wait_all();
        if (r < 0) {
            logger->error("Initialize failed: some PD got error: {}", r);
            return r;
        }
    }
    for (const auto& [guid, drive] : pd_map) update_pd_config(*drive);

    if (const int r = start_groups(); r != 0) return r;

    save_and_notify();
    hotspares.load(pd_map);

    return start_threads();
}

// A configuration an administrator set (auto_import false) stays in force across starts. One
// read from the vendor descriptions is read again, so that a changed description file takes
// effect; without a description for this machine nothing is applied or stored, and the bays
// keep the manager's built-in tables.
void LumraService::apply_led_config() {
    if (!led_manager || !config_store) return;
    const luapi::LumraConfig& stored = config_store->message();
    if (stored.has_led_conf() && !stored.led_conf().auto_import()) {
        led_manager->set_config(stored.led_conf());
        return;
    }
    luapi::LedConfig read;
    if (led_manager->load_config(read) != 0) return;
    led_manager->set_config(read);
    config_store->set_led_config(read);
}

int LumraService::start_groups() {
    auto logger = log();
    if (!config_store) return 0;
    std::map<int32_t, LumraVirtualDrive*> cache_users;
    // A copy: creating virtual drives and updating records edits the stored map.
    const auto records = config_store->message().dg_map();
    for (const auto& [key, record] : records) {
        (void)key;
        std::vector<std::shared_ptr<LumraPhysicalDrive>> members(record.physical_drives_map_size());
        for (const auto& [index, guid] : record.physical_drives_map()) {
            auto found = pd_map.find(guid);
            if (found == pd_map.end() && stand_in_for_lost_member(record, guid))
                found = pd_map.find(guid);
            if (found == pd_map.end()) {
                logger->error("Device not found: guid = {}", guid);
                return -kEIO;
            }
            if (index < 0 || static_cast<size_t>(index) >= members.size()) {
                logger->error("DG{}: member position {} out of range", record.dg_id(), index);
                return -kEINVAL;
            }
            logger->debug("Found disk[{}] with SubNQN: {}", index, guid);
            members[static_cast<size_t>(index)] = found->second;
        }
        for (size_t i = 0; i < members.size(); ++i) {
            if (!members[i]) {
                logger->error("DG{}: no member at position {}", record.dg_id(), i);
                return -kEINVAL;
            }
        }

        auto group = LumraDriveGroup::create(record.dg_id(), record.mode(), record.block_num(),
                                             members, ipc, kernel_handle, record.flags(),
                                             record.uuid(), record.sync_pos(), record.init_type(),
                                             record.rebuild_speed(),
                                             record.virtual_drives_map_size() > 0);
        if (!group) {
            logger->error("Failed to create DG{}: {}", record.dg_id(), -kEINVAL);
            return -kEINVAL;
        }
        group->set_rebuild_speed(record.rebuild_speed());
        // A resync owed from before the restart runs once the group is optimal again.
        group->resync_after_rebuild = record.resync_after_rebuild();
        if (const int r = group->start(dma_space); r < 0) {
            logger->error("Failed to create DG{}: {}", record.dg_id(), r);
            return r;
        }
        for (const auto& member : group->members) {
            if (pd_state_active(static_cast<int32_t>(member->state))) pds_to_prepare.push_back(member);
        }

        const auto& vds = record.virtual_drives_map();
        for (int32_t vd_id = 0; vd_id < static_cast<int32_t>(vds.size()); ++vd_id) {
            auto entry = vds.find(vd_id);
            if (entry == vds.end()) {
                logger->error("DG{}: no record of VD{}", record.dg_id(), vd_id);
                continue;
            }
            LumraVirtualDrive* vd = group->create_vd(entry->second);
            if (vd == nullptr) {
                logger->error("DG{}: VD{} could not be created; left out", record.dg_id(), vd_id);
                continue;
            }
            if (entry->second.cache_dg_vd_id() >= 0) cache_users[entry->second.cache_dg_vd_id()] = vd;
        }
        update_dg_config(*group);
        dg_map[record.dg_id()] = std::move(group);
    }
    link_stripe_caches(cache_users);
    return 0;
}

void LumraService::link_stripe_caches(const std::map<int32_t, LumraVirtualDrive*>& cache_users) {
    for (const auto& [key, user] : cache_users) {
        auto group = dg_map.find(key >> 16);
        LumraVirtualDrive* cache = group == dg_map.end() ? nullptr : group->second->find_vd(key & 0xFFFF);
        if (cache == nullptr) {
            log()->error("DG{}/VD{}: its stripe cache DG{}/VD{} does not exist; link ignored",
                         user->dg_id, user->vd_id, key >> 16, key & 0xFFFF);
            continue;
        }
        user->cache_vd = cache;
        cache->cached_vd = user;
        vd_caches[vd_kernel_index(user->dg_id, user->vd_id)] = cache;
        cached_vds[vd_kernel_index(cache->dg_id, cache->vd_id)] = user;
    }
}

int LumraService::start_threads() {
    {
        std::lock_guard<std::mutex> gpu(gpu_lock);
        gpu_running = true;
        gpu_thread_ended = false;
    }
    std::atomic_ref<uint32_t>(ipc->gpu_asserted).store(0);
    std::atomic_ref<uint8_t>(ipc->diag_report_done).store(0);
    try {
        gpu_thread_handle = std::thread([this] { gpu_thread(); });
        worker_running = true;
        worker_thread_handle = std::thread([this] { worker_thread(); });
    } catch (const std::system_error& e) {
        log()->error("Failed to start the service threads: {}", e.what());
        worker_running = false;
        if (gpu_thread_handle.joinable()) {
            kick_gpu_thread(true);
            gpu_thread_handle.join();
        }
        return -kENOMEM;
    }
    if (!dg_map.empty()) kick_gpu_thread(false);
    return 0;
}

}  // namespace lumra
