// The program entry of lumra_server, as a function the program's wmain calls.
#pragma once

#include "lumraserver/platform/win_api.h"

namespace lumra {

// Command words (any letter case): "install", "uninstall", "-v", "debug" (console mode),
// "-p <port>" (service dispatcher on another port); anything else runs the service dispatcher.
int lumra_server_entry(int argc, WCHAR** argv);

}  // namespace lumra
