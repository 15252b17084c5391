// The storage service core as the server main starts and stops it. The core sits above the
// host in the build, so the program registers a factory for it; without one (host tests) the
// server runs the management API with no core behind it.
#pragma once

#include <cstdint>
#include <memory>

#include "lumraserver/platform/driver_handle.h"

namespace grpc {
class ServerBuilder;
}

namespace lumra {

class ServerCore {
  public:
    virtual ~ServerCore() = default;

    // Obtains the configuration store; false when there is none.
    virtual bool load_config() = 0;
    // The notifier, the service core (published as the service object), the three API service
    // objects, and the asynchronous service's thread.
    virtual void create(std::shared_ptr<LumraHandle> kernel, uint32_t workers) = 0;
    // Starts the core; its result is not acted on (the gated calls then report its state).
    virtual void initialize() = 0;
    // Every NVMe controller on the product's driver that no configured drive names goes back
    // to the system's NVMe driver.
    virtual void cleanup_nvme_bindings() = 0;
    virtual void register_services(grpc::ServerBuilder& builder) = 0;

    // Releases, in the order the server main's cleaner runs them.
    virtual void shutdown() = 0;    // the core stops; the run's reference goes
    virtual void stop_async() = 0;  // the asynchronous service stops and is deleted
    virtual void release() = 0;     // what is left of the core
};

using ServerCoreFactory = std::unique_ptr<ServerCore> (*)();
void set_server_core_factory(ServerCoreFactory factory);
ServerCoreFactory server_core_factory();

}  // namespace lumra
