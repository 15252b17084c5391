// The GPU engine's kernels and the device variables the host shares with them.
//
// The persistent pair (gpu_nvme_main, gpu_k2) runs until the host raises requested_version
// above running_version; every warp zeroes its watchdog stamp while it is alive.
#include "gpu_queue.h"

SIMT_DEFINE_RUNTIME_VARIABLES();

SIMT_DEVVAR(lumra::LUMRA_DMA_Pool, dma_pool, 4264);
SIMT_DEVVAR(int64_t[lumra::kAddrOffsCount], addr_offs, 4096);
SIMT_DEVVAR(lumra::NVMeQueuePair[lumra::kQueuePairCount], nvme_qps, 331776);
SIMT_DEVVAR(uint64_t* [128], kern_paddr_tbls, 1024);
SIMT_DEVVAR(uint64_t* [128], gpu_paddr_tbls, 1024);
SIMT_DEVVAR(uint64_t, bar1_paddr_base, 8);
SIMT_DEVVAR(uint64_t, bar1_gaddr_base, 8);
SIMT_DEVVAR(uint64_t, bar1_page_nr, 8);
SIMT_DEVVAR(uint64_t*, bar1_paddr_tbl, 8);
SIMT_DEVVAR(uint64_t, bar1_gaddr_pdprp, 8);
SIMT_DEVVAR(uint64_t, bar1_gaddr_pdp2p, 8);
SIMT_DEVVAR(uint64_t[3], bar1_counter_pages, 24);
SIMT_DEVVAR(uint32_t, cc_event_nr, 4);
SIMT_DEVVAR(uint64_t[lumra::kCcEventCapacity], cc_event_list, 65536);
SIMT_DEVVAR(uint32_t, raid_pool_used, 4);
SIMT_DEVVAR(uint8_t[lumra::kRaidCmdPoolBytes], raid_cmd_pool, 4210688);
SIMT_DEVVAR(uint8_t[lumra::kPjobPoolBytes], pjob_pool, 136314904);
SIMT_DEVVAR(lumra::IPCPage*, ipc, 8);

SIMT_CONST(uint32_t, _CCP_NONE, 0);
SIMT_CONST(uint32_t, _CCP_STOP_ON_ERROR, 1);
SIMT_CONST(uint32_t, _CCP_AUTO_FIX, 2);
SIMT_CONST(uint32_t, CCE_FOUND_INCONSISTENT, 1);
SIMT_CONST(uint32_t, CCE_FORCE_RESYNCED, 2);
SIMT_CONST(uint32_t, CCE_REPAIRED, 3);

namespace {

SIMT_DEV bool run_should_stop(lumra::IPCPage* page) {
    return simt::ld_acquire_sys(&page->requested_version) !=
           simt::ld_acquire_sys(&page->running_version);
}

// Until the kernels proper serve the groups, every warp of a persistent grid only keeps its
// stamp at zero and waits for the end of the run.
SIMT_DEV void idle_until_stopped(uint32_t* stamp) {
    lumra::IPCPage* page = ipc;
    while (!run_should_stop(page)) {
        if (simt::lane_id() == 0) simt::st_release_sys(stamp, 0u);
        simt::pause(100000);
    }
}

}  // namespace

SIMT_KERNEL(512, init_after_upload) {}

SIMT_KERNEL(512, prologue_ipc, lumra::IPCPage* page, int cpu_nr) {
    (void)cpu_nr;
    if (blockIdx.x == 0 && threadIdx.x == 0) {
        ipc = page;
        simt_assert_flag = &page->gpu_asserted;
    }
}

SIMT_KERNEL(1, prologue_grid, int nrq_min, int primary_block_nr) {
    (void)nrq_min;
    (void)primary_block_nr;
}

SIMT_KERNEL(512, prologue_common) {}

SIMT_KERNEL(384, gpu_nvme_main, int nrq_min) {
    (void)nrq_min;
    idle_until_stopped(&ipc->primary_stamps[blockIdx.x * lumra::kPrimaryWarpsPerBlock +
                                            simt::warp_id()]);
}

SIMT_KERNEL(1024, gpu_k2, int cpu_nr) {
    (void)cpu_nr;
    idle_until_stopped(&ipc->secondary_stamps[blockIdx.x * lumra::kSecondaryWarpsPerBlock +
                                              simt::warp_id()]);
}
