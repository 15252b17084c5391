// The CUDA runtime as the host code includes it: the C calls plus the C++ overloads that take
// device symbols and kernels by reference.
#pragma once

#include "cuda_runtime_api.h"

// Takes the symbol by reference so that its address can identify it. An array binds as a whole, so
// a `float table[4]` passes the address of the table.
template <class T>
inline cudaError_t cudaMemcpyToSymbol(const T& symbol, const void* src, size_t count,
                                      size_t offset = 0,
                                      enum cudaMemcpyKind kind = cudaMemcpyHostToDevice) {
    // The cast selects the C function: with an exact const void* argument, the non-template
    // overload wins the tie. Passing plain &symbol would match this template better and
    // instantiate it again.
    return ::cudaMemcpyToSymbol(static_cast<const void*>(&symbol), src, count, offset, kind);
}

template <class T>
inline cudaError_t cudaMemcpyToSymbolAsync(const T& symbol, const void* src, size_t count,
                                           size_t offset = 0,
                                           enum cudaMemcpyKind kind = cudaMemcpyHostToDevice,
                                           cudaStream_t stream = 0) {
    // `count` and `offset` are in bytes, so element 3 of a float symbol is at offset 12.
    return ::cudaMemcpyToSymbolAsync(static_cast<const void*>(&symbol), src, count, offset, kind,
                                     stream);
}

// The default direction is the reverse of that of cudaMemcpyToSymbol; the symbol is now the
// source.
template <class T>
inline cudaError_t cudaMemcpyFromSymbol(void* dst, const T& symbol, size_t count,
                                        size_t offset = 0,
                                        enum cudaMemcpyKind kind = cudaMemcpyDeviceToHost) {
    return ::cudaMemcpyFromSymbol(dst, static_cast<const void*>(&symbol), count, offset, kind);
}

template <class T>
inline cudaError_t cudaMemcpyFromSymbolAsync(void* dst, const T& symbol, size_t count,
                                             size_t offset = 0,
                                             enum cudaMemcpyKind kind = cudaMemcpyDeviceToHost,
                                             cudaStream_t stream = 0) {
    return ::cudaMemcpyFromSymbolAsync(dst, static_cast<const void*>(&symbol), count, offset, kind,
                                       stream);
}

// Yields the device address of the symbol, whereas &symbol in host code is the address of its
// host-side counterpart.
template <class T>
inline cudaError_t cudaGetSymbolAddress(void** devPtr, const T& symbol) {
    return ::cudaGetSymbolAddress(devPtr, static_cast<const void*>(&symbol));
}

template <class T>
inline cudaError_t cudaGetSymbolSize(size_t* size, const T& symbol) {
    return ::cudaGetSymbolSize(size, static_cast<const void*>(&symbol));
}

// Spares callers the cast from T** to void**, which C++ does not do implicitly. `size` stays in
// bytes and is not scaled by T: 100 ints need 100 * sizeof(int).
template <class T>
inline cudaError_t cudaMalloc(T** ptr, size_t size) {
    return ::cudaMalloc(reinterpret_cast<void**>(ptr), size);
}

template <class T>
inline cudaError_t cudaHostGetDevicePointer(T** pDevice, void* pHost, unsigned int flags) {
    return ::cudaHostGetDevicePointer(reinterpret_cast<void**>(pDevice), pHost, flags);
}

// A kernel name decays to a function pointer, which does not convert implicitly to const void*,
// hence the reinterpret_cast. The runtime uses that address as the key of the kernel.
template <class T>
inline cudaError_t cudaFuncSetAttribute(T* func, enum cudaFuncAttribute attr, int value) {
    return ::cudaFuncSetAttribute(reinterpret_cast<const void*>(func), attr, value);
}

template <class T>
inline cudaError_t cudaFuncGetAttributes(struct cudaFuncAttributes* attr, T* func) {
    return ::cudaFuncGetAttributes(attr, reinterpret_cast<const void*>(func));
}

// `args` holds one pointer per kernel parameter, in declaration order, and each points to the
// value. The types are lost here, so the compiler cannot check them against `func`. `sharedMem` is
// the dynamic shared memory per block in bytes.
template <class T>
inline cudaError_t cudaLaunchKernel(T* func, dim3 gridDim, dim3 blockDim, void** args,
                                    size_t sharedMem = 0, cudaStream_t stream = 0) {
    return ::cudaLaunchKernel(reinterpret_cast<const void*>(func), gridDim, blockDim, args,
                              sharedMem, stream);
}
