// Small device helpers the engine registers with its module; the host never launches them.
#include "flush_dma.h"
#include "gpu_queue.h"

SIMT_KERNEL(1, read_ptr, uint32_t* dst, uint32_t* src) {
    simt::st_release_sys(dst, simt::ld_acquire_sys(src));
}

SIMT_KERNEL(1, set_dbl, uint32_t* doorbell, uint32_t value) {
    ring_doorbell(doorbell, value);
}
