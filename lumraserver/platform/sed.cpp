#include "sed.h"

#include <mutex>

#include "logger.h"
#include "lumra_errno.h"

namespace {

constexpr int kSedRetries = 10;

std::mutex factory_mutex;
SedDeviceFactory device_factory;  // guarded by factory_mutex

std::unique_ptr<SedDevice> make_device(const std::shared_ptr<LumraHandle>& kernel,
                                       uint32_t instance) {
    SedDeviceFactory factory;
    {
        std::lock_guard<std::mutex> lock(factory_mutex);
        factory = device_factory;
    }
    if (!factory) return nullptr;
    return factory(kernel, instance, kSedRetries);
}

// Builds the device and runs the discovery; null (logged) when either fails. no_device tells
// a build without an Opal device from a failed discovery.
std::unique_ptr<SedDevice> discovered_device(const std::shared_ptr<LumraHandle>& kernel,
                                             uint32_t instance, bool& no_device) {
    no_device = false;
    std::unique_ptr<SedDevice> device = make_device(kernel, instance);
    if (!device) {
        no_device = true;
        lumra::log()->debug("No SED support for instance {}", instance);
        return nullptr;
    }
    if (int rc = device->Discovery0(); rc != 0) {
        lumra::log()->error("Try SED Discovery0 failed({})", rc);
        return nullptr;
    }
    return device;
}

}  // namespace

void lumra_os_set_sed_device_factory(SedDeviceFactory factory) {
    std::lock_guard<std::mutex> lock(factory_mutex);
    device_factory = std::move(factory);
}

int lumra_os_sed_query(const std::shared_ptr<LumraHandle>& kernel, uint32_t instance,
                       SedProbeResult& result) {
    bool no_device = false;
    std::unique_ptr<SedDevice> device = discovered_device(kernel, instance, no_device);
    if (!device) return no_device ? -lumra::kEOPNOTSUPP : -lumra::kEACCES;
    result.locked = device->IsLocked();
    return 0;
}

int lumra_os_sed_unlock(const std::shared_ptr<LumraHandle>& kernel, uint32_t instance,
                        const std::string& key) {
    bool no_device = false;
    std::unique_ptr<SedDevice> device = discovered_device(kernel, instance, no_device);
    if (!device) return no_device ? -lumra::kEOPNOTSUPP : -lumra::kEACCES;
    if (!device->IsLocked()) {
        // The caller found the drive locked. A discovery that now shows no locking at all
        // (an empty or garbled answer) says nothing of the media: the drive stays locked.
        if (device->LockingEnabled()) return 0;
        lumra::log()->error("SED discovery of instance {} shows no locking; unlock failed", instance);
        return -lumra::kEACCES;
    }
    const int rc = device->UnlockGlobalRange(key);
    const int status = device->last_method_status();
    if (rc != 0 || status != 0) {
        lumra::log()->error("UnlockGlobalRange failed({}) ({})", rc, status);
        return -lumra::kEACCES;
    }
    return 0;
}
