// Arithmetic in GF(2^8) with the polynomial 0x11D and generator 2, the field of RAID 6's Q
// parity: Q = sum of 2^j * D_j over the data blocks j of a row.
//
// The log table has 256 entries (log[0] unused), the power table 512 so that a product of two
// logarithms needs no modulo. Pure functions, shared by the kernels and host code.
#pragma once

#include <cstdint>

#include "simt.h"

namespace lumra::dev {

inline constexpr std::uint32_t kGfPolynomial = 0x11D;

struct GfTables {
    const std::uint32_t* log;  // 256
    const std::uint32_t* exp;  // 512
};

// Fills the tables (log of 0 is stored as 0 and never used).
SIMT_DEV void gf_build_tables(std::uint32_t* log, std::uint32_t* exp) {
    std::uint32_t x = 1;
    for (std::uint32_t i = 0; i < 255; ++i) {
        exp[i] = x;
        exp[i + 255] = x;
        log[x] = i;
        x <<= 1;
        if (x & 0x100) x ^= kGfPolynomial;
    }
    exp[510] = exp[0];
    exp[511] = exp[1];
    log[0] = 0;
}

SIMT_DEV std::uint8_t gf_mul(const GfTables& t, std::uint32_t a, std::uint32_t b) {
    if (a == 0 || b == 0) return 0;
    return std::uint8_t(t.exp[t.log[a] + t.log[b]]);
}

// a / b for b != 0.
SIMT_DEV std::uint8_t gf_div(const GfTables& t, std::uint32_t a, std::uint32_t b) {
    if (a == 0) return 0;
    return std::uint8_t(t.exp[t.log[a] + 255 - t.log[b]]);
}

SIMT_DEV std::uint8_t gf_inv(const GfTables& t, std::uint32_t a) { return gf_div(t, 1, a); }

// 2^e for any e >= 0.
SIMT_DEV std::uint8_t gf_pow2(const GfTables& t, std::uint32_t e) {
    return std::uint8_t(t.exp[e % 255]);
}

// Eight field elements packed in a word, each multiplied by 2.
SIMT_DEV std::uint64_t gf_mul2_x8(std::uint64_t v) {
    const std::uint64_t high = v & 0x8080808080808080ull;
    // 0xFF in every byte whose top bit was set (no multiply: none in the CPU build's vector
    // operations, and a 64-bit one is several instructions on the GPU).
    const std::uint64_t full = (high - (high >> 7)) | high;
    return ((v << 1) & 0xFEFEFEFEFEFEFEFEull) ^ (full & 0x1D1D1D1D1D1D1D1Dull);
}

// Coefficients of the recovery of two lost data blocks x < y of a row from P and Q:
// D_x = a * (P ^ Pxy) ^ b * (Q ^ Qxy), D_y = (P ^ Pxy) ^ D_x, where Pxy and Qxy are P and Q
// computed over the row's other data blocks.
struct TwoErasureCoefficients {
    std::uint8_t a;
    std::uint8_t b;
};

SIMT_DEV TwoErasureCoefficients two_erasure_coefficients(const GfTables& t, std::uint32_t x,
                                                         std::uint32_t y) {
    const std::uint32_t gyx = gf_pow2(t, y - x);
    const std::uint32_t denominator = gyx ^ 1u;
    TwoErasureCoefficients c;
    c.a = gf_div(t, gyx, denominator);
    c.b = gf_div(t, gf_inv(t, gf_pow2(t, x)), denominator);
    return c;
}

}  // namespace lumra::dev
