// Device information sets (HDEVINFO) and their members.
#pragma once

#include <setupapi.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumrasim/devtree.h"

namespace lumra::sim {

// SP_DEVINFO_DATA.DevInst: one number per devnode for the life of the process.
DWORD devinst_of(const std::string& instance_id);

struct DevInfoSet {
    struct Device {
        Devnode node;  // as it was when it joined the set
        std::vector<DriverDesc> drivers;
        bool drivers_built = false;
        // The driver an SP_DRVINFO_DATA names: by its enumeration index, else by description.
        const DriverDesc* driver_of(const SP_DRVINFO_DATA_V2_W* d) const;
    };

    std::mutex mutex;
    std::vector<Device> devices;  // guarded by mutex
    // SP_DEVICE_INTERFACE_DATA.Reserved -> (device index, interface index); guarded by mutex.
    std::map<ULONG_PTR, std::pair<size_t, size_t>> tokens;
    ULONG_PTR next_token = 1;  // guarded by mutex

    void add_device(const Devnode& n);
    size_t add_device_locked(const Devnode& n);
    Device* device_of(DWORD devinst);
    ULONG_PTR interface_token(size_t device, size_t itf);
    std::optional<std::pair<size_t, size_t>> interface_of_token(ULONG_PTR token) const;
    void forget_token(ULONG_PTR token);
};

HDEVINFO insert_devinfo_set(std::shared_ptr<DevInfoSet> set);
std::shared_ptr<DevInfoSet> find_devinfo_set(HDEVINFO handle);
bool erase_devinfo_set(HDEVINFO handle);

}  // namespace lumra::sim
