#include "flush_dma.h"

SIMT_DEV_EXTERN void flush_dma(const void* doorbell) { simt::release_fence_sys(doorbell); }

SIMT_DEV_EXTERN void ring_doorbell(std::uint32_t* doorbell, std::uint32_t value) {
    flush_dma(doorbell);
    simt::mmio_write32(doorbell, value);
}
