/*
 * Holds two process-wide atomic pointers, so one thread can publish the core or its factory while
 * others load it without a lock; storing one neither takes ownership nor deletes the previous
 * value.
 */
#include "lumraserver/host/service_core.h"

#include <atomic>

#include "lumraserver/host/server_core_join.h"

namespace lumra {

namespace {
std::atomic<ServiceCore*> g_service_object{nullptr};
std::atomic<ServerCoreFactory> g_server_core_factory{nullptr};
}  // namespace

ServiceCore* service_object() { return g_service_object.load(); }

void set_service_object(ServiceCore* core) { g_service_object.store(core); }

void set_server_core_factory(ServerCoreFactory factory) { g_server_core_factory.store(factory); }

ServerCoreFactory server_core_factory() { return g_server_core_factory.load(); }

}  // namespace lumra
