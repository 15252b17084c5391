// The driver's records of a drive group (create and resume) and of a virtual drive (create),
// built from plain values so that their bytes can be checked without a driver.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lumraserver/platform/driver_records.h"

namespace lumra {

// Member word: instance << 16 | low 16 bits of the drive's state, in unsigned arithmetic, so a
// member without an instance (-1) gives 0xFFFF in the upper half.
uint32_t dg_member_word(int32_t instance, uint32_t pd_state);

// Parity drives of a mode: RAID5 1, RAID6 2, else 0.
uint32_t dg_parity(uint32_t mode);

DGCreateRequest make_dg_create_request(int32_t dg_id, uint64_t total_blocks, uint32_t mode,
                                       uint32_t state, std::span<const uint32_t> member_words);
DGResumeRequest make_dg_resume_request(int32_t dg_id, uint32_t state, uint32_t flags,
                                       std::span<const uint32_t> member_words);

// Largest transfer of one command (4 KiB blocks' worth in KiB) and its NVMe exponent.
struct VdTransferLimits {
    uint32_t max_transfer = 0;
    uint8_t mdts = 0;
};
VdTransferLimits vd_transfer_limits(uint32_t mode, uint32_t member_nr);

// Identifiers of a virtual drive made from its serial read as a hexadecimal number.
inline constexpr std::array<uint8_t, 3> kVdOui = {0x02, 0x4C, 0x4D};  // locally administered
uint64_t vd_serial_number(const std::string& serial);
std::array<uint8_t, 8> vd_eui64(uint64_t serial_number);
std::array<uint8_t, 16> vd_nguid(uint64_t serial_number);

// 64-bit FNV-1a of the bytes.
uint64_t fnv1a64(std::string_view bytes);

// Everything a VD_CREATE record carries.
struct VdCreateFields {
    uint64_t block_offset = 0;
    uint64_t block_num = 0;
    int32_t dg_id = 0;
    int32_t vd_id = 0;
    uint32_t group_mode = 0;
    uint32_t group_state = 0;
    uint32_t member_nr = 0;
    bool kmem_member = false;
    std::string nqn, model, serial, fw_rev;
};
VDCreateRequest make_vd_create_request(const VdCreateFields& f);

// Resume word: the kernel index, sign-extended, with bit 32 when the group is OPTIMAL or INIT.
uint32_t vd_kernel_index(int32_t dg_id, int32_t vd_id);
uint64_t vd_resume_word(uint32_t kernel_index, uint32_t group_state);

}  // namespace lumra
