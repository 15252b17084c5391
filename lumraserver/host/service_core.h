// What the service host needs of the storage service core: whether it may stop now, and the
// hot-plug handlers that device events end in. LumraService implements it; the host reaches
// the one running instance through the service object pointer.
#pragma once

#include <cstdint>
#include <string>

namespace lumra {

class ServiceCore {
  public:
    virtual ~ServiceCore() = default;

    // False while the core must not stop (a virtual drive is busy, the GPU asserted); the
    // core logs why.
    virtual bool PrepareShutdown() = 0;
    // Called just before the management server shuts down: ends the calls that would
    // otherwise keep the shutdown waiting (open listener streams).
    virtual void before_server_shutdown() {}

    // Each handler takes the core's mutex itself.
    virtual void handle_driver_event(int32_t code, const std::string& text) = 0;
    virtual void handle_disk_removed(const std::string& path) = 0;
    virtual void handle_nvme_subsys_added(const std::string& id) = 0;
    virtual void handle_disk_added(const std::string& path) = 0;
};

// The running core, or null before it exists and after shutdown has released it. Set by the
// server main before device notifications are registered and cleared only after they are
// unregistered; read by the control handlers and the device-event dispatch.
ServiceCore* service_object();
void set_service_object(ServiceCore* core);

}  // namespace lumra
