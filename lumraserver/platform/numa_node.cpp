// The NUMA node of the device behind a path.
#include "logger.h"
#include "open_path.h"
#include "raw_io.h"
#include "win_api.h"

int lumra_os_get_numa_node(const std::string& path, int32_t& node) {
    node = -1;
    lumra::OpenPath device(path);
    if (!device.ok()) return device.error_code();
    USHORT number = 0;
    if (!GetNumaNodeNumberFromHandle(device.get(), &number)) {
        return -static_cast<int>(GetLastError());
    }
    node = number;
    return 0;
}
