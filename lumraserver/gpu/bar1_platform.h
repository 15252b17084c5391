// The platform layer's BAR1 operations. This platform offers none of them: each answers -1
// without contacting the driver, so BAR1 support always ends off. The argument lists are what
// the callers pass to a driver that offers them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "lumraserver/gpu/dma_mapping.h"
#include "lumraserver/platform/driver_commands.h"

// BAR1 aperture of the GPU at domain:bus:device.
inline int lumra_os_bar1_setup(const LumraHandlePtr& kernel, uint32_t domain, uint32_t bus,
                               uint32_t device, uint64_t* aperture_base, uint64_t* aperture_size) {
    return lumra_os_stub_fail(kernel, domain, bus, device, aperture_base, aperture_size);
}
// Pins page_nr 64 KiB GPU pages from gpu_addr; their BAR1 addresses go to page_addrs.
inline int lumra_os_bar1_pin(const LumraHandlePtr& kernel, uint64_t gpu_addr, uint64_t page_nr,
                             uint64_t* page_addrs, uint64_t aperture_base) {
    return lumra_os_stub_fail(kernel, gpu_addr, page_nr, page_addrs, aperture_base);
}
// Maps one pinned page for the host and appends its {host, GPU, physical} record.
inline int lumra_os_bar1_map_page(const LumraHandlePtr& kernel, uint64_t gpu_addr,
                                  uint64_t bar1_addr, uint64_t aperture_offset,
                                  std::vector<DMAMapping>& pages) {
    return lumra_os_stub_fail(kernel, gpu_addr, bar1_addr, aperture_offset, pages);
}
inline int lumra_os_bar1_unpin(const LumraHandlePtr& kernel, uint64_t gpu_addr, uint64_t page_nr) {
    return lumra_os_stub_fail(kernel, gpu_addr, page_nr);
}
// Hands the BAR1 address record (the preallocated record's layout) to the driver, and takes
// it back at shutdown.
inline int lumra_os_bar1_set_dma_addrs(const LumraHandlePtr& kernel, const uint64_t* record) {
    return lumra_os_stub_fail(kernel, record);
}
inline int lumra_os_bar1_clear_dma_addrs(const LumraHandlePtr& kernel) {
    return lumra_os_stub_fail(kernel);
}
