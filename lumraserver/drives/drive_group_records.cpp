/*
 * Turns plain values about a group or virtual drive into the fixed-layout records that the kernel
 * driver takes. The group builders share the member words and the state class, while the virtual
 * drive builder combines the transfer limits, the parity count and the identifiers derived from
 * the serial. Records are zeroed as a whole before their fields are set, so padding and unused
 * entries have defined bytes and can be compared byte by byte. The functions keep no state and can
 * be called in any order.
 */
#include "lumraserver/drives/drive_group_records.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "lumraapi_private.pb.h"
#include "lumraapi_public.pb.h"
#include "lumraserver/drives/drive_group_state.h"

namespace lumra {

uint32_t dg_member_word(int32_t instance, uint32_t pd_state) {
    return (static_cast<uint32_t>(instance) << 16) | (pd_state & 0xFFFFu);
}

// RAID1 and RAID10 also give 0, so this tells whether a mode has parity, not whether it is
// redundant.
uint32_t dg_parity(uint32_t mode) {
    if (mode == luapi::DGM_RAID5) return 1;
    if (mode == luapi::DGM_RAID6) return 2;
    return 0;
}

DGCreateRequest make_dg_create_request(int32_t dg_id, uint64_t total_blocks, uint32_t mode,
                                       uint32_t state, std::span<const uint32_t> member_words) {
    DGCreateRequest r;
    std::memset(&r, 0, sizeof r);
    // A longer list is cut to 32 words, and member_count is taken from the cut length so that the
    // two agree.
    const size_t n = std::min<size_t>(member_words.size(), 32);
    r.dg_id = static_cast<uint32_t>(dg_id);
    r.total_blocks = total_blocks;
    r.parity = static_cast<uint8_t>(dg_parity(mode));
    r.member_count = static_cast<uint8_t>(n);
    r.state_class = dg_state_class(state);
    r.mode = mode;
    for (size_t i = 0; i < n; ++i) r.members[i] = member_words[i];
    return r;
}

// Unlike the create record, this one carries no member count; entries beyond the given words stay
// zero.
DGResumeRequest make_dg_resume_request(int32_t dg_id, uint32_t state, uint32_t flags,
                                       std::span<const uint32_t> member_words) {
    DGResumeRequest r;
    std::memset(&r, 0, sizeof r);
    r.dg_id = static_cast<uint32_t>(dg_id);
    r.state_class = dg_state_class(state);
    r.read_only = (flags & luapi::DGF_READONLY) ? 1 : 0;
    const size_t n = std::min<size_t>(member_words.size(), 32);
    for (size_t i = 0; i < n; ++i) r.members[i] = member_words[i];
    return r;
}

VdTransferLimits vd_transfer_limits(uint32_t mode, uint32_t member_nr) {
    VdTransferLimits t;
    const uint32_t parity = dg_parity(mode);
    if (parity && member_nr > parity) {
        const uint32_t m = member_nr - parity;
        // Rounds down to a multiple of 4 KiB on each data drive. Eighteen RAID5 members have 17
        // for data: 2108 is capped to 2048, and 2048 / 68 * 68 gives 2040.
        t.max_transfer = std::min(124 * m, 2048u) / (4 * m) * 4 * m;
    } else if (mode == luapi::DGM_RAID1) {
        t.max_transfer = 128;
    } else {
        t.max_transfer = std::min(128 * std::max(member_nr, 1u), 2048u);
    }
    // Floor of log2 in units of 4 KiB: 372 KiB gives 8 - 2 = 6. Rounding down keeps the advertised
    // size within max_transfer, except where the clamp raises it: two RAID5 members have 124 KiB,
    // whose 4 becomes 5.
    const int exponent = t.max_transfer ? std::bit_width(t.max_transfer) - 1 - 2 : 5;
    t.mdts = static_cast<uint8_t>(std::clamp(exponent, 5, 9));
    return t;
}

uint64_t vd_serial_number(const std::string& serial) {
    // Parsing stops at the first character that is not a hexadecimal digit; text without leading
    // digits gives 0, and a number beyond 64 bits gives all ones.
    return std::strtoull(serial.c_str(), nullptr, 16);
}

// Only the low 40 bits fit after the three OUI bytes, so serials that differ only in their top 24
// bits share an EUI-64. The NGUID still tells them apart.
std::array<uint8_t, 8> vd_eui64(uint64_t s) {
    return {kVdOui[0],        kVdOui[1],        kVdOui[2],       uint8_t(s >> 32),
            uint8_t(s >> 24), uint8_t(s >> 16), uint8_t(s >> 8), uint8_t(s)};
}

// Carries all 64 bits: the top 24 in bytes 5 to 7, the low 40 at the end. Bytes 8 to 15 equal the
// EUI-64.
std::array<uint8_t, 16> vd_nguid(uint64_t s) {
    return {0x00,
            0xAB,
            0xCD,
            0xEF,
            0x00,
            uint8_t(s >> 56),
            uint8_t(s >> 48),
            uint8_t(s >> 40),
            kVdOui[0],
            kVdOui[1],
            kVdOui[2],
            uint8_t(s >> 32),
            uint8_t(s >> 24),
            uint8_t(s >> 16),
            uint8_t(s >> 8),
            uint8_t(s)};
}

uint64_t fnv1a64(std::string_view bytes) {
    uint64_t h = 0xcbf29ce484222325ull;
    // The bytes are taken as unsigned, since a sign-extended char above 0x7F would change the
    // hash.
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

namespace {
// A text field padded with spaces and without a terminator.
void put_padded(char* field, size_t size, const std::string& text) {
    std::memset(field, ' ', size);
    std::memcpy(field, text.data(), std::min(size, text.size()));
}
}  // namespace

VDCreateRequest make_vd_create_request(const VdCreateFields& f) {
    VDCreateRequest r;
    std::memset(&r, 0, sizeof r);
    r.block_offset = f.block_offset;
    r.block_num = f.block_num;
    r.dg_id = static_cast<uint32_t>(f.dg_id);
    r.vd_id = static_cast<uint32_t>(f.vd_id);
    // A group still in its initial or repeat synchronisation counts as consistent; degraded states
    // do not.
    r.consistent = (f.group_state == luapi::DGS_OPTIMAL || f.group_state == luapi::DGS_INIT ||
                    f.group_state == luapi::DGS_RESYNC)
                       ? 1
                       : 0;
    const VdTransferLimits limits = vd_transfer_limits(f.group_mode, f.member_nr);
    r.max_transfer = limits.max_transfer;
    const uint32_t parity = dg_parity(f.group_mode);
    // Data drives minus one, so four RAID5 members give 2. Modes without parity give 0.
    r.data_drives_m1 = parity && f.member_nr > parity ? f.member_nr - parity - 1 : 0;
    // Copies at most one byte less than the field, so the zeroed record always leaves a
    // terminator.
    std::memcpy(r.nqn, f.nqn.data(), std::min(f.nqn.size(), sizeof r.nqn - 1));
    put_padded(r.model, sizeof r.model, f.model);
    put_padded(r.serial, sizeof r.serial, f.serial);
    put_padded(r.fw_rev, sizeof r.fw_rev, f.fw_rev);
    const uint64_t s = vd_serial_number(f.serial);
    const auto nguid = vd_nguid(s);
    const auto eui = vd_eui64(s);
    std::memcpy(r.nguid, nguid.data(), nguid.size());
    std::memcpy(r.eui64, eui.data(), eui.size());
    r.mdts = limits.mdts;
    r.redundant = f.group_mode == luapi::DGM_RAID0 ? 0 : 1;
    r.no_kmem_member = f.kmem_member ? 0 : 1;
    return r;
}

uint32_t vd_kernel_index(int32_t dg_id, int32_t vd_id) {
    return (static_cast<uint32_t>(dg_id) << 16) | (static_cast<uint32_t>(vd_id) & 0xFFFFu);
}

uint64_t vd_resume_word(uint32_t kernel_index, uint32_t group_state) {
    // Sign-extended from 32 bits, as the driver's own code widens it.
    uint64_t word = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(kernel_index)));
    // RESYNC does not set the bit, although the create record counts it as consistent.
    if (group_state == luapi::DGS_OPTIMAL || group_state == luapi::DGS_INIT) word |= 1ull << 32;
    return word;
}

}  // namespace lumra
