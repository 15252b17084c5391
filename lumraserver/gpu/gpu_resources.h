// The upload of the GPU engine's device tables at initialisation: the pool description, the
// address-offset table, the queue-pair table, copies of every node's pool page tables and the
// BAR1 variables; and the release of what the upload allocated on the GPU.
#pragma once

#include <cstdint>

#include "lumraserver/gpu/device/ipc_layout.h"

class DMASpace;

// BAR1 arguments are all zero or null without BAR1 windows. 0, -5 (a copy or launch) or -12
// (a device allocation); a failure leaves no device allocation behind.
int gpu_init_resources(const lumra::LUMRA_DMA_Pool& pool, const int64_t* offsets,
                       uint64_t aperture_base, uint64_t bar1_gpu_addr, uint64_t bar1_pages,
                       const uint64_t* bar1_page_addrs, uint64_t pdprp_gaddr, uint64_t pdp2p_gaddr,
                       const uint64_t* counter_page_gaddrs);
// The same with everything taken from a DMA space.
int gpu_init_resources(const DMASpace& dma);

void gpu_free_resources();

// The device copies of the page tables by node id, and of the BAR1 page table (tests).
uint64_t* gpu_kern_page_table(int node_id);
uint64_t* gpu_gpu_page_table(int node_id);
uint64_t* gpu_bar1_page_table();
