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

// Multiplication of eight packed field elements by one constant c, bit-sliced: c * v is the
// XOR over the bits b of each byte of v of c * 2^b, so a word costs a few shifts, masks and
// XORs per bit and no table lookup (vector operations in the CPU build, no shared-memory bank
// conflicts on the GPU). m[b] holds c * 2^b in every byte.
struct GfScale {
    std::uint64_t m[8];
};

// The scale for the constant whose value is in every byte of `c_bytes`.
SIMT_DEV GfScale gf_scale_of(std::uint64_t c_bytes) {
    GfScale s;
    for (std::uint32_t b = 0; b < 8; ++b) {
        s.m[b] = c_bytes;
        c_bytes = gf_mul2_x8(c_bytes);
    }
    return s;
}

SIMT_DEV GfScale gf_scale(std::uint32_t c) {
    return gf_scale_of(0x0101010101010101ull * (c & 0xFFu));
}

// 2^e in every byte of a word (no tables: e doublings of 1).
SIMT_DEV std::uint64_t gf_pow2_bytes(std::uint32_t e) {
    std::uint64_t c = 0x0101010101010101ull;
    for (std::uint32_t i = 0; i < e % 255; ++i) c = gf_mul2_x8(c);
    return c;
}

// The scale for 2^e.
SIMT_DEV GfScale gf_scale_pow2(std::uint32_t e) { return gf_scale_of(gf_pow2_bytes(e)); }

SIMT_DEV std::uint64_t gf_scale_word(const GfScale& s, std::uint64_t v) {
    std::uint64_t out = 0;
    for (std::uint32_t b = 0; b < 8; ++b) {
        // 0xFF in every byte whose bit b is set (the subtract borrows only inside the byte).
        const std::uint64_t bit = (v >> b) & 0x0101010101010101ull;
        out ^= ((bit << 8) - bit) & s.m[b];
    }
    return out;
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

// Which one block of a RAID 6 row is wrong, from its syndromes: P' (P as read ^ P of the data
// as read) and Q' (the same for Q), byte by byte. A damaged data block z leaves P' = e and
// Q' = 2^z e in every byte it changed, a damaged P leaves Q' zero and a damaged Q leaves P'
// zero. A verdict gathers the bytes of a page or of a share of it: the kinds of block they
// point at and, for a data block, which one (bits 0-7); bytes that point at no block of the
// row, or at a second data block, mix it.
inline constexpr std::uint32_t kLocateData = 1u << 8;
inline constexpr std::uint32_t kLocateP = 1u << 9;
inline constexpr std::uint32_t kLocateQ = 1u << 10;
inline constexpr std::uint32_t kLocateMixed = 1u << 11;

// The verdict of one byte of each syndrome, for a row of k data blocks.
SIMT_DEV std::uint32_t locate_byte(const GfTables& t, std::uint32_t sp, std::uint32_t sq,
                                   std::uint32_t k) {
    if (sq == 0) return sp == 0 ? 0u : kLocateP;
    if (sp == 0) return kLocateQ;
    const std::uint32_t z = (t.log[sq] + 255 - t.log[sp]) % 255;
    return z < k ? kLocateData | z : kLocateMixed;
}

SIMT_DEV std::uint32_t locate_merge(std::uint32_t a, std::uint32_t b) {
    if ((a & b & kLocateData) != 0 && ((a ^ b) & 0xFFu) != 0) return a | b | kLocateMixed;
    return a | b;
}

// The block a verdict of a whole row names, the verdict itself when it names exactly one;
// 0 when none is wrong or no single block explains every byte.
SIMT_DEV std::uint32_t locate_single(std::uint32_t v) {
    const std::uint32_t kinds = v & (kLocateData | kLocateP | kLocateQ | kLocateMixed);
    return kinds == kLocateData || kinds == kLocateP || kinds == kLocateQ ? v : 0u;
}

}  // namespace lumra::dev
