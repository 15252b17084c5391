#include "lumraserver/host/service_core.h"

#include <atomic>

namespace lumra {

namespace {
std::atomic<ServiceCore*> g_service_object{nullptr};
}  // namespace

ServiceCore* service_object() { return g_service_object.load(); }

void set_service_object(ServiceCore* core) { g_service_object.store(core); }

}  // namespace lumra
