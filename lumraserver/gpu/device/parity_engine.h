// P and Q of a row and the recovery of lost blocks, over whole pages. Every function works on
// the 8-byte words lane, lane + lanes, ... of its buffers (P and Q: on groups of four words
// so), so that the lanes of a warp can share a page (lanes = 1 runs it on one thread).
// Buffers are 8-byte aligned, bytes a multiple of 8.
#pragma once

#include <cstdint>

#include "gf256.h"
#include "simt.h"

namespace lumra::dev {

struct Lanes {
    std::uint32_t lane = 0;
    std::uint32_t count = 1;
};

namespace detail {

SIMT_DEV std::uint64_t gf_mul_word(const GfTables& t, std::uint64_t v, std::uint32_t c) {
    if (c == 0 || v == 0) return 0;
    if (c == 1) return v;
    std::uint64_t out = 0;
    const std::uint32_t lc = t.log[c];
    for (int b = 0; b < 8; ++b) {
        const std::uint32_t x = std::uint32_t(v >> (8 * b)) & 0xFF;
        if (x != 0) out |= std::uint64_t(t.exp[t.log[x] + lc]) << (8 * b);
    }
    return out;
}

SIMT_DEV std::uint64_t mul_pow2_word(std::uint64_t v, std::uint32_t e) {
    for (std::uint32_t i = 0; i < e; ++i) v = gf_mul2_x8(v);
    return v;
}

SIMT_DEV std::uint64_t word(const std::uint8_t* p, std::uint32_t i) {
    return reinterpret_cast<const std::uint64_t*>(p)[i];
}
SIMT_DEV void set_word(std::uint8_t* p, std::uint32_t i, std::uint64_t v) {
    reinterpret_cast<std::uint64_t*>(p)[i] = v;
}

}  // namespace detail

// P (and Q when q is not null) of k data blocks.
SIMT_DEV void pq_generate(const std::uint8_t* const* data, std::uint32_t k, std::uint8_t* p,
                          std::uint8_t* q, std::uint32_t bytes, Lanes l) {
    const std::uint32_t words = bytes / 8;
    if (q == nullptr) {  // P alone (RAID5): no Q to carry along
        if (p == nullptr) return;
        // Four words a step (the CPU build makes vector operations of them), the words past
        // the last whole four one by one; each lane takes every lanes-th four.
        const std::uint32_t fours = words / 4;
        for (std::uint32_t f = l.lane; f < fours; f += l.count) {
            std::uint64_t pv[4] = {0, 0, 0, 0};
            for (std::uint32_t j = 0; j < k; ++j)
                for (std::uint32_t t = 0; t < 4; ++t) pv[t] ^= detail::word(data[j], 4 * f + t);
            for (std::uint32_t t = 0; t < 4; ++t) detail::set_word(p, 4 * f + t, pv[t]);
        }
        for (std::uint32_t i = 4 * fours + l.lane; i < words; i += l.count) {
            std::uint64_t pv = 0;
            for (std::uint32_t j = 0; j < k; ++j) pv ^= detail::word(data[j], i);
            detail::set_word(p, i, pv);
        }
        return;
    }
    // P and Q four words a step as well, as four independent chains.
    const std::uint32_t fours = words / 4;
    for (std::uint32_t f = l.lane; f < fours; f += l.count) {
        const std::uint32_t i = 4 * f;
        std::uint64_t p0 = 0, p1 = 0, p2 = 0, p3 = 0, q0 = 0, q1 = 0, q2 = 0, q3 = 0;
        for (std::uint32_t j = k; j-- > 0;) {
            const std::uint64_t d0 = detail::word(data[j], i), d1 = detail::word(data[j], i + 1),
                                d2 = detail::word(data[j], i + 2), d3 = detail::word(data[j], i + 3);
            p0 ^= d0;
            p1 ^= d1;
            p2 ^= d2;
            p3 ^= d3;
            q0 = gf_mul2_x8(q0) ^ d0;
            q1 = gf_mul2_x8(q1) ^ d1;
            q2 = gf_mul2_x8(q2) ^ d2;
            q3 = gf_mul2_x8(q3) ^ d3;
        }
        if (p != nullptr) {
            detail::set_word(p, i, p0);
            detail::set_word(p, i + 1, p1);
            detail::set_word(p, i + 2, p2);
            detail::set_word(p, i + 3, p3);
        }
        detail::set_word(q, i, q0);
        detail::set_word(q, i + 1, q1);
        detail::set_word(q, i + 2, q2);
        detail::set_word(q, i + 3, q3);
    }
    for (std::uint32_t i = 4 * fours + l.lane; i < words; i += l.count) {
        std::uint64_t pv = 0, qv = 0;
        for (std::uint32_t j = k; j-- > 0;) {
            const std::uint64_t d = detail::word(data[j], i);
            pv ^= d;
            qv = gf_mul2_x8(qv) ^ d;
        }
        if (p != nullptr) detail::set_word(p, i, pv);
        detail::set_word(q, i, qv);
    }
}

// Read-modify-write of one data block j: P ^= D ^ D', Q ^= 2^j (D ^ D'). Either parity may
// be null.
SIMT_DEV void pq_update(std::uint8_t* p, std::uint8_t* q, const std::uint8_t* old_data,
                        const std::uint8_t* new_data, std::uint32_t j, std::uint32_t bytes,
                        Lanes l) {
    const std::uint32_t words = bytes / 8;
    for (std::uint32_t i = l.lane; i < words; i += l.count) {
        const std::uint64_t delta = detail::word(old_data, i) ^ detail::word(new_data, i);
        if (p != nullptr) detail::set_word(p, i, detail::word(p, i) ^ delta);
        if (q != nullptr)
            detail::set_word(q, i, detail::word(q, i) ^ detail::mul_pow2_word(delta, j));
    }
}

// Recovers the lost data blocks x (and y > x when y >= 0) of a row in place: data[x] and
// data[y] are the output buffers, every other data[j] holds its block. One lost block needs P
// or Q; two need both. Returns false when the parity present cannot recover the loss.
SIMT_DEV bool recover_data(const GfTables& t, std::uint8_t* const* data, std::uint32_t k, int x,
                           int y, const std::uint8_t* p, const std::uint8_t* q, std::uint32_t bytes,
                           Lanes l) {
    if (x < 0 || std::uint32_t(x) >= k) return false;
    if (y >= 0 && (y <= x || std::uint32_t(y) >= k || p == nullptr || q == nullptr)) return false;
    if (y < 0 && p == nullptr && q == nullptr) return false;
    const std::uint32_t words = bytes / 8;
    if (y < 0 && p != nullptr) {
        for (std::uint32_t i = l.lane; i < words; i += l.count) {
            std::uint64_t v = detail::word(p, i);
            for (std::uint32_t j = 0; j < k; ++j)
                if (int(j) != x) v ^= detail::word(data[j], i);
            detail::set_word(data[x], i, v);
        }
        return true;
    }
    if (y < 0) {
        const std::uint32_t inv = gf_inv(t, gf_pow2(t, std::uint32_t(x)));
        for (std::uint32_t i = l.lane; i < words; i += l.count) {
            std::uint64_t qx = 0;
            for (std::uint32_t j = k; j-- > 0;) {
                qx = gf_mul2_x8(qx);
                if (int(j) != x) qx ^= detail::word(data[j], i);
            }
            detail::set_word(data[x], i, detail::gf_mul_word(t, detail::word(q, i) ^ qx, inv));
        }
        return true;
    }
    const TwoErasureCoefficients c =
        two_erasure_coefficients(t, std::uint32_t(x), std::uint32_t(y));
    for (std::uint32_t i = l.lane; i < words; i += l.count) {
        std::uint64_t pxy = 0, qxy = 0;
        for (std::uint32_t j = k; j-- > 0;) {
            qxy = gf_mul2_x8(qxy);
            if (int(j) != x && int(j) != y) {
                const std::uint64_t d = detail::word(data[j], i);
                pxy ^= d;
                qxy ^= d;
            }
        }
        const std::uint64_t pd = detail::word(p, i) ^ pxy;
        const std::uint64_t qd = detail::word(q, i) ^ qxy;
        const std::uint64_t dx = detail::gf_mul_word(t, pd, c.a) ^ detail::gf_mul_word(t, qd, c.b);
        detail::set_word(data[x], i, dx);
        detail::set_word(data[y], i, pd ^ dx);
    }
    return true;
}

}  // namespace lumra::dev
