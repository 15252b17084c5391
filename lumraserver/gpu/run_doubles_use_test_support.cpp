/*
 * Swaps five kernels for their doubles by name; the chain stops at the first replacement that
 * fails, and the result is then false.
 */
#include <simt/control.h>

#include "lumraserver/gpu/run_doubles_test_support.h"

bool use_run_doubles(const char* primary, const char* secondary) {
    using lumra::sim::cuda::replace_kernel;
    return replace_kernel("prologue_ipc", "double_prologue_ipc") &&
           replace_kernel("prologue_grid", "double_prologue_grid") &&
           replace_kernel("prologue_common", "double_prologue_common") &&
           replace_kernel("gpu_nvme_main", primary) && replace_kernel("gpu_k2", secondary);
}
