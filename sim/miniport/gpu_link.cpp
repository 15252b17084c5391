#include "gpu_link.h"

#include <mutex>

#include <simt/control.h>

#include "lumrasim/sim_phys.h"

namespace lumra::sim {
namespace {

std::mutex g_mutex;
int g_runtimes = 0;  // guarded by g_mutex

cuda::HostRange resolve(const void* host, std::size_t bytes) {
    SimPhys::Alias a;
    if (!SimPhys::find_alias(host, bytes, &a)) return {};
    cuda::HostRange r;
    r.owned = true;
    r.fd = a.fd;
    r.fd_offset = a.fd_offset;
    r.io_memory = a.kind == SimPhys::Kind::kIo;
    r.model_view = a.owner->host(a.phys);
    // By physical address, not by SimPhys pointer: a registration may outlive the run-time,
    // and its stores then wake nobody.
    const uint64_t phys = a.phys;
    r.on_device_store = [phys](std::size_t offset) { phys::notify(phys + offset); };
    return r;
}

}  // namespace

void gpu_link_attach() {
    std::lock_guard lock(g_mutex);
    if (g_runtimes++ == 0) cuda::set_host_range_resolver(&resolve);
}

void gpu_link_detach() {
    std::lock_guard lock(g_mutex);
    if (g_runtimes > 0 && --g_runtimes == 0) cuda::set_host_range_resolver(nullptr);
}

}  // namespace lumra::sim
