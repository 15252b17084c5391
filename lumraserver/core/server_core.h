// The factory the lumra_server program registers with the server main.
#pragma once

#include <memory>

#include "lumraserver/host/server_core_join.h"

namespace lumra {

std::unique_ptr<ServerCore> make_server_core();

}  // namespace lumra
