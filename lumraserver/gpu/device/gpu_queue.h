// What the host sees of the GPU engine's device code: the kernels it launches and the device
// variables it writes before a run or reads after one. Every other variable belongs to the
// kernels alone and is declared where they use it.
#pragma once

#include <cstdint>

#include "diag_pools.h"
#include "ipc_layout.h"
#include "simt.h"

// Kernels of gpu_queue, with their launch geometry (grid x block, dynamic shared memory).
SIMT_KERNEL_DECL(init_after_upload);                                   // 4 x 512, once
SIMT_KERNEL_DECL(prologue_ipc, lumra::IPCPage* ipc, int cpu_nr);       // 4 x 512, stream 1
SIMT_KERNEL_DECL(prologue_grid, int nrq_min, int primary_block_nr);    // 1 x 1, stream 1
SIMT_KERNEL_DECL(prologue_common);                                     // 4 x 512, stream 1
SIMT_KERNEL_DECL(gpu_nvme_main, int nrq_min);                          // P x 384, 0x9200 B
SIMT_KERNEL_DECL(gpu_k2, int cpu_nr);                                  // 3 x 1024, 0x3DC0 B

// Kernels of gpu_if: registered, never launched by the host.
SIMT_KERNEL_DECL(read_ptr, uint32_t* dst, uint32_t* src);
SIMT_KERNEL_DECL(set_dbl, uint32_t* doorbell, uint32_t value);

namespace lumra {
inline constexpr unsigned int kPrimaryThreads = 384;
inline constexpr unsigned int kSecondaryThreads = 1024;
inline constexpr unsigned int kPrologueBlocks = 4;
inline constexpr unsigned int kPrologueThreads = 512;
inline constexpr unsigned int kPrimarySharedBytes = 0x9200;
inline constexpr unsigned int kSecondarySharedBytes = 0x3DC0;
inline constexpr uint32_t kPrintRingBytes = 65536;

inline constexpr std::size_t kRaidCmdPoolBytes = sizeof(RaidCmdPool);
inline constexpr std::size_t kPjobPoolBytes = sizeof(ParityJobPool);
}  // namespace lumra

// Device tables the host uploads at initialisation and before every run.
SIMT_DEVVAR_EXTERN(lumra::LUMRA_DMA_Pool, dma_pool);
SIMT_DEVVAR_EXTERN(int64_t[lumra::kAddrOffsCount], addr_offs);
SIMT_DEVVAR_EXTERN(lumra::NVMeQueuePair[lumra::kQueuePairCount], nvme_qps);
SIMT_DEVVAR_EXTERN(uint64_t* [128], kern_paddr_tbls);
SIMT_DEVVAR_EXTERN(uint64_t* [128], gpu_paddr_tbls);
SIMT_DEVVAR_EXTERN(uint64_t, bar1_paddr_base);
SIMT_DEVVAR_EXTERN(uint64_t, bar1_gaddr_base);
SIMT_DEVVAR_EXTERN(uint64_t, bar1_page_nr);
SIMT_DEVVAR_EXTERN(uint64_t*, bar1_paddr_tbl);
SIMT_DEVVAR_EXTERN(uint64_t, bar1_gaddr_pdprp);
SIMT_DEVVAR_EXTERN(uint64_t, bar1_gaddr_pdp2p);
SIMT_DEVVAR_EXTERN(uint64_t[3], bar1_counter_pages);

// Results the host reads: consistency-check findings and the diagnostic pools.
SIMT_DEVVAR_EXTERN(uint32_t, cc_event_nr);
SIMT_DEVVAR_EXTERN(uint64_t[lumra::kCcEventCapacity], cc_event_list);
SIMT_DEVVAR_EXTERN(uint32_t, raid_pool_used);
SIMT_DEVVAR_EXTERN(lumra::RaidCmdPool, raid_cmd_pool);
SIMT_DEVVAR_EXTERN(lumra::ParityJobPool, pjob_pool);

// The IPC page as the kernels know it (set by prologue_ipc).
SIMT_DEVVAR_EXTERN(lumra::IPCPage*, ipc);
