// The GF(2^8) tables of the parity work, staged in the shared memory of every block of the
// primary grid: gpu_nvme_main copies them from global memory at its start (glb_gf8log2_tbl and
// glb_gf8pow2_tbl, built by init_after_upload), and the recoveries of the block's warps look
// their constants up there (every lane the same entries: a broadcast, no bank conflict).
#pragma once

#include <cstdint>

#include "engine_state.h"
#include "gf256.h"
#include "simt.h"

namespace lumra::dev {

inline constexpr std::uint32_t kGfStagedBytes = (256 + 512) * sizeof(std::uint32_t);

// Every thread of the block, before any of them uses the tables.
SIMT_DEV void stage_gf_tables() {
    std::uint32_t* t = simt::dyn_smem<std::uint32_t>();
    for (std::uint32_t i = threadIdx.x; i < 256; i += blockDim.x) t[i] = glb_gf8log2_tbl[i];
    for (std::uint32_t i = threadIdx.x; i < 512; i += blockDim.x) t[256 + i] = glb_gf8pow2_tbl[i];
    simt::syncthreads();
}

SIMT_DEV GfTables staged_gf_tables() {
    const std::uint32_t* t = simt::dyn_smem<std::uint32_t>();
    return {t, t + 256};
}

}  // namespace lumra::dev
