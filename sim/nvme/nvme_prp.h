// Walking the PRP entries of a command (4 KiB memory pages) into physical segments.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <vector>

namespace lumra::sim {

class SimPhys;

struct PhysSegment {
    uint64_t phys;
    uint32_t bytes;
};

// Resolves `bytes` of transfer starting at PRP1 with PRP2 as second page or list pointer.
// Returns an NVMe status (0, PRP Offset Invalid, Data Transfer Error) and the segments.
uint16_t walk_prps(const SimPhys& phys, uint64_t prp1, uint64_t prp2, uint64_t bytes,
                   std::vector<PhysSegment>& segments);

// The host ranges of the segments, neighbours merged.
void host_vectors(const SimPhys& phys, const std::vector<PhysSegment>& segments,
                  std::vector<iovec>& out);

// Copies between a host buffer and the segments.
void gather_segments(const SimPhys& phys, const std::vector<PhysSegment>& segments, uint8_t* out);
void scatter_segments(const SimPhys& phys, const std::vector<PhysSegment>& segments,
                      const uint8_t* in);

}  // namespace lumra::sim
