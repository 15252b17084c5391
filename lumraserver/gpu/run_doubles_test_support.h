// What the run-loop test doubles saw (device variable run_doubles_seen).
#pragma once

#include <cstdint>

#include "lumraserver/gpu/device/gpu_queue.h"

struct RunDoublesSeen {
    int cpu_nr;
    int nrq;
    int primary_blocks;
    int prologues;
    int primary_block_starts;
    int primary_block_ends;
};

SIMT_DEVVAR_EXTERN(RunDoublesSeen, run_doubles_seen);
SIMT_DEVVAR_EXTERN(uint32_t, run_doubles_silent_warp);

// Makes the run launch the doubles instead of the engine's kernels (the persistent pair by
// the given names).
bool use_run_doubles(const char* primary = "double_primary",
                     const char* secondary = "double_secondary");
