// A started service core on the simulated host with the routers on a loopback port and real
// stubs: what the drive-group, virtual-drive and configuration handler tests call through.
// Drives join the service as the physical-drive create handler adds them: a record in the
// configuration and a drive object in the service's map.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <lumrasim/faults.h>
#include <lumrasim/testing.h>
#include <simt/control.h>

#include "api_services.h"
#include "config_store.h"
#include "event_db.h"
#include "lumraserver/drives/drive_group.h"
#include "lumraserver/drives/physical_drive.h"
#include "lumraserver/host/process_globals.h"
#include "lumraserver/host/shutdown_cleaner.h"
#include "lumraserver/platform/driver_handle.h"
#include "lumraserver/platform/file_io.h"
#include "lumraserver/platform/install_paths.h"
#include "lumraserver/platform/machine_choice_test_support.h"
#include "lumraserver/platform/nvme_machine_test_support.h"
#include "lumraserver/platform/platform_test_support.h"
#include "resource_update_notifier.h"
#include "service.h"

namespace lumra::test {

// A call held on a fault rule in a thread of the test's: at the end of the scope the rule goes,
// the call runs on and its thread is joined (then `after`, when given), also when a failed check
// leaves the scope early.
class HeldCall {
  public:
    HeldCall(int rule, std::thread& thread, std::function<void()> after = {})
        : rule_(rule), thread_(thread), after_(std::move(after)) {}
    HeldCall(const HeldCall&) = delete;
    HeldCall& operator=(const HeldCall&) = delete;
    ~HeldCall() {
        sim::faults::remove(rule_);
        if (thread_.joinable()) thread_.join();
        if (after_) after_();
    }

  private:
    int rule_;
    std::thread& thread_;
    std::function<void()> after_;
};

// What a test reads of the service's maps, drives and groups, read under the service mutex
// that the service's threads change them under. The caller must not hold it.
template <class Read>
auto under_service_lock(LumraService& service, Read read) {
    std::lock_guard<std::mutex> lock(service.service_mutex);
    return read();
}

inline std::string sim_nvme_nqn(int n) {
    return "nqn.2024-01.org.example.lumrasim:nvme" + std::to_string(n);
}

// A member to be rebuilt from its first row, as one that took a failed member's place; under
// the service mutex, and the caller kicks the GPU thread.
inline void rebuild_from_start(LumraPhysicalDrive& drive) {
    drive.flags |= kPdfDegraded;
    drive.rebuild_pos = 0;
    drive.update_state(0);
}

// Starts a pass of group `dg` from its first row: the rebuild of member `nqn`, or else the
// group's init, and kicks the GPU thread. The caller must not hold the service mutex.
inline void start_pass_from_start(LumraService& service, uint32_t dg, bool rebuild,
                                  const std::string& nqn) {
    std::lock_guard<std::mutex> lock(service.service_mutex);
    LumraDriveGroup& group = *service.dg_map.at(dg);
    if (rebuild) {
        LumraPhysicalDrive& d = *service.pd_map.at(nqn);
        rebuild_from_start(d);
        ASSERT_EQ(d.state, uint32_t(kPdsRebuild));
    } else {
        group.flags |= luapi::DGF_INIT;
        group.sync_pos = 0;
    }
    service.kick_gpu_thread(false);
    ASSERT_EQ(group.state, uint32_t(rebuild ? luapi::DGS_RECOVERY : luapi::DGS_INIT));
}

// A base that goes before the HandlerHost: the host is then a machine of `Count` NVMe
// controllers alike, with namespaces of `Bytes` when that is not 0 (nvme_machine).
template <uint32_t Count, uint64_t Bytes = 0>
struct NvmeMachine {
    MachineChoice machine_choice{nvme_machine(Count, Bytes)};
};

// The same machine with volatile write caches on its controllers: what a cache holds unflushed
// is lost when the controller's power goes (NvmeController::power_loss).
template <uint32_t Count, uint64_t Bytes = 0>
struct VolatileCacheMachine {
    static nlohmann::json machine() {
        nlohmann::json m = nvme_machine(Count, Bytes);
        for (auto& c : m["nvme"]) c["cache_model"] = "volatile";
        return m;
    }
    MachineChoice machine_choice{machine()};
};

// The public and private routers of a service core on a free loopback port, with real stubs.
class LoopbackRouters {
  protected:
    void serve(const std::shared_ptr<LumraService>& core) {
        public_ = std::make_unique<LumraPublicService>(core);
        private_ = std::make_unique<LumraPrivateAPIService>(core);
        grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
        builder.RegisterService(public_.get());
        builder.RegisterService(private_.get());
        server_ = builder.BuildAndStart();
        ASSERT_NE(server_, nullptr);
        auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                           grpc::InsecureChannelCredentials());
        pub_ = luapi::LumraAPIPublic::NewStub(channel);
        priv_ = luapi::LumraAPIPrivate::NewStub(channel);
    }
    // The server goes before the services it calls.
    void stop_serving() {
        if (server_) server_->Shutdown();
        server_.reset();
    }

    std::unique_ptr<LumraPublicService> public_;
    std::unique_ptr<LumraPrivateAPIService> private_;
    std::unique_ptr<grpc::Server> server_;
    int port_ = 0;
    std::unique_ptr<luapi::LumraAPIPublic::Stub> pub_;
    std::unique_ptr<luapi::LumraAPIPrivate::Stub> priv_;
};

class HandlerHost : public ::testing::Test, protected LoopbackRouters {
  protected:
    using Stub = luapi::LumraAPIPublic::Stub;

    // What a fixture changes on the simulated host before the service starts.
    virtual void prepare_host() {}

    void SetUp() override {
        set_process_cleaner(&process_cleaner_);
        set_singleton_lock(&singleton_lock_);
        prepare_host();
        sim::cuda::reset_for_tests();
        kernel_ = lumra_os_open_kernel_handle();
        ASSERT_TRUE(kernel_) << log_.text();
        start_service();
    }
    void TearDown() override {
        stop_service();
        kernel_.reset();
        process_cleaner_.run();
        set_process_cleaner(nullptr);
        set_singleton_lock(nullptr);
        sim::faults::clear();
        sim::cuda::reset_for_tests();
    }

    LumraService& s() { return *service_; }

    // A clean stop and a new start from the saved files, as when the service is restarted:
    // the process-wide store, database and notifier go with the stopped service. The drives'
    // media and the rules of the fault engine stay; `while_stopped` runs between the stop and
    // the start. The new service is served on a new port.
    void restart_service(const std::function<void()>& while_stopped = nullptr) {
        stop_service();
        process_cleaner_.run();
        if (while_stopped) while_stopped();
        start_service();
    }

    // One public call.
    template <class Request, class Reply>
    grpc::Status call(grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Reply*),
                      const Request& request, Reply* reply) {
        grpc::ClientContext context;
        return (pub_.get()->*method)(&context, request, reply);
    }

    // A drive joins the service, restricted to that many sectors when the number is not 0; its
    // number.
    int32_t add_drive(const std::string& guid, luapi::PhysicalDriveType type, uint32_t flags = 0,
                      uint64_t restricted_nr_sects = 0) {
        std::lock_guard<std::mutex> lock(s().service_mutex);
        const int32_t pd_id =
            s().config_store->add_pd_config(guid, type, flags, -1, 20000, restricted_nr_sects, 0);
        EXPECT_GE(pd_id, 0);
        auto drive =
            LumraPhysicalDrive::create(s().kernel_handle, s().dma_space, s().gpu_device, nullptr,
                                       s().ipc, s().config_store->message().pd_map_v3().at(pd_id));
        EXPECT_TRUE(drive && drive->instance >= 0) << log_.text();
        s().pd_map[guid] = drive;
        return pd_id;
    }
    int32_t add_nvme(int n, uint64_t restricted_nr_sects = 0) {
        return add_drive(sim_nvme_nqn(n), luapi::PDT_NVME_PCI, 0, restricted_nr_sects);
    }
    // The drives of the controllers numbered `ns` join the service through its call, each as
    // a free drive.
    void create_drives(const std::vector<int>& ns) {
        luapi::PhysicalDriveCreateRequest request;
        for (int n : ns) request.add_nvme_devs(sim_nvme_nqn(n));
        luapi::PhysicalDriveCreateReply reply;
        const grpc::Status st = call(&Stub::PhysicalDriveCreate, request, &reply);
        ASSERT_TRUE(st.ok()) << st.error_message();
        for (const auto& r : reply.pds()) ASSERT_EQ(r.code(), 0) << r.error_message();
    }

    luapi::DriveGroupCreateReply create(luapi::DriveGroupMode mode, std::vector<int32_t> pd_ids,
                                        grpc::Status* status = nullptr,
                                        luapi::DriveGroupInitType init = luapi::DGIT_DEFAULT) {
        luapi::DriveGroupCreateRequest request;
        request.set_mode(mode);
        request.set_init_type(init);
        for (int32_t id : pd_ids) request.add_pd_ids(static_cast<uint32_t>(id));
        luapi::DriveGroupCreateReply reply;
        grpc::Status st = call(&Stub::DriveGroupCreate, request, &reply);
        if (status)
            *status = st;
        else
            EXPECT_TRUE(st.ok()) << st.error_message() << "\n" << log_.text();
        return reply;
    }
    luapi::DriveGroupInfo describe(int32_t dg_id) {
        luapi::DriveGroupDescribeRequest request;
        request.set_dg_id(dg_id);
        luapi::DriveGroupDescribeReply reply;
        grpc::Status st = call(&Stub::DriveGroupDescribe, request, &reply);
        EXPECT_TRUE(st.ok()) << st.error_message();
        return reply.drive_group();
    }
    luapi::VirtualDriveCreateReply create_vd(int32_t dg_id, uint64_t size,
                                             grpc::Status* status = nullptr) {
        luapi::VirtualDriveCreateRequest request;
        request.set_dg_id(dg_id);
        request.set_size(size);
        luapi::VirtualDriveCreateReply reply;
        grpc::Status st = call(&Stub::VirtualDriveCreate, request, &reply);
        if (status)
            *status = st;
        else
            EXPECT_TRUE(st.ok()) << st.error_message() << "\n" << log_.text();
        return reply;
    }
    grpc::Status edit(int32_t dg_id, const std::string& attr, const std::string& val) {
        luapi::DriveGroupEditRequest request;
        request.set_dg_id(dg_id);
        request.set_attr(attr);
        request.set_val(val);
        luapi::DriveGroupEditReply reply;
        return call(&Stub::DriveGroupEdit, request, &reply);
    }
    grpc::Status edit_pd(int32_t pd_id, const std::string& attr, const std::string& val) {
        luapi::PhysicalDriveEditRequest request;
        request.set_pd_id(pd_id);
        request.set_attr(attr);
        request.set_val(val);
        luapi::PhysicalDriveEditReply reply;
        return call(&Stub::PhysicalDriveEdit, request, &reply);
    }
    // The VDs of a group deleted; a call that fails is a test failure unless `status` takes it.
    luapi::VirtualDriveDeleteReply delete_vds(uint32_t dg_id, std::vector<uint32_t> ids,
                                              bool force = false, grpc::Status* status = nullptr) {
        luapi::VirtualDriveDeleteRequest request;
        request.set_dg_id(dg_id);
        for (uint32_t id : ids) request.add_vd_ids(id);
        request.set_force(force);
        luapi::VirtualDriveDeleteReply reply;
        const grpc::Status st = call(&Stub::VirtualDriveDelete, request, &reply);
        if (status)
            *status = st;
        else
            EXPECT_TRUE(st.ok()) << st.error_message();
        return reply;
    }
    luapi::DriveGroupDeleteReply delete_groups(std::vector<uint32_t> ids) {
        luapi::DriveGroupDeleteRequest request;
        for (uint32_t id : ids) request.add_dg_ids(id);
        luapi::DriveGroupDeleteReply reply;
        grpc::Status st = call(&Stub::DriveGroupDelete, request, &reply);
        EXPECT_TRUE(st.ok()) << st.error_message();
        return reply;
    }
    // Events of a code in the database.
    size_t events(uint64_t code) {
        std::lock_guard<std::mutex> lock(s().service_mutex);
        std::vector<EventRecord> all;
        EXPECT_EQ(s().event_db->list_events(0, ~uint64_t{0} >> 1, 0, all), 0);
        size_t n = 0;
        for (const auto& e : all) n += static_cast<uint64_t>(e.event_type) == code;
        return n;
    }
    // A copy of the configuration as the store holds it.
    luapi::LumraConfig saved() {
        std::lock_guard<std::mutex> lock(s().service_mutex);
        return s().config_store->message();
    }

    bool logged(const std::string& part) const {
        return log_.text().find(part) != std::string::npos;
    }

    // The configuration file cannot be replaced (its temporary stays), every try, until the
    // rule goes.
    static int refuse_file_replace(const nlohmann::json& action = {{"fail", 21}}, int count = 0) {
        return sim::faults::add({{"point", "win32.MoveFileExW"},
                                 {"match", {{"path", "*lumra.conf.tmp"}}},
                                 {"action", action},
                                 {"count", count}});
    }
    // The configuration file as a start would read it.
    luapi::LumraConfig file() {
        std::string bytes;
        luapi::LumraConfig config;
        EXPECT_EQ(lumra_os_read_file(get_conf_path(), bytes, false), 0);
        EXPECT_TRUE(config.ParseFromString(bytes));
        return config;
    }

  private:
    // A service over the process-wide store, started and served on the loopback routers.
    void start_service() {
        service_ = std::make_shared<LumraService>(kernel_, LumraConfig::instance(),
                                                  ResourceUpdateNotifier::instance(), 4);
        ASSERT_EQ(service_->Initialize(false), 0) << log_.text();
        serve(service_);
    }
    // The routers stop, then the service, and both go.
    void stop_service() {
        stop_serving();
        if (service_) service_->Shutdown();
        public_.reset();
        private_.reset();
        service_.reset();
    }

  protected:
    // Bytes of the n-th drive's media, without its cache.
    std::string media(int n, uint64_t offset, size_t length) {
        std::string bytes(length, '\0');
        const std::string path = host_.path("disks/nvme" + std::to_string(n) + "n1.img");
        const int fd = ::open(path.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0) << path;
        if (fd < 0) return bytes;
        EXPECT_EQ(::pread(fd, bytes.data(), length, off_t(offset)), ssize_t(length));
        ::close(fd);
        return bytes;
    }

    sim::TempHost host_;
    LogCapture log_;
    ShutdownCleaner process_cleaner_;
    std::recursive_mutex singleton_lock_;
    std::shared_ptr<LumraHandle> kernel_;
    std::shared_ptr<LumraService> service_;
};

}  // namespace lumra::test
