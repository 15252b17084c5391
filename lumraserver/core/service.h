// LumraService: the one object of the storage service that ties drives, drive groups, the
// configuration store, the notifier, the GPU engine, the event database, the consistency-check
// manager, the slot LED manager and the hot-spare registry together, with the GPU thread and
// the worker thread.
// Every management handler, hot-plug handler and worker pass runs under service_mutex.
//
// Where the methods live:
//   service.cpp            construction, PrepareShutdown, save_and_notify
//   service_shutdown.cpp   Shutdown
//   service_init.cpp       Initialize and the drive bring-up
//   service_records.cpp    drive and group records written from the live objects
//   service_gpu_thread.cpp gpu_thread, kick_gpu_thread, adaptive_idle
//   service_gpu_recovery.cpp the relaunch of the GPU engine after a grid failure
//   service_worker.cpp     worker_thread and its tasks
//   service_hotplug.cpp    disk and driver events
//   service_diag.cpp       write_diag_report
//   server_core.cpp        the core as the server main starts and stops it
//   service_pd.cpp, service_dg.cpp, service_vd.cpp, service_config.cpp, service_events.cpp,
//   service_cc.cpp, service_status.cpp   the handlers by resource
//   service_pd_edit.cpp, service_pd_replace.cpp, service_pd_delete.cpp   the drive edit,
//                          replace and delete handlers
//   service_nvme.cpp       the NVMe and SCSI device listings and the extended version
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "lumraapi_async.pb.h"
#include "lumraapi_private.pb.h"
#include "lumraapi_public.pb.h"
#include "lumraserver/drives/hotspare_manager.h"
#include "lumraserver/gpu/gpu_run.h"
#include "lumraserver/host/service_core.h"
#include "lumraserver/host/shutdown_cleaner.h"
#include "lumraserver/platform/clock.h"

class DMASpace;
class GPUDevice;
class LumraDriveGroup;
class LumraHandle;
class LumraPhysicalDrive;
class LumraVirtualDrive;

namespace lumra {

class CCManager;
class LumraConfig;
class LumraLedManager;
class LumraEventDB;
class ResourceUpdateNotifier;
struct IPCPage;

// Kernel index of a virtual drive: group id << 16 | VD id.
constexpr int32_t vd_kernel_index(int32_t dg_id, int32_t vd_id) { return dg_id << 16 | vd_id; }

// What the read calls of drives and groups answer while a long change holds service_mutex: the
// replies of the state at its start, taken under the mutex (so no half-made change shows).
struct ServiceReadView {
    // Read calls keep waiting for the mutex until then: a change that ends soon (most kicks)
    // is waited for, so that its own effects show, and only a long one is answered around.
    std::chrono::steady_clock::time_point answers_from;
    grpc::Status gate;
    luapi::PhysicalDriveListReply drives;  // every drive, in the order of the drive map
    std::map<int32_t, luapi::PhysicalDriveDescribeReply> drive_details;  // by drive number
    std::vector<int32_t> dg_ids;                                         // in map order
    luapi::DriveGroupListReply groups;                                   // every group
    std::map<int32_t, luapi::DriveGroupDescribeReply> group_details;     // by group number

    grpc::Status list_drives(const luapi::PhysicalDriveListRequest& request,
                             luapi::PhysicalDriveListReply* reply) const;
    grpc::Status list_drive_ids(luapi::PhysicalDriveListIDReply* reply) const;
    grpc::Status describe_drive(const luapi::PhysicalDriveDescribeRequest& request,
                                luapi::PhysicalDriveDescribeReply* reply) const;
    grpc::Status list_groups(const luapi::DriveGroupListRequest& request,
                             luapi::DriveGroupListReply* reply) const;
    grpc::Status list_group_ids(luapi::DriveGroupListIDReply* reply) const;
    grpc::Status describe_group(const luapi::DriveGroupDescribeRequest& request,
                                luapi::DriveGroupDescribeReply* reply) const;
};

class LumraService : public ServiceCore {
  public:
    LumraService(std::shared_ptr<LumraHandle> kernel_handle,
                 std::shared_ptr<LumraConfig> config_store,
                 std::shared_ptr<ResourceUpdateNotifier> notifier, int32_t cpu_count);
    ~LumraService() override;
    LumraService(const LumraService&) = delete;
    LumraService& operator=(const LumraService&) = delete;

    void lock() { service_mutex.lock(); }
    void unlock() { service_mutex.unlock(); }

    // Brings the core up (event database, CC manager, GPU, drives, groups, threads) and sets
    // ready. 0; -103 when ready already; otherwise the failing step's negative code, after
    // releasing everything the steps took. already_locked: the caller holds service_mutex.
    int Initialize(bool already_locked);

    // ServiceCore: what the service host asks.
    bool PrepareShutdown() override;
    void before_server_shutdown() override;
    void Shutdown();
    void handle_driver_event(int32_t code, const std::string& text) override;
    void handle_disk_removed(const std::string& path) override;
    void handle_nvme_subsys_added(const std::string& id) override;
    void handle_disk_added(const std::string& path) override;

    // Saves the configuration with the on-drive copies, then marks drives, groups, VDs and
    // checks changed. A failed save is logged by the store and the change it carried stays in
    // force: the worker saves it again (config_unsaved).
    void save_and_notify();
    // The frame of a gated handler, with service_mutex held: OK, or status 14 with the text of
    // the first gate that fails (MCDM reboot, hardware-scheduling reboot, not ready).
    grpc::Status activation_status() const;
    // The end of a successful change, after the configuration, the group and the driver were
    // changed: save_and_notify, then the event (a negative code records none).
    void finish_change(int32_t event_code, const std::map<std::string, std::string>& keys);
    // Stores the event, or keeps it (up to a bound) while the event database is not open.
    // Caller holds service_mutex.
    void record_event(int32_t code, const std::map<std::string, std::string>& keys);
    // The worker's next try to open an event database the start could not open, once `now`
    // (seconds of the steady clock) reaches the time for it; the gap doubles from a second up
    // to a minute. Runs without service_mutex (the open may wait out another program's lock)
    // and takes it to store the events kept meanwhile.
    void retry_event_db(double now);
    // The GPU asserted, or its report was taken: the kernels are kept as they are.
    bool gpu_asserted() const;
    // The save of save_and_notify without the notices. True when the configuration file now
    // holds the configuration (the drives' copies aside): what a start would read. Sets
    // config_unsaved to the opposite. The drives of `ahead` (by GUID) get their copies, flushed,
    // before the file is replaced, and a failure there leaves the file as it was.
    bool save_config(const std::map<std::string, std::shared_ptr<LumraPhysicalDrive>>& ahead = {});
    // A change made to the drive, group, VD and spare records only, before the live objects
    // follow it: saved, or, when the save does not reach the file, those records put back as
    // `before` holds them and false.
    bool save_or_restore(const luapi::LumraConfig& before);
    // The worker's retry of a save that did not reach the file, once `now` (seconds of the
    // steady clock) reaches the time for it: the gap doubles from a second up to a minute while
    // the saves keep failing, so that a file that cannot be written (a full disk) costs a
    // failure in the log a minute, not one a pass. True when the save now reached the file.
    bool save_unsaved_config(double now);
    void notify_all_kinds();
    // The drive's and the group's records follow the live objects (no save).
    void update_pd_config(const LumraPhysicalDrive& drive);
    void update_dg_config(const LumraDriveGroup& group);

    // --- GPU thread and kick (caller of a kick holds service_mutex) --------------------------
    void kick_gpu_thread(bool shutdown);
    void gpu_thread();
    bool adaptive_idle();
    // Groups with a drive that the cycle's preparation lost, staged again without it.
    void restage_groups_of_lost_drives(
        const std::vector<std::shared_ptr<LumraPhysicalDrive>>& prepared);
    // A grid failed and a cycle must relaunch or give up the engine (takes gpu_lock).
    bool gpu_recovery_pending();
    // A caller that needs the kernels running.
    void adaptive_wake();
    // Nothing changed: stop idle kernels, start needed ones.
    void adaptive_reevaluate();

    // --- Worker thread and its tasks (tasks run with service_mutex held) ---------------------
    void worker_thread();
    bool handle_gpu_reported_failures();
    bool update_sync_progress();
    bool pass_writes_durable(LumraDriveGroup& group, uint64_t position);
    bool replace_failed_members();
    bool check_smart_all();
    bool handle_internal_io_failures();
    // Members whose controller a run disabled and that are still in service: reset with new
    // queues by the next cycle.
    bool prepare_disabled_members();
    // Once per GPU assertion: the kernels' messages and the report file. Without the mutex.
    void write_diag_report();

    // --- Hot plug (service_mutex held); true: the caller kicks "restart" ----------------------
    bool handle_pd_added(const std::string& guid, bool from_driver);
    bool handle_pd_removed(const std::string& guid);

    // --- Management handlers (the routers call them; each takes the mutex it needs) --------
    grpc::Status Version(const luapi::VersionRequest* request, luapi::VersionReply* reply);
    grpc::Status Ping(const luapi::PingRequest* request, luapi::PingReply* reply);
    grpc::Status ServiceStatus(const luapi::ServiceStatusRequest* request,
                               luapi::ServiceStatusReply* reply);
    grpc::Status ConfigEdit(const luapi::ConfigEditRequest* request, luapi::ConfigEditReply* reply);
    grpc::Status ConfigDescribe(const luapi::ConfigDescribeRequest* request,
                                luapi::ConfigDescribeReply* reply);
    grpc::Status ConfigDelete(const luapi::ConfigDeleteRequest* request,
                              luapi::ConfigDeleteReply* reply);
    grpc::Status NVMeDriveList(const luapi::NVMeDriveListRequest* request,
                               luapi::NVMeDriveListReply* reply);
    grpc::Status NVMeDriveListPath(const luapi::NVMeDriveListPathRequest* request,
                                   luapi::NVMeDriveListPathReply* reply);
    grpc::Status SCSIDriveList(const luapi::SCSIDriveListRequest* request,
                               luapi::SCSIDriveListReply* reply);
    grpc::Status PhysicalDriveCreate(const luapi::PhysicalDriveCreateParameter* request,
                                     luapi::PhysicalDriveCreateReply* reply);
    grpc::Status PhysicalDriveList(const luapi::PhysicalDriveListRequest* request,
                                   luapi::PhysicalDriveListReply* reply);
    grpc::Status PhysicalDriveListID(const luapi::PhysicalDriveListIDRequest* request,
                                     luapi::PhysicalDriveListIDReply* reply);
    grpc::Status PhysicalDriveDescribe(const luapi::PhysicalDriveDescribeRequest* request,
                                       luapi::PhysicalDriveDescribeReply* reply);
    grpc::Status PhysicalDriveDelete(const luapi::PhysicalDriveDeleteParameter* request,
                                     luapi::PhysicalDriveDeleteReply* reply);
    grpc::Status PhysicalDriveReplace(const luapi::PhysicalDriveReplaceRequest* request,
                                      luapi::PhysicalDriveReplaceReply* reply);
    grpc::Status PhysicalDriveEdit(const luapi::PhysicalDriveEditRequest* request,
                                   luapi::PhysicalDriveEditReply* reply);
    grpc::Status DriveGroupCreate(const luapi::DriveGroupCreateRequest* request,
                                  luapi::DriveGroupCreateReply* reply);
    grpc::Status DriveGroupEdit(const luapi::DriveGroupEditRequest* request,
                                luapi::DriveGroupEditReply* reply);
    grpc::Status DriveGroupList(const luapi::DriveGroupListRequest* request,
                                luapi::DriveGroupListReply* reply);
    grpc::Status DriveGroupListID(const luapi::DriveGroupListIDRequest* request,
                                  luapi::DriveGroupListIDReply* reply);
    grpc::Status DriveGroupDescribe(const luapi::DriveGroupDescribeRequest* request,
                                    luapi::DriveGroupDescribeReply* reply);
    grpc::Status DriveGroupDelete(const luapi::DriveGroupDeleteRequest* request,
                                  luapi::DriveGroupDeleteReply* reply);
    grpc::Status VirtualDriveCreate(const luapi::VirtualDriveCreateRequest* request,
                                    luapi::VirtualDriveCreateReply* reply, bool force_clean);
    grpc::Status VirtualDriveEdit(const luapi::VirtualDriveEditRequest* request,
                                  luapi::VirtualDriveEditReply* reply);
    grpc::Status VirtualDriveList(const luapi::VirtualDriveListRequest* request,
                                  luapi::VirtualDriveListReply* reply);
    grpc::Status VirtualDriveListID(const luapi::VirtualDriveListIDRequest* request,
                                    luapi::VirtualDriveListIDReply* reply);
    grpc::Status VirtualDriveDescribe(const luapi::VirtualDriveDescribeRequest* request,
                                      luapi::VirtualDriveDescribeReply* reply);
    grpc::Status VirtualDriveDelete(const luapi::VirtualDriveDeleteRequest* request,
                                    luapi::VirtualDriveDeleteReply* reply);
    // Export targets are not carried out on this platform: OK with an empty reply.
    grpc::Status NVMeoFTargetCreate(const luapi::NVMeoFTargetCreateRequest* request,
                                    luapi::NVMeoFTargetCreateReply* reply);
    grpc::Status NVMeoFTargetDelete(const luapi::NVMeoFTargetDeleteRequest* request,
                                    luapi::NVMeoFTargetDeleteReply* reply);
    grpc::Status NVMeoFTargetExport(const luapi::NVMeoFTargetExportRequest* request,
                                    luapi::NVMeoFTargetExportReply* reply);
    grpc::Status NVMeoFTargetUnexport(const luapi::NVMeoFTargetUnexportRequest* request,
                                      luapi::NVMeoFTargetUnexportReply* reply);
    grpc::Status NVMeoFTargetList(const luapi::NVMeoFTargetListRequest* request,
                                  luapi::NVMeoFTargetListReply* reply);
    grpc::Status NVMeoFTargetDescribe(const luapi::NVMeoFTargetDescribeRequest* request,
                                      luapi::NVMeoFTargetDescribeReply* reply);
    // Remote targets: one body for the three calls, status 12.
    grpc::Status RemoteTargetConnect(const luapi::RemoteTargetConnectRequest* request,
                                     luapi::RemoteTargetConnectReply* reply);
    grpc::Status RemoteTargetDisconnect(const luapi::RemoteTargetDisconnectRequest* request,
                                        luapi::RemoteTargetDisconnectReply* reply);
    grpc::Status RemoteTargetList(const luapi::RemoteTargetListRequest* request,
                                  luapi::RemoteTargetListReply* reply);
    grpc::Status EventList(const luapi::EventListRequest* request, luapi::EventListReply* reply);
    grpc::Status EventDelete(const luapi::EventDeleteRequest* request, luapi::Void* reply);
    grpc::Status EventJson(const luapi::EventJsonRequest* request, luapi::EventJsonReply* reply);
    grpc::Status CCSetScheduleMode(const luapi::CCSetScheduleModeRequest* request,
                                   luapi::Void* reply);
    grpc::Status CCSetPolicy(const luapi::CCSetPolicyRequest* request, luapi::Void* reply);
    grpc::Status CCSetExcludedDGs(const luapi::CCSetExcludedDGsRequest* request,
                                  luapi::Void* reply);
    grpc::Status CCDescribe(const luapi::Void* request, luapi::CCDescribeReply* reply);
    grpc::Status CCStartManualTask(const luapi::CCStartManualTaskRequest* request,
                                   luapi::Void* reply);
    grpc::Status CCStopCurrentTask(const luapi::Void* request, luapi::Void* reply);
    grpc::Status SubscriptionEnable(const luapi::Void* request, luapi::Void* reply);
    grpc::Status SubscriptionDisable(const luapi::Void* request, luapi::Void* reply);
    grpc::Status Test(const luapi::TestRequest* request, luapi::TestReply* reply);
    grpc::Status ExtendedVersion(const luapi::ExtendedVersionRequest* request,
                                 luapi::ExtendedVersionReply* reply);
    // --- Read calls beside long waits (service_read_view.cpp) ------------------------------
    // A read call: `live` under service_mutex when it can be had; while a long wait holds it,
    // `from_view` on the view published at the wait's start.
    grpc::Status read_call(const std::function<grpc::Status()>& live,
                           const std::function<grpc::Status(const ServiceReadView&)>& from_view);
    // A wait for the driver or the drives with service_mutex held (nested waits count once):
    // publishes the read view at the start and withdraws it at the end.
    void begin_long_wait();
    void end_long_wait();
    std::shared_ptr<const ServiceReadView> build_read_view();

    // The snapshot of the asynchronous service; no gate, never fails (service_snapshot.cpp).
    void ManagedResources(luapi::ManagedResourcesInfo* reply);

    // --- Members (declaration order is construction order) ----------------------------------
    std::mutex service_mutex;
    std::atomic<bool> mcdm_reboot{false};
    std::atomic<bool> ready{false};
    std::atomic<bool> hags_reboot{false};
    bool kernel_stopped = false;  // guarded by gpu_lock
    bool kernel_wanted = false;   // guarded by service_mutex
    bool adaptive_kernel = true;  // set by Initialize
    ShutdownCleaner cleaner;      // releases of the service's own resources
    std::map<std::string, std::shared_ptr<LumraPhysicalDrive>> pd_map;  // guarded by service_mutex
    std::map<int32_t, std::shared_ptr<LumraDriveGroup>> dg_map;         // guarded by service_mutex
    HotspareManager hotspares;                                          // guarded by service_mutex
    // The process's LED manager, bound to the kernel handle; the drive layer reaches it too.
    std::shared_ptr<LumraLedManager> led_manager;
    std::shared_ptr<LumraHandle> kernel_handle;
    std::shared_ptr<LumraConfig> config_store;
    std::shared_ptr<ResourceUpdateNotifier> notifier;
    std::shared_ptr<GPUDevice> gpu_device;
    std::shared_ptr<DMASpace> dma_space;
    int32_t cpu_count;
    int32_t nrq = 65;  // only ever lowered
    struct IpcAddress {
        uint64_t user = 0, device = 0, physical = 0;
    } ipc_addr;
    IPCPage* ipc = nullptr;
    std::thread gpu_thread_handle;
    bool gpu_running = false;  // guarded by gpu_lock
    std::mutex gpu_lock;
    std::condition_variable gpu_wake;
    GpuAck gpu_ack;
    std::thread worker_thread_handle;
    std::atomic<bool> worker_running{false};
    std::mutex worker_sleep_mutex;         // the worker's sleep between passes
    std::condition_variable worker_sleep;  // ends that sleep early at shutdown
    uint64_t worker_passes = 0;
    // The last save did not reach the file: the configuration in force is not what a start
    // would read. Guarded by service_mutex.
    bool config_unsaved = false;
    double unsaved_retry_at = 0;   // the worker's next retry; guarded by service_mutex
    double unsaved_retry_gap = 0;  // the gap before it; 0: none failed yet
    std::vector<std::shared_ptr<LumraPhysicalDrive>> pds_to_prepare;  // guarded by service_mutex
    std::vector<std::shared_ptr<LumraPhysicalDrive>> pds_to_release;  // guarded by service_mutex
    std::map<int32_t, LumraVirtualDrive*> cached_vds;  // cache VD index -> the VD it caches
    std::map<int32_t, LumraVirtualDrive*> vd_caches;   // VD index -> its cache VD
    std::mutex read_view_mutex;                        // after service_mutex
    std::condition_variable read_view_changed;
    // Set only while a long wait runs; guarded by read_view_mutex.
    std::shared_ptr<const ServiceReadView> read_view;
    int long_waits = 0;  // guarded by service_mutex
    std::atomic<int> readers_waiting{0};
    std::shared_ptr<LumraEventDB> event_db;  // guarded by service_mutex; null until it opens
    std::atomic<bool> event_db_missing{false};
    // Events of the time without the database; guarded by service_mutex.
    std::vector<std::pair<uint64_t, std::map<std::string, std::string>>> pending_events;
    double event_db_retry_at = 0;  // the worker's
    double event_db_retry_gap = 0;
    std::shared_ptr<CCManager> cc_manager;

    // The CUDA device the service binds to (the first one).
    int gpu_device_index = 0;
    // Threads still running (after a GPU assertion the core cannot be stopped).
    bool threads_alive() const {
        return gpu_thread_handle.joinable() || worker_thread_handle.joinable();
    }
    // The GPU thread ended (guarded by gpu_lock); kicks then return at once.
    bool gpu_thread_ended = false;
    // A grid failed while it should run: the next cycle relaunches the engine or gives it up.
    // gpu_context_lost: the failure stays with the device context, so no relaunch can work.
    // Both guarded by gpu_lock.
    bool gpu_grid_failed = false;
    bool gpu_context_lost = false;
    // The next cycle starts every group afresh: group reset and new group queues (gpu_lock).
    bool gpu_restart_all_groups = false;
    // The engine was given up: no kernel runs again in this process and the VDs stay stopped.
    // Set by a cycle (gpu_lock held, a kicker holds service_mutex); read under either.
    bool gpu_engine_failed = false;
    std::deque<clock::steady_time> gpu_relaunches;  // recent relaunches; guarded by gpu_lock
    // Instances whose controller a run disabled (a member command past its time-out); the
    // worker has those drives prepared again. Set by the GPU thread, taken by the worker.
    std::atomic<uint32_t> gpu_disabled_insts{0};

    // A drive object made from its record on this service's kernel interface, DMA space, GPU
    // and IPC page. Null when the kind is unknown or the making threw (the reason is logged):
    // a caller then treats the drive as not created instead of losing track of it.
    std::shared_ptr<LumraPhysicalDrive> build_drive(const luapi::PhysicalDriveConfig& record);

  private:
    // The read handlers' bodies, with service_mutex held.
    grpc::Status list_drives(const luapi::PhysicalDriveListRequest* request,
                             luapi::PhysicalDriveListReply* reply);
    grpc::Status list_drive_ids(const luapi::PhysicalDriveListIDRequest* request,
                                luapi::PhysicalDriveListIDReply* reply);
    grpc::Status describe_drive(const luapi::PhysicalDriveDescribeRequest* request,
                                luapi::PhysicalDriveDescribeReply* reply);
    grpc::Status list_groups(const luapi::DriveGroupListRequest* request,
                             luapi::DriveGroupListReply* reply);
    grpc::Status list_group_ids(const luapi::DriveGroupListIDRequest* request,
                                luapi::DriveGroupListIDReply* reply);
    grpc::Status describe_group(const luapi::DriveGroupDescribeRequest* request,
                                luapi::DriveGroupDescribeReply* reply);
    int initialize_steps();
    void apply_led_config();
    int start_groups();
    // A member a group's record names whose drive record is gone (a stop between the saves of
    // a replace): a failed member of that group, with a record of its own. Null when no drive
    // can stand in for it.
    std::shared_ptr<LumraPhysicalDrive> stand_in_for_lost_member(
        const luapi::DriveGroupConfig& group, const std::string& guid);
    void link_stripe_caches(const std::map<int32_t, LumraVirtualDrive*>& cache_users);
    int start_threads();
    void bind_drive_layer();
    void release_ipc();
    void gpu_cycle(std::unique_lock<std::mutex>& gpu);
    // Cycle steps after a grid failure (service_gpu_recovery.cpp).
    void recover_after_grid_failure();
    void give_up_gpu_engine(const char* why);
    // The end of a cycle whose kernels stopped: write caches, released doorbells, unmapping.
    void release_after_run();
    void end_threads();
};

// A long wait of the service (begin_long_wait to end_long_wait) for a scope.
class LongWaitScope {
  public:
    explicit LongWaitScope(LumraService& service) : service_(service) {
        service_.begin_long_wait();
    }
    ~LongWaitScope() { service_.end_long_wait(); }
    LongWaitScope(const LongWaitScope&) = delete;
    LongWaitScope& operator=(const LongWaitScope&) = delete;

  private:
    LumraService& service_;
};

// Groups deleted by DriveGroupDelete that the next kick destroys in the kernel driver.
std::vector<int32_t>& pending_dg_destroys();

// What runs once when a new VD's disk arrives, set by VD creation; keyed by the VD's kernel
// index (group id and VD id), so that a disk takes only its own VD's actions.
struct PendingDiskActions {
    bool clean_layout = false;        // remove the partition table
    bool enable_write_cache = false;  // turn the disk's write cache on
};
std::map<int32_t, PendingDiskActions>& pending_disk_actions();

// The two disk actions on a VD's own disk; failures are logged.
void clean_disk_layout(const LumraVirtualDrive& vd);
void enable_disk_write_cache(const LumraVirtualDrive& vd);

}  // namespace lumra
