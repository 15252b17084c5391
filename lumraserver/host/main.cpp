// lumra_server: the storage service program.
#include "lumraserver/core/server_core.h"
#include "lumraserver/host/entry.h"
#include "lumraserver/host/server_core_join.h"
#include "lumraserver/host/stdout_log.h"
#include "lumraserver/platform/boot_disk.h"

namespace {
// Objects of the program that exist before wmain, built in this order during static
// initialisation and released at exit in the reverse order (core/start_objects.h). The
// stand-in serves calls made from static initialisation, so both builds do the same.
const bool g_core_objects_built = (lumra::build_core_start_objects(), true);
lumra::StdoutLog g_stdout_log;
const bool g_boot_disk_cache_built = (lumra_os_build_boot_disk_cache(), true);
}  // namespace

int wmain(int argc, WCHAR** argv) {
    lumra::set_server_core_factory(&lumra::make_server_core);
    return lumra::lumra_server_entry(argc, argv);
}
