// NVIDIA's names and short descriptions of the runtime and driver error codes.
#include <cuda.h>
#include <cuda_runtime_api.h>

namespace {

// Turns CUDA error codes into fixed strings for both the runtime and the driver API. Two constant
// tables, one per API, hold a row for each known code, and a shared linear search finds the row
// that the four exported functions read. The runtime pair returns its string directly and falls
// back to a fixed one for an unlisted code, while the driver pair writes through an output pointer
// and reports an unlisted code in its status. Nothing here is written after compile time, so calls
// need no lock, no set-up and no order.
struct ErrorText {
    // Plain int, so that values of both cudaError_t and CUresult fit and one row type serves both
    // tables.
    int code;
    const char* name;
    // Not unique: cudaErrorInitializationError and cudaErrorStartupFailure both read
    // "initialization error", so only the name tells such codes apart.
    const char* text;
};

// Row order carries no meaning for the search, but a code entered twice would be answered by its
// first row. Supporting another runtime code takes one new row and no other change.
constexpr ErrorText kRuntimeErrors[] = {
    {cudaSuccess, "cudaSuccess", "no error"},
    {cudaErrorInvalidValue, "cudaErrorInvalidValue", "invalid argument"},
    {cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation", "out of memory"},
    {cudaErrorInitializationError, "cudaErrorInitializationError", "initialization error"},
    {cudaErrorCudartUnloading, "cudaErrorCudartUnloading", "driver shutting down"},
    {cudaErrorInvalidConfiguration, "cudaErrorInvalidConfiguration",
     "invalid configuration argument"},
    {cudaErrorInvalidPitchValue, "cudaErrorInvalidPitchValue", "invalid pitch argument"},
    {cudaErrorInvalidSymbol, "cudaErrorInvalidSymbol", "invalid device symbol"},
    {cudaErrorInvalidHostPointer, "cudaErrorInvalidHostPointer", "invalid host pointer"},
    {cudaErrorInvalidDevicePointer, "cudaErrorInvalidDevicePointer", "invalid device pointer"},
    {cudaErrorInvalidMemcpyDirection, "cudaErrorInvalidMemcpyDirection",
     "invalid copy direction for memcpy"},
    {cudaErrorInsufficientDriver, "cudaErrorInsufficientDriver",
     "CUDA driver version is insufficient for CUDA runtime version"},
    {cudaErrorMissingConfiguration, "cudaErrorMissingConfiguration",
     "__global__ function call is not configured"},
    {cudaErrorInvalidDeviceFunction, "cudaErrorInvalidDeviceFunction", "invalid device function"},
    {cudaErrorNoDevice, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
    {cudaErrorInvalidDevice, "cudaErrorInvalidDevice", "invalid device ordinal"},
    {cudaErrorStartupFailure, "cudaErrorStartupFailure", "initialization error"},
    {cudaErrorInvalidKernelImage, "cudaErrorInvalidKernelImage", "device kernel image is invalid"},
    {cudaErrorDeviceUninitialized, "cudaErrorDeviceUninitialized", "invalid device context"},
    {cudaErrorNoKernelImageForDevice, "cudaErrorNoKernelImageForDevice",
     "no kernel image is available for execution on the device"},
    {cudaErrorUnsupportedLimit, "cudaErrorUnsupportedLimit",
     "limit is not supported on this architecture"},
    {cudaErrorInvalidResourceHandle, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
    {cudaErrorIllegalState, "cudaErrorIllegalState",
     "the operation cannot be performed in the present state"},
    {cudaErrorSymbolNotFound, "cudaErrorSymbolNotFound", "named symbol not found"},
    {cudaErrorNotReady, "cudaErrorNotReady", "device not ready"},
    {cudaErrorIllegalAddress, "cudaErrorIllegalAddress",
     "an illegal memory access was encountered"},
    {cudaErrorLaunchOutOfResources, "cudaErrorLaunchOutOfResources",
     "too many resources requested for launch"},
    {cudaErrorLaunchTimeout, "cudaErrorLaunchTimeout", "the launch timed out and was terminated"},
    {cudaErrorSetOnActiveProcess, "cudaErrorSetOnActiveProcess",
     "cannot set while device is active in this process"},
    {cudaErrorAssert, "cudaErrorAssert", "device-side assert triggered"},
    {cudaErrorHostMemoryAlreadyRegistered, "cudaErrorHostMemoryAlreadyRegistered",
     "part or all of the requested memory range is already mapped"},
    {cudaErrorHostMemoryNotRegistered, "cudaErrorHostMemoryNotRegistered",
     "pointer does not correspond to a registered memory region"},
    {cudaErrorHardwareStackError, "cudaErrorHardwareStackError",
     "hardware stack error"},
    {cudaErrorIllegalInstruction, "cudaErrorIllegalInstruction",
     "an illegal instruction was encountered"},
    {cudaErrorMisalignedAddress, "cudaErrorMisalignedAddress", "misaligned address"},
    {cudaErrorLaunchFailure, "cudaErrorLaunchFailure", "unspecified launch failure"},
    {cudaErrorNotPermitted, "cudaErrorNotPermitted", "operation not permitted"},
    {cudaErrorNotSupported, "cudaErrorNotSupported", "operation not supported"},
    {cudaErrorUnknown, "cudaErrorUnknown", "unknown error"},
};

// Kept apart from the runtime table because the names differ even where the text agrees: "invalid
// argument" belongs to cudaErrorInvalidValue there and to CUDA_ERROR_INVALID_VALUE here. The two
// need not match row for row.
constexpr ErrorText kDriverErrors[] = {
    {CUDA_SUCCESS, "CUDA_SUCCESS", "no error"},
    {CUDA_ERROR_INVALID_VALUE, "CUDA_ERROR_INVALID_VALUE", "invalid argument"},
    {CUDA_ERROR_OUT_OF_MEMORY, "CUDA_ERROR_OUT_OF_MEMORY", "out of memory"},
    {CUDA_ERROR_NOT_INITIALIZED, "CUDA_ERROR_NOT_INITIALIZED", "initialization error"},
    {CUDA_ERROR_DEINITIALIZED, "CUDA_ERROR_DEINITIALIZED", "driver shutting down"},
    {CUDA_ERROR_NO_DEVICE, "CUDA_ERROR_NO_DEVICE", "no CUDA-capable device is detected"},
    {CUDA_ERROR_INVALID_DEVICE, "CUDA_ERROR_INVALID_DEVICE", "invalid device ordinal"},
    {CUDA_ERROR_INVALID_CONTEXT, "CUDA_ERROR_INVALID_CONTEXT", "invalid device context"},
    {CUDA_ERROR_INVALID_HANDLE, "CUDA_ERROR_INVALID_HANDLE", "invalid resource handle"},
    {CUDA_ERROR_NOT_FOUND, "CUDA_ERROR_NOT_FOUND", "named symbol not found"},
    {CUDA_ERROR_NOT_READY, "CUDA_ERROR_NOT_READY", "device not ready"},
    {CUDA_ERROR_ILLEGAL_ADDRESS, "CUDA_ERROR_ILLEGAL_ADDRESS",
     "an illegal memory access was encountered"},
    {CUDA_ERROR_LAUNCH_FAILED, "CUDA_ERROR_LAUNCH_FAILED", "unspecified launch failure"},
    {CUDA_ERROR_NOT_PERMITTED, "CUDA_ERROR_NOT_PERMITTED", "operation not permitted"},
    {CUDA_ERROR_NOT_SUPPORTED, "CUDA_ERROR_NOT_SUPPORTED", "operation not supported"},
    {CUDA_ERROR_UNKNOWN, "CUDA_ERROR_UNKNOWN", "unknown error"},
};

// Taking the array by reference keeps its length N in the type, so the range-for works on either
// table whatever its size; a plain pointer parameter would lose it.
template <std::size_t N>
const ErrorText* lookup(const ErrorText (&table)[N], int code) {
    // The loop variable must stay a reference: the address returned below then points into the
    // static table, where that of a copy would dangle.
    for (const ErrorText& e : table)
        if (e.code == code) return &e;
    return nullptr;
}

}  // namespace

extern "C" {

// Callers must not free or change the result, which is a string literal that lives as long as the
// program.
const char* cudaGetErrorString(cudaError_t error) {
    const ErrorText* e = lookup(kRuntimeErrors, error);
    return e != nullptr ? e->text : "unrecognized error code";
}

const char* cudaGetErrorName(cudaError_t error) {
    const ErrorText* e = lookup(kRuntimeErrors, error);
    // Never null, which Grid::fail relies on when it appends the name to a std::string for its
    // trace line.
    return e != nullptr ? e->name : "cudaErrorUnknown";
}

CUresult cuGetErrorString(CUresult error, const char** pStr) {
    const ErrorText* e = lookup(kDriverErrors, error);
    // Tested before the write below; the lookup above it touches only the table, so a null pStr
    // does no harm there.
    if (pStr == nullptr) return CUDA_ERROR_INVALID_VALUE;
    *pStr = e != nullptr ? e->text : nullptr;
    // For CUDA_ERROR_NOT_READY the caller gets CUDA_SUCCESS and "device not ready"; for an
    // unlisted code it gets CUDA_ERROR_INVALID_VALUE and *pStr set to null, so no earlier string
    // is left behind.
    return e != nullptr ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

CUresult cuGetErrorName(CUresult error, const char** pStr) {
    const ErrorText* e = lookup(kDriverErrors, error);
    if (pStr == nullptr) return CUDA_ERROR_INVALID_VALUE;
    *pStr = e != nullptr ? e->name : nullptr;
    // CUDA_ERROR_INVALID_VALUE has two causes here, a null pStr or an unlisted code; only in the
    // second has *pStr been written.
    return e != nullptr ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

}  // extern "C"
