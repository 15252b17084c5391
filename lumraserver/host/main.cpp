// lumra_server: the storage service program.
#include "lumraserver/host/entry.h"
#include "lumraserver/host/stdout_log.h"

namespace {
// Built during static initialisation, before wmain, and closed at exit.
lumra::StdoutLog g_stdout_log;
}  // namespace

int wmain(int argc, WCHAR** argv) { return lumra::lumra_server_entry(argc, argv); }
