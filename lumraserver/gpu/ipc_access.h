// Fields of the IPC page and of device memory that the GPU kernels write while the host reads
// them (and the other way round): each access is one atomic load or store, ordered with the
// kernels' own release and acquire.
#pragma once

#include <atomic>

namespace lumra {

template <class T>
T ipc_load(const T& field) {
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_acquire);
}

template <class T>
void ipc_store(T& field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

}  // namespace lumra
