// lumra_server: the storage service program.
#include "lumraserver/core/server_core.h"
#include "lumraserver/host/entry.h"
#include "lumraserver/host/server_core_join.h"
#include "lumraserver/host/stdout_log.h"

#ifdef _WIN32
namespace {
// Built during static initialisation, before wmain, and closed at exit.
lumra::StdoutLog g_stdout_log;
}  // namespace

int wmain(int argc, WCHAR** argv) {
    lumra::set_server_core_factory(&lumra::make_server_core);
    return lumra::lumra_server_entry(argc, argv);
}
#else
// On the simulated host the stand-in's own state is built by static initialisers whose order
// relative to this file's is not fixed, so the redirect is made first thing in wmain, before
// anything else of the program runs; it is still closed at exit.
int wmain(int argc, WCHAR** argv) {
    static lumra::StdoutLog stdout_log;
    lumra::set_server_core_factory(&lumra::make_server_core);
    return lumra::lumra_server_entry(argc, argv);
}
#endif
