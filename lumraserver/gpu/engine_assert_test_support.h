// A kernel that raises the engine's internal assertion while its grids run, as a failed check
// of theirs would (a record in the print ring, the device's flag and the IPC page's): tests of
// what an assertion leaves for the diagnostic report launch it on a stream of their own.
#pragma once

#include "lumraserver/gpu/device/simt.h"

SIMT_KERNEL_DECL(raise_engine_assertion);
