// The physical-device-object name of a disk, which the miniport needs to attach a block device.
#include <cstring>

#include "device_info.h"
#include "driver_commands.h"
#include "logger.h"
#include "lumra_errno.h"

int lumra_os_get_pdo_name(BlkCreateRequest& request) {
    const size_t path_length = strnlen(request.path, sizeof request.path);
    const lumra::WString path = lumra::utf8_to_wide(std::string(request.path, path_length));

    lumra::DevInfoSet set;
    SP_DEVINFO_DATA device{};
    if (int rc = lumra::open_interface_device(path, set, device); rc != 0) return rc;

    std::memset(request.pdo_name, 0, sizeof request.pdo_name);
    DEVPROPTYPE type = 0;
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
