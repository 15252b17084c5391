// The DMA flush (device module flush_dma): what a thread stored for a device to read by DMA
// (submission entries for the NVMe controllers, completion entries for the kernel driver, and
// the data and parity those point at) reaches that device before the register store that
// tells it to read. The module has no kernels and no variables.
#pragma once

#include <cstdint>

#include "simt.h"

// Every store of this thread so far is visible to the device behind `doorbell` before the
// store to `doorbell` that follows.
SIMT_DEV_EXTERN void flush_dma(const void* doorbell);

// flush_dma, then the store of `value` to the doorbell (or to the word that announces an
// entry to a poller).
SIMT_DEV_EXTERN void ring_doorbell(std::uint32_t* doorbell, std::uint32_t value);
