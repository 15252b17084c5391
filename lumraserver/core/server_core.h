// The factory the lumra_server program registers with the server main.
#pragma once

#include <memory>

#include "lumraserver/host/server_core_join.h"

namespace lumra {

std::unique_ptr<ServerCore> make_server_core();

// Builds the core's objects that the program has before wmain (the list of drive groups whose
// destruction in the driver waits for the GPU thread), for a static initialiser to call.
void build_core_start_objects();

}  // namespace lumra
