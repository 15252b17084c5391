// Small helpers for the GPU engine's log lines.
#pragma once

#include <cstdint>

namespace gpu_log {

// Physical and device addresses are logged in pointer form ("0x1000").
inline const void* ptr(uint64_t address) { return reinterpret_cast<const void*>(address); }

}  // namespace gpu_log
