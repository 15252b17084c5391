// The one way the host launches GPU kernels: through cudaLaunchKernel with typed arguments,
// so that the same host source builds with nvcc and against the stand-in.
#pragma once

#include <type_traits>

#include <cuda_runtime_api.h>

template <class... Params>
cudaError_t lumra_launch(void (*kernel)(Params...), dim3 grid, dim3 block, size_t shared_bytes,
                         cudaStream_t stream, std::type_identity_t<Params>... args) {
    void* argv[sizeof...(Params) + 1] = {static_cast<void*>(&args)..., nullptr};
    return cudaLaunchKernel(reinterpret_cast<const void*>(kernel), grid, block, argv, shared_bytes,
                            stream);
}
