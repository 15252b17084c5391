// The physical-device-object name of a disk, which the miniport needs to attach a block device.
#include <cstring>

#include <algorithm>

#include "device_info.h"
#include "driver_ioctl.h"
#include "driver_commands.h"
#include "logger.h"
#include "lumra_errno.h"

int lumra_os_get_pdo_name(BlkCreateRequest& request) {
    // The path field may be filled without a terminator, so the length is bounded by the field
    // size.
    const size_t path_length = strnlen(request.path, sizeof request.path);
    const lumra::WString path = lumra::utf8_to_wide(std::string(request.path, path_length));

    // The device data refers to an element of this set, so the set has to stay open until the
    // property has been read.
    lumra::DevInfoSet set;
    SP_DEVINFO_DATA device{};
    if (int rc = lumra::open_interface_device(path, set, device); rc != 0) return rc;

    std::memset(request.pdo_name, 0, sizeof request.pdo_name);
    DEVPROPTYPE type = 0;
    // A successful call is not enough: a property of another type would leave bytes in the field
    // that are not a name.
    if (!SetupDiGetDevicePropertyW(set.get(), &device, &DEVPKEY_Device_PDOName, &type,
                                   reinterpret_cast<PBYTE>(request.pdo_name),
                                   sizeof request.pdo_name, nullptr, 0) ||
        type != DEVPROP_TYPE_STRING) {
        lumra::log()->error("SetupDiGetDeviceProperty failed: {}", GetLastError());
        return -lumra::kEINVAL;
    }
    // The driver reads a terminated text even when the property filled the whole field.
    request.pdo_name[std::size(request.pdo_name) - 1] = 0;
    return 0;
}

// Fills in the PDO name first, since that step needs the path, and only then sends the request. A
// lookup failure returns its own code; a missing kernel handle or a failed control call returns
// -kEIO.
int lumra_os_blk_create(const LumraHandlePtr& kernel, BlkCreateRequest& request) {
    if (int rc = lumra_os_get_pdo_name(request); rc != 0) {
        lumra::log()->error("Failed to get PDO name of {}",
                            std::string(request.path, strnlen(request.path, sizeof request.path)));
        return rc;
    }
    // The driver gets an empty path and finds the disk by its PDO name; the path must not be
    // cleared before the lookup and its error message have used it.
    request.path[0] = '\0';
    int32_t err = 0;
    if (!kernel || !lumra_os_ioctl(kernel->get(), IOCTL_BLK_CREATE, &request, sizeof request,
                                   &request, sizeof request, &err)) {
        lumra::log()->error("IOCTL_BLK_CREATE with error {}", kernel ? err : ERROR_INVALID_HANDLE);
        return -lumra::kEIO;
    }
    return 0;
}

