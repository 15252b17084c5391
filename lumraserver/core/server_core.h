// The factory the lumra_server program registers with the server main.
#pragma once

#include <memory>

#include "lumraserver/host/server_core_join.h"

namespace lumra {

std::unique_ptr<ServerCore> make_server_core();

// Builds the core's objects that the program has before wmain (start_objects.h), in their
// order, for a static initialiser to call.
void build_core_start_objects();

}  // namespace lumra
