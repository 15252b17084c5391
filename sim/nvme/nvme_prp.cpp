/*
 * Resolves a command's PRP1/PRP2 pair into physical segments, then exposes those segments as
 * merged host iovecs or copies bytes through them. The walk checks each range against SimPhys
 * before recording it, while the three consumers take the list as given and repeat no check. They
 * should therefore run only on segments from a walk that returned success, since a failed walk
 * leaves the part it had already resolved.
 */
#include "nvme_prp.h"

#include <cstring>

#include "lumrasim/nvme_controller.h"
#include "lumrasim/sim_phys.h"

namespace lumra::sim {
namespace {
constexpr uint64_t kPage = 4096;
}

uint16_t walk_prps(const SimPhys& phys, uint64_t prp1, uint64_t prp2, uint64_t bytes,
                   std::vector<PhysSegment>& segments) {
    segments.clear();
    if (bytes == 0) return nvme_status::kSuccess;
    if (prp1 % 4) return nvme_status::kPrpOffsetInvalid;
    const uint64_t first = std::min<uint64_t>(bytes, kPage - prp1 % kPage);
    if (!phys.contains(prp1, first)) return nvme_status::kDataTransferError;
    segments.push_back({prp1, uint32_t(first)});
    uint64_t left = bytes - first;
    if (left == 0) return nvme_status::kSuccess;

    auto add_page = [&](uint64_t page) -> uint16_t {
        if (page % kPage) return nvme_status::kPrpOffsetInvalid;
        const uint64_t n = std::min(left, kPage);
        if (!phys.contains(page, n)) return nvme_status::kDataTransferError;
        segments.push_back({page, uint32_t(n)});
        left -= n;
        return nvme_status::kSuccess;
    };
    // With at most one page left PRP2 is itself a data page; otherwise it is a list. For 12288
    // bytes from a page-aligned PRP1, 8192 remain, so PRP2 is read as a list of two entries.
    if (left <= kPage) return add_page(prp2);

    // PRP2 points at a list; its last entry chains to the next list page while more than one
    // page of data remains after it.
    if (prp2 % 8) return nvme_status::kPrpOffsetInvalid;
    uint64_t entry = prp2;
    while (left > 0) {
        if (!phys.contains(entry, 8)) return nvme_status::kDataTransferError;
        uint64_t value;
        std::memcpy(&value, phys.host(entry), 8);
        const bool last_in_page = (entry % kPage) == kPage - 8;
        // A chained list starts at offset 0 of its page, so 511 data entries reduce left before
        // the next chain slot. That is why even a list chained to itself ends.
        if (last_in_page && left > kPage) {
            if (value % kPage) return nvme_status::kPrpOffsetInvalid;
            entry = value;
            continue;
        }
        if (uint16_t st = add_page(value)) return st;
        entry += 8;
    }
    return nvme_status::kSuccess;
}

void host_vectors(const SimPhys& phys, const std::vector<PhysSegment>& segments,
                  std::vector<iovec>& out) {
    out.clear();
    for (const auto& s : segments) {
        uint8_t* at = phys.host(s.phys);
        // Merging compares host addresses, so segments that touch in host memory become one iovec.
        if (!out.empty() && static_cast<uint8_t*>(out.back().iov_base) + out.back().iov_len == at)
            out.back().iov_len += s.bytes;
        else
            out.push_back({at, s.bytes});
    }
}

void gather_segments(const SimPhys& phys, const std::vector<PhysSegment>& segments, uint8_t* out) {
    for (const auto& s : segments) {
        std::memcpy(out, phys.host(s.phys), s.bytes);
        out += s.bytes;
    }
}

void scatter_segments(const SimPhys& phys, const std::vector<PhysSegment>& segments,
                      const uint8_t* in) {
    for (const auto& s : segments) {
        std::memcpy(phys.host(s.phys), in, s.bytes);
        in += s.bytes;
    }
}

}  // namespace lumra::sim
