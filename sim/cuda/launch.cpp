// Function attributes and kernel launches.
#include <cstring>
#include <memory>

#include "state.h"

using namespace lumra::sim::cuda;

namespace {

// The axis limits come first and bound the product at 1024 * 1024 * 64 = 2^26. A 32x32x1 block
// gives 1024 threads and passes; 32x32x2 gives 2048 and fails although each axis is in range.
bool geometry_ok(dim3 grid, dim3 block) {
    if (grid.x == 0 || grid.y == 0 || grid.z == 0) return false;
    if (grid.x > 2147483647u || grid.y > 65535 || grid.z > 65535) return false;
    if (block.x == 0 || block.y == 0 || block.z == 0) return false;
    if (block.x > 1024 || block.y > 1024 || block.z > 64) return false;
    return static_cast<unsigned long long>(block.x) * block.y * block.z <= 1024;
}

}  // namespace

extern "C" {

cudaError_t cudaFuncSetAttribute(const void* func, cudaFuncAttribute attr, int value) {
    if (cudaError_t e = enter("cudaFuncSetAttribute")) return e;
    // Held from the lookup to the write, so that a launch, which reads the same fields under this
    // lock, sees a whole change or none.
    std::lock_guard lock(registry_mutex());
    KernelInfo* k = find_kernel(func);
    if (k == nullptr) return fail(cudaErrorInvalidDeviceFunction);
    switch (attr) {
        // The sign is tested before the cast: with 16 static bytes, a value of -1 would wrap round
        // to 15 and pass the limit.
        case cudaFuncAttributeMaxDynamicSharedMemorySize:
            // The dynamic size plus the kernel's static shared memory must fit the opt-in
            // limit per block.
            if (value < 0 || static_cast<std::size_t>(value) + k->static_shared_seen >
                                 gpu().shared_per_block_optin)
                return fail(cudaErrorInvalidValue);
            k->max_dynamic_shared = value;
            return ok();
        case cudaFuncAttributePreferredSharedMemoryCarveout:
            // Stored for cudaFuncGetAttributes to report; cudaLaunchKernel does not consult it.
            if (value < -1 || value > 100) return fail(cudaErrorInvalidValue);
            k->carveout = value;
            return ok();
    }
    return fail(cudaErrorInvalidValue);
}

cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, const void* func) {
    if (cudaError_t e = enter("cudaFuncGetAttributes")) return e;
    if (attr == nullptr) return fail(cudaErrorInvalidValue);
    std::lock_guard lock(registry_mutex());
    KernelInfo* k = find_kernel(func);
    if (k == nullptr) return fail(cudaErrorInvalidDeviceFunction);
    // Fields not assigned below read as zero.
    std::memset(attr, 0, sizeof(*attr));
    attr->sharedSizeBytes = k->static_shared_seen;
    attr->constSizeBytes = 0;
    attr->localSizeBytes = 0;
    attr->maxThreadsPerBlock = static_cast<int>(k->max_threads);
    attr->numRegs = 64;
    // A gpu() version of 8.6 is reported as 86.
    attr->ptxVersion = gpu().major * 10 + gpu().minor;
    attr->binaryVersion = gpu().major * 10 + gpu().minor;
    attr->maxDynamicSharedSizeBytes = k->max_dynamic_shared;
    attr->preferredShmemCarveout = k->carveout;
    return ok();
}

cudaError_t cudaLaunchKernel(const void* func, dim3 gridDim, dim3 blockDim, void** args,
                             size_t sharedMem, cudaStream_t stream) {
    // All checks run on the calling thread; the queued work gets a request of its own and needs
    // nothing of the caller's.
    if (cudaError_t e = enter("cudaLaunchKernel")) return e;
    auto request = std::make_shared<LaunchRequest>();
    {
        std::lock_guard lock(registry_mutex());
        KernelInfo* k = find_kernel(func);
        if (k == nullptr) return fail(cudaErrorInvalidDeviceFunction);
        if (!geometry_ok(gridDim, blockDim)) return fail(cudaErrorInvalidConfiguration);
        // This 32-bit product cannot wrap because geometry_ok has already bounded it, so the two
        // checks must keep their order.
        if (blockDim.x * blockDim.y * blockDim.z > k->max_threads)
            return fail(cudaErrorLaunchOutOfResources);
        if (sharedMem > static_cast<std::size_t>(k->max_dynamic_shared) ||
            sharedMem + k->static_shared_seen > gpu().shared_per_block_optin)
            return fail(cudaErrorInvalidValue);
        if (!k->param_sizes.empty() && args == nullptr) return fail(cudaErrorInvalidValue);
        // A replacement only takes over the execution: the name, the limits and the parameter
        // sizes stay those of the kernel that was looked up.
        request->kernel = k->replacement != nullptr ? k->replacement : k;
        request->name = k->name;
        // The arguments are copied now: the caller's storage may be gone when the
        // launch runs.
        for (std::size_t i = 0; i < k->param_sizes.size(); ++i) {
            // args[i] points at the value of argument i, so sizes of {8, 4} copy eight bytes from
            // args[0] and four from args[1].
            const unsigned char* p = static_cast<const unsigned char*>(args[i]);
            request->arguments.emplace_back(p, p + k->param_sizes[i]);
        }
    }
    request->grid = gridDim;
    request->block = blockDim;
    request->dynamic_shared = sharedMem;
    // Submitted after the registry lock is released. The closure shares ownership of the request,
    // which keeps it alive until run_grid is done with it.
    cudaError_t e = submit(
        stream, request->name.c_str(), true, [request] { return run_grid(*request); }, false);
    return e == cudaSuccess ? ok() : fail(e);
}

}  // extern "C"
