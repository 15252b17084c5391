// CUDA runtime types and constants with NVIDIA's names and numeric values: the subset the
// storage service and its GPU code use.
#pragma once

#include <cstddef>

#include "vector_types.h"

// The values are part of the binary interface, so the gaps are deliberate and a new entry must
// take its published number, not the next free one.
enum cudaError {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInitializationError = 3,
    cudaErrorCudartUnloading = 4,
    cudaErrorInvalidConfiguration = 9,
    cudaErrorInvalidPitchValue = 12,
    cudaErrorInvalidSymbol = 13,
    cudaErrorInvalidHostPointer = 16,
    cudaErrorInvalidDevicePointer = 17,
    cudaErrorInvalidMemcpyDirection = 21,
    cudaErrorInsufficientDriver = 35,
    cudaErrorMissingConfiguration = 52,
    cudaErrorInvalidDeviceFunction = 98,
    cudaErrorNoDevice = 100,
    cudaErrorInvalidDevice = 101,
    cudaErrorStartupFailure = 127,
    cudaErrorInvalidKernelImage = 200,
    cudaErrorDeviceUninitialized = 201,
    cudaErrorNoKernelImageForDevice = 209,
    cudaErrorUnsupportedLimit = 215,
    cudaErrorInvalidResourceHandle = 400,
    cudaErrorIllegalState = 401,
    cudaErrorSymbolNotFound = 500,
    // A status rather than a fault: cudaStreamQuery returns it while work is outstanding.
    cudaErrorNotReady = 600,
    cudaErrorIllegalAddress = 700,
    cudaErrorLaunchOutOfResources = 701,
    cudaErrorLaunchTimeout = 702,
    cudaErrorSetOnActiveProcess = 708,
    cudaErrorAssert = 710,
    cudaErrorHostMemoryAlreadyRegistered = 712,
    cudaErrorHostMemoryNotRegistered = 713,
    cudaErrorHardwareStackError = 714,
    cudaErrorIllegalInstruction = 715,
    cudaErrorMisalignedAddress = 716,
    cudaErrorLaunchFailure = 719,
    cudaErrorNotPermitted = 800,
    cudaErrorNotSupported = 801,
    cudaErrorUnknown = 999,
};
typedef enum cudaError cudaError_t;

// Names source and destination in that order, matching the reverse of the (dst, src) argument
// order of cudaMemcpy.
enum cudaMemcpyKind {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
    // Leaves the direction to be inferred from the two pointers, which relies on unified
    // addressing.
    cudaMemcpyDefault = 4,
};

// The `type` of cudaPointerAttributes. Ordinary host memory unknown to the runtime is reported as
// unregistered, not as host.
enum cudaMemoryType {
    cudaMemoryTypeUnregistered = 0,
    cudaMemoryTypeHost = 1,
    cudaMemoryTypeDevice = 2,
    cudaMemoryTypeManaged = 3,
};

// Selectors for cudaDeviceGetLimit and cudaDeviceSetLimit; the limits are in bytes, the stack size
// per thread.
enum cudaLimit {
    cudaLimitStackSize = 0x00,
    cudaLimitPrintfFifoSize = 0x01,
    cudaLimitMallocHeapSize = 0x02,
};

// Selectors for cudaDeviceGetAttribute, which returns one int at a time and so avoids filling a
// whole cudaDeviceProp.
enum cudaDeviceAttr {
    cudaDevAttrMaxThreadsPerBlock = 1,
    cudaDevAttrMaxBlockDimX = 2,
    cudaDevAttrMaxBlockDimY = 3,
    cudaDevAttrMaxBlockDimZ = 4,
    cudaDevAttrMaxGridDimX = 5,
    cudaDevAttrMaxGridDimY = 6,
    cudaDevAttrMaxGridDimZ = 7,
    cudaDevAttrMaxSharedMemoryPerBlock = 8,
    cudaDevAttrTotalConstantMemory = 9,
    cudaDevAttrWarpSize = 10,
    cudaDevAttrMultiProcessorCount = 16,
    cudaDevAttrCanMapHostMemory = 19,
    cudaDevAttrPciBusId = 33,
    cudaDevAttrPciDeviceId = 34,
    cudaDevAttrPciDomainId = 50,
    // Major and minor are queried apart: compute capability 8.6 is 8 here and 6 from the next
    // attribute.
    cudaDevAttrComputeCapabilityMajor = 75,
    cudaDevAttrComputeCapabilityMinor = 76,
    cudaDevAttrMaxSharedMemoryPerMultiprocessor = 81,
    cudaDevAttrHostNativeAtomicSupported = 86,
    // The larger limit, which a kernel reaches after raising
    // cudaFuncAttributeMaxDynamicSharedMemorySize; without that,
    // cudaDevAttrMaxSharedMemoryPerBlock applies.
    cudaDevAttrMaxSharedMemoryPerBlockOptin = 97,
};

enum cudaFuncAttribute {
    cudaFuncAttributeMaxDynamicSharedMemorySize = 8,
    cudaFuncAttributePreferredSharedMemoryCarveout = 9,
};

// Flags of cudaSetDeviceFlags.
inline constexpr unsigned int cudaDeviceScheduleAuto = 0x00;
// Spin, yield and blocking sync are alternatives for how a host thread waits, so at most one is
// given. The flags from 0x08 up are independent bits: blocking sync with host mapping is 0x04 |
// 0x08 = 0x0C.
inline constexpr unsigned int cudaDeviceScheduleSpin = 0x01;
inline constexpr unsigned int cudaDeviceScheduleYield = 0x02;
inline constexpr unsigned int cudaDeviceScheduleBlockingSync = 0x04;
inline constexpr unsigned int cudaDeviceMapHost = 0x08;
inline constexpr unsigned int cudaDeviceLmemResizeToMax = 0x10;

// Flags of cudaHostRegister and cudaHostGetDevicePointer.
inline constexpr unsigned int cudaHostRegisterDefault = 0x00;
// These are bits and combine: portable and mapped together are 0x03. Portable makes the pinning
// count for all CUDA contexts.
inline constexpr unsigned int cudaHostRegisterPortable = 0x01;
// Needed before cudaHostGetDevicePointer can give a device address for the range.
inline constexpr unsigned int cudaHostRegisterMapped = 0x02;
// For ranges that are memory-mapped I/O of another device rather than system RAM.
inline constexpr unsigned int cudaHostRegisterIoMemory = 0x04;
inline constexpr unsigned int cudaHostRegisterReadOnly = 0x08;

// Flags of cudaStreamCreateWithFlags.
inline constexpr unsigned int cudaStreamDefault = 0x00;
// Frees the stream from implicit synchronisation with the legacy default stream.
inline constexpr unsigned int cudaStreamNonBlocking = 0x01;

struct CUstream_st;
typedef struct CUstream_st* cudaStream_t;

// The legacy default stream and the per-thread stream as handles.
inline const cudaStream_t cudaStreamLegacy = reinterpret_cast<cudaStream_t>(0x1);
// A marker value, not an address, so it must not be dereferenced or destroyed. A reinterpret_cast
// is not a constant expression, which is why these two are `inline const` and not constexpr like
// the flags.
inline const cudaStream_t cudaStreamPerThread = reinterpret_cast<cudaStream_t>(0x2);

// Sixteen raw bytes without a terminator: compare with memcmp, and format before matching the text
// that NVML uses.
struct CUuuid_st {
    char bytes[16];
};
typedef struct CUuuid_st cudaUUID_t;

// Filled by cudaGetDeviceProperties. Caller and implementation must share this exact layout, since
// C linkage would not reveal a difference. On a 64-bit build the first four fields take 256 + 16 +
// 8 + 4 = 284 bytes, and padding puts totalGlobalMem at 288.
struct cudaDeviceProp {
    char name[256];
    cudaUUID_t uuid;
    // Raw bytes as well, meaningful on Windows, where they match the adapter LUID of the graphics
    // APIs.
    char luid[8];
    unsigned int luidDeviceNodeMask;
    size_t totalGlobalMem;
    size_t sharedMemPerBlock;
    int regsPerBlock;
    int warpSize;
    size_t memPitch;
    int maxThreadsPerBlock;
    int maxThreadsDim[3];
    int maxGridSize[3];
    size_t totalConstMem;
    int major;
    int minor;
    size_t textureAlignment;
    size_t texturePitchAlignment;
    int multiProcessorCount;
    int integrated;
    int canMapHostMemory;
    int concurrentKernels;
    int ECCEnabled;
    // Bus, device and domain together locate the card; the bus number alone can repeat across
    // domains.
    int pciBusID;
    int pciDeviceID;
    int pciDomainID;
    int tccDriver;
    int asyncEngineCount;
    int unifiedAddressing;
    int memoryBusWidth;
    int l2CacheSize;
    int maxThreadsPerMultiProcessor;
    int globalL1CacheSupported;
    int localL1CacheSupported;
    size_t sharedMemPerMultiprocessor;
    int regsPerMultiprocessor;
    int managedMemory;
    int isMultiGpuBoard;
    int multiGpuBoardGroupID;
    int hostNativeAtomicSupported;
    int pageableMemoryAccess;
    int concurrentManagedAccess;
    int computePreemptionSupported;
    int canUseHostPointerForRegisteredMem;
    int cooperativeLaunch;
    size_t sharedMemPerBlockOptin;
    int pageableMemoryAccessUsesHostPageTables;
    int directManagedMemAccessFromHost;
    int maxBlocksPerMultiProcessor;
    int accessPolicyMaxWindowSize;
    size_t reservedSharedMemPerBlock;
};

// Describes a compiled kernel, as returned by cudaFuncGetAttributes; the sizes are in bytes.
struct cudaFuncAttributes {
    size_t sharedSizeBytes;
    size_t constSizeBytes;
    size_t localSizeBytes;
    int maxThreadsPerBlock;
    int numRegs;
    // Encoded as major * 10 + minor, so PTX 7.8 reads 78.
    int ptxVersion;
    int binaryVersion;
    int cacheModeCA;
    int maxDynamicSharedSizeBytes;
    int preferredShmemCarveout;
};

// One allocation can have an address on each side; a side that cannot reach it has a null pointer
// here.
struct cudaPointerAttributes {
    enum cudaMemoryType type;
    int device;
    void* devicePointer;
    void* hostPointer;
};
