// The stand-in's process start-up, run lazily at the first call of any API: resolves the state
// directory, starts the control socket, loads the fault rules of LUMRA_SIM_FAULTS and of the
// description. Safe during static initialisation and from any thread.
#pragma once

namespace lumra::sim {

void ensure_runtime();

// The environment variables every Windows process finds set (ProgramFiles, SystemRoot ...),
// where the host gives none. Done when the program is loaded; every reader of the
// environment calls it too.
void ensure_default_environment();

}  // namespace lumra::sim
