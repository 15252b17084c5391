// Device-installation helpers shared by the driver switch, the PDO-name lookup and the PCI
// location queries: open the device behind an interface path, read a string property.
#pragma once

#include <cstddef>

#include "string_convert.h"
#include "win_api.h"

namespace lumra {

// An owned device information set.
class DevInfoSet {
public:
    DevInfoSet() = default;
    ~DevInfoSet() { reset(); }
    DevInfoSet(const DevInfoSet&) = delete;
    DevInfoSet& operator=(const DevInfoSet&) = delete;

    // Replaces the owned set by an empty one; false (logged at error) when that fails.
    bool create();
    void reset();
    HDEVINFO get() const { return set_; }

private:
    HDEVINFO set_ = INVALID_HANDLE_VALUE;
};

// Opens the device that exposes the interface path into a fresh set. Returns 0, -2 when the set
// or the interface cannot be opened, -22 when the device record cannot be obtained; each
// failure is logged at error with the system error code.
int open_interface_device(const WString& interface_path, DevInfoSet& set,
                          SP_DEVINFO_DATA& device);

// Reads a string property into a zeroed buffer of buffer_bytes bytes; false when it cannot be
// read or is not a string.
bool read_string_property(HDEVINFO set, SP_DEVINFO_DATA& device, const DEVPROPKEY& key,
                          size_t buffer_bytes, WString& out);

}  // namespace lumra
