// The core as the server main starts and stops it: the configuration store, the notifier,
// LumraService, the public, private and asynchronous API services, and the release of each in
// the server main's order.
#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>
#include <vector>

#include "api_services.h"
#include "async_api_service.h"
#include "config_store.h"
#include "resource_update_notifier.h"
#include "server_core.h"
#include "service.h"
#include "lumraserver/core/start_objects.h"
#include "lumraserver/gpu/nvme_qp_table.h"
#include "lumraserver/host/reference_time.h"
#include "lumraserver/host/server_core_join.h"
#include "lumraserver/host/service_core.h"
#include "lumraserver/platform/driver_switch.h"
#include "lumraserver/platform/logger.h"

namespace lumra {

namespace {

class LumraServerCore : public ServerCore {
  public:
    bool load_config() override {
        config_ = LumraConfig::instance();
        return config_ != nullptr;
    }

    void create(std::shared_ptr<LumraHandle> kernel, uint32_t workers) override {
        // Every entry of the host's queue-pair table reads "never set up".
        nvme_qp_table_reset();
        notifier_ = ResourceUpdateNotifier::instance();
        service_ = std::make_shared<LumraService>(std::move(kernel), config_, notifier_,
                                                  static_cast<int32_t>(workers));
        set_service_object(service_.get());
        public_ = std::make_unique<LumraPublicService>(service_);
        private_ = std::make_unique<LumraPrivateAPIService>(service_);
        async_ = std::make_unique<LumraAsyncAPIService>(notifier_, service_);
        async_->Initialize();
    }

    void initialize() override {
        if (service_) service_->Initialize(false);
    }

    void cleanup_nvme_bindings() override {
        std::vector<std::string> guids;
        if (config_) {
            for (const auto& [pd_id, record] : config_->message().pd_map_v3()) {
                (void)pd_id;
                guids.push_back(record.guid());
            }
        }
        lumra_os_nvme_unbind_unused(guids);
    }

    void register_services(grpc::ServerBuilder& builder) override {
        builder.RegisterService(public_.get());
        builder.RegisterService(private_.get());
        builder.RegisterService(async_.get());
    }

    void shutdown() override {
        if (!service_) return;
        service_->Shutdown();
        if (service_->threads_alive()) {
            // A GPU assertion: the kernels and the GPU thread are kept for the report and the
            // core cannot stop. It is never destroyed under its threads; the process has to be
            // ended by force.
            log()->warn("The service core stays up after a GPU assertion");
            kept_after_assertion() = service_;
        }
        service_.reset();
    }

    void stop_async() override {
        if (!async_) return;
        async_->Stop();
        // The core goes with the asynchronous service's hold on it: nobody may reach it after.
        set_service_object(nullptr);
        async_.reset();
    }

    void release() override {
        service_.reset();
        private_.reset();
        public_.reset();
    }

  private:
    static std::shared_ptr<LumraService>& kept_after_assertion() {
        static auto* kept = new std::shared_ptr<LumraService>();  // never released
        return *kept;
    }

    std::shared_ptr<LumraConfig> config_;
    std::shared_ptr<ResourceUpdateNotifier> notifier_;
    std::shared_ptr<LumraService> service_;
    std::unique_ptr<LumraPublicService> public_;
    std::unique_ptr<LumraPrivateAPIService> private_;
    std::unique_ptr<LumraAsyncAPIService> async_;
};

}  // namespace

std::unique_ptr<ServerCore> make_server_core() { return std::make_unique<LumraServerCore>(); }

void build_core_start_objects() {
    pending_dg_destroys();
    build_notifier_pointer();
    build_config_store_pointer();
    reference_time();
    build_led_manager_pointer();
    build_event_db_pointer();
    build_cc_manager_pointer();
    lumra_os_build_switch_lock();
}

}  // namespace lumra
