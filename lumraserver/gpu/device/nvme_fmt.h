// NVMe submission and completion entries and PRP addressing, as the kernels build and read
// them for the member drives and for the group queues (which carry the same formats).
#pragma once

#include <cstdint>

#include "simt.h"

namespace lumra::dev {

inline constexpr std::uint8_t kOpFlush = 0x00;
inline constexpr std::uint8_t kOpWrite = 0x01;
inline constexpr std::uint8_t kOpRead = 0x02;
inline constexpr std::uint8_t kOpWriteZeroes = 0x08;
inline constexpr std::uint8_t kOpDatasetManagement = 0x09;

inline constexpr std::uint32_t kPageBytes = 4096;
inline constexpr std::uint32_t kPrpEntriesPerPage = kPageBytes / 8;
inline constexpr std::uint32_t kCdw12Fua = 1u << 30;

// Status field of a completion (dword 3 bits 31:17): SC bits 7:0, SCT bits 10:8, DNR bit 14.
inline constexpr std::uint16_t kStatusSuccess = 0x0000;
inline constexpr std::uint16_t kStatusInvalidOpcode = 0x0001;
inline constexpr std::uint16_t kStatusInvalidField = 0x0002;
inline constexpr std::uint16_t kStatusDataTransferError = 0x0004;
inline constexpr std::uint16_t kStatusInternalError = 0x0006;
inline constexpr std::uint16_t kStatusAborted = 0x0007;
inline constexpr std::uint16_t kStatusWriteProtected = 0x0020;
inline constexpr std::uint16_t kStatusLbaOutOfRange = 0x0080;
inline constexpr std::uint16_t kStatusUnrecoveredRead = 0x0281;  // SCT 2 (media), SC 0x81
inline constexpr std::uint16_t kStatusDnr = 0x4000;

SIMT_DEV std::uint32_t status_code_type(std::uint16_t status) { return (status >> 8) & 7u; }
SIMT_DEV bool status_is_media_error(std::uint16_t status) { return status_code_type(status) == 2; }
SIMT_DEV bool status_is_retryable(std::uint16_t status) {
    return status != kStatusSuccess && (status & kStatusDnr) == 0;
}

// A 64-byte submission entry as sixteen dwords.
struct Sqe {
    std::uint32_t dw[16];
};

SIMT_DEV std::uint8_t sqe_opcode(const Sqe& s) { return std::uint8_t(s.dw[0]); }
SIMT_DEV std::uint16_t sqe_cid(const Sqe& s) { return std::uint16_t(s.dw[0] >> 16); }
SIMT_DEV std::uint32_t sqe_nsid(const Sqe& s) { return s.dw[1]; }
SIMT_DEV std::uint64_t sqe_prp1(const Sqe& s) { return s.dw[6] | std::uint64_t(s.dw[7]) << 32; }
SIMT_DEV std::uint64_t sqe_prp2(const Sqe& s) { return s.dw[8] | std::uint64_t(s.dw[9]) << 32; }
SIMT_DEV std::uint64_t sqe_slba(const Sqe& s) { return s.dw[10] | std::uint64_t(s.dw[11]) << 32; }
// Blocks of a Read, Write or Write Zeroes (NLB is 0-based).
SIMT_DEV std::uint32_t sqe_blocks(const Sqe& s) { return (s.dw[12] & 0xFFFFu) + 1; }
SIMT_DEV bool sqe_fua(const Sqe& s) { return (s.dw[12] & kCdw12Fua) != 0; }
// Dataset Management: number of ranges and the deallocate attribute.
SIMT_DEV std::uint32_t sqe_dsm_ranges(const Sqe& s) { return (s.dw[10] & 0xFFu) + 1; }
SIMT_DEV bool sqe_dsm_deallocate(const Sqe& s) { return (s.dw[11] & 4u) != 0; }

SIMT_DEV Sqe make_io_sqe(std::uint8_t opcode, std::uint16_t cid, std::uint32_t nsid,
                         std::uint64_t slba, std::uint32_t lbas, std::uint64_t prp1,
                         std::uint64_t prp2, bool fua) {
    Sqe s{};
    s.dw[0] = opcode | std::uint32_t(cid) << 16;
    s.dw[1] = nsid;
    s.dw[6] = std::uint32_t(prp1);
    s.dw[7] = std::uint32_t(prp1 >> 32);
    s.dw[8] = std::uint32_t(prp2);
    s.dw[9] = std::uint32_t(prp2 >> 32);
    if (opcode != kOpFlush) {
        s.dw[10] = std::uint32_t(slba);
        s.dw[11] = std::uint32_t(slba >> 32);
        s.dw[12] = ((lbas - 1) & 0xFFFFu) | (fua ? kCdw12Fua : 0u);
    }
    return s;
}

// A 16-byte completion entry as four dwords.
struct Cqe {
    std::uint32_t dw[4];
};

SIMT_DEV std::uint16_t cqe_cid(const Cqe& c) { return std::uint16_t(c.dw[3]); }
SIMT_DEV std::uint32_t cqe_phase(const Cqe& c) { return (c.dw[3] >> 16) & 1u; }
SIMT_DEV std::uint16_t cqe_status(const Cqe& c) { return std::uint16_t(c.dw[3] >> 17); }
SIMT_DEV std::uint16_t cqe_sqhd(const Cqe& c) { return std::uint16_t(c.dw[2]); }
SIMT_DEV std::uint16_t cqe_sqid(const Cqe& c) { return std::uint16_t(c.dw[2] >> 16); }

SIMT_DEV Cqe make_cqe(std::uint16_t cid, std::uint16_t sqid, std::uint16_t sqhd,
                      std::uint32_t phase, std::uint16_t status) {
    Cqe c{};
    c.dw[2] = sqhd | std::uint32_t(sqid) << 16;
    c.dw[3] = cid | (phase & 1u) << 16 | std::uint32_t(status & 0x7FFFu) << 17;
    return c;
}

// PRP addressing of a transfer of `pages` whole pages that starts page aligned: page 0 is
// PRP1, page 1 is PRP2 when there are exactly two, else PRP2 is a list holding pages 1 and
// on. What a command of `pages` pages puts in PRP2.
SIMT_DEV bool prp2_is_list(std::uint32_t pages) { return pages > 2; }

// Largest transfer a PRP list of one page describes without chaining.
inline constexpr std::uint32_t kMaxUnchainedPages = kPrpEntriesPerPage + 1;

}  // namespace lumra::dev
