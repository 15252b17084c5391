// P and Q of a row and the recovery of lost blocks, over whole pages. Every function works on
// its lane's share of the buffers: steps of kStepWords 8-byte words, step f at word
// f * kStepWords for f = lane, lane + lanes, ..., then the words after the last whole step one
// by one, so that the lanes of a warp share a page (lanes = 1 runs it on one thread). No
// branch per block inside a step: lost blocks split the loop over the row instead.
// Buffers are 8-byte aligned, bytes a multiple of 8.
#pragma once

#include <cstdint>
#include <type_traits>

#include "gf256.h"
#include "simt.h"

namespace lumra::dev {

#if defined(LUMRA_SIMT_CPU)
// Lanes::to of a lane whose share is its stretch of the call alone.
inline constexpr std::uint32_t kStretchOfCall = ~0u;
// Shares cut from a job start and end on multiples of this many words (of every step's).
inline constexpr std::uint32_t kShareWords = 8;
#endif

struct Lanes {
    std::uint32_t lane = 0;
    std::uint32_t count = 1;
#if defined(LUMRA_SIMT_CPU)
    // Where the stand-in's build counts the words this lane handles (tests and benchmarks read
    // how evenly a warp shares its pages); none: not counted. Each lane has a word of its own.
    std::uint64_t* words = nullptr;
    // The stand-in's build, a share cut from a whole job of the warp (warp_team.h): the words
    // [from, to) of every buffer of the call, `from` a multiple of every step's words.
    std::uint32_t from = 0;
    std::uint32_t to = kStretchOfCall;
#endif
};

#if defined(LUMRA_SIMT_CPU)
// A step's vector stays in registers only where every helper is inlined; no vector crosses a
// call (whose ABI would differ with the instruction set).
#define LUMRA_STEP_INLINE __attribute__((always_inline))
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
#else
#define LUMRA_STEP_INLINE
#endif

namespace detail {
#if defined(LUMRA_SIMT_CPU)
// A step of the CPU build: two vectors as two independent chains, of 16 bytes (the build's
// baseline instruction set) or, where the processor has them, 32.
template <class V>
struct Pair {
    V a, b;
};
template <class V>
LUMRA_STEP_INLINE inline Pair<V> operator^(Pair<V> x, Pair<V> y) { return {x.a ^ y.a, x.b ^ y.b}; }
template <class V>
LUMRA_STEP_INLINE inline Pair<V> operator|(Pair<V> x, Pair<V> y) { return {x.a | y.a, x.b | y.b}; }
template <class V>
LUMRA_STEP_INLINE inline Pair<V> operator-(Pair<V> x, Pair<V> y) { return {x.a - y.a, x.b - y.b}; }
template <class V>
LUMRA_STEP_INLINE inline Pair<V> operator&(Pair<V> x, std::uint64_t c) { return {x.a & c, x.b & c}; }
template <class V>
LUMRA_STEP_INLINE inline Pair<V> operator<<(Pair<V> x, int n) { return {x.a << n, x.b << n}; }
template <class V>
LUMRA_STEP_INLINE inline Pair<V> operator>>(Pair<V> x, int n) { return {x.a >> n, x.b >> n}; }
template <class V>
LUMRA_STEP_INLINE inline Pair<V> operator>>(Pair<V> x, std::uint32_t n) { return x >> int(n); }
template <class V>
LUMRA_STEP_INLINE inline Pair<V>& operator^=(Pair<V>& x, Pair<V> y) { return x = x ^ y; }
typedef std::uint64_t V2 __attribute__((vector_size(16)));
typedef std::uint64_t V4 __attribute__((vector_size(32)));
// The same vectors seen as bytes, for the operations that work byte by byte (signed: for the
// compare on the top bit).
typedef unsigned char B16 __attribute__((vector_size(16)));
typedef unsigned char B32 __attribute__((vector_size(32)));
typedef signed char S16 __attribute__((vector_size(16)));
typedef signed char S32 __attribute__((vector_size(32)));
template <class V>
using BytesOf = std::conditional_t<sizeof(V) == 16, B16, B32>;
template <class V>
using SignedBytesOf = std::conditional_t<sizeof(V) == 16, S16, S32>;
using Wide = Pair<V2>;
using WideAvx2 = Pair<V4>;
#else
// One word a step: lane i on word i, so that a warp's load of a step is one 256-byte stretch
// of the page.
using Wide = std::uint64_t;
#endif
}  // namespace detail


namespace detail {

template <class W>
SIMT_DEV LUMRA_STEP_INLINE W load(const std::uint8_t* p, std::uint32_t i) {
#if defined(LUMRA_SIMT_CPU)
    if constexpr (std::is_same_v<W, std::uint64_t>) {
        W v;
        __builtin_memcpy(&v, p + 8ull * i, sizeof v);
        return v;
    } else {  // a pair: each vector on its own, so that both stay in registers
        using V = decltype(W::a);
        W v;
        __builtin_memcpy(&v.a, p + 8ull * i, sizeof(V));
        __builtin_memcpy(&v.b, p + 8ull * i + sizeof(V), sizeof(V));
        return v;
    }
#else
    return *reinterpret_cast<const W*>(p + 8ull * i);
#endif
}

template <class W>
SIMT_DEV LUMRA_STEP_INLINE void store(std::uint8_t* p, std::uint32_t i, W v) {
#if defined(LUMRA_SIMT_CPU)
    if constexpr (std::is_same_v<W, std::uint64_t>) {
        __builtin_memcpy(p + 8ull * i, &v, sizeof v);
    } else {
        using V = decltype(W::a);
        __builtin_memcpy(p + 8ull * i, &v.a, sizeof(V));
        __builtin_memcpy(p + 8ull * i + sizeof(V), &v.b, sizeof(V));
    }
#else
    *reinterpret_cast<W*>(p + 8ull * i) = v;
#endif
}

// gf_mul2_x8 and gf_scale_word on a step's words.
template <class W>
SIMT_DEV LUMRA_STEP_INLINE W mul2(W v) {
    const W high = v & 0x8080808080808080ull;
    const W full = (high - (high >> 7)) | high;
    return ((v << 1) & 0xFEFEFEFEFEFEFEFEull) ^ (full & 0x1D1D1D1D1D1D1D1Dull);
}
#if defined(LUMRA_SIMT_CPU)
// A vector step doubles byte by byte: a byte whose top bit is set (negative) takes the
// reduction, and adding a byte to itself shifts it without carrying into its neighbour. Four
// vector operations where the word form takes seven.
// (No vector is passed or returned by value outside a Pair: its calling convention would
// depend on the instruction set.)
template <class V>
SIMT_DEV LUMRA_STEP_INLINE void mul2_bytes(V& v) {
    using B = BytesOf<V>;
    const B x = reinterpret_cast<B>(v);
    const B top = reinterpret_cast<B>(reinterpret_cast<SignedBytesOf<V>>(v) < 0);
    v = reinterpret_cast<V>((x + x) ^ (top & 0x1D));
}
template <class V>
SIMT_DEV LUMRA_STEP_INLINE Pair<V> mul2(Pair<V> v) {
    mul2_bytes(v.a);
    mul2_bytes(v.b);
    return v;
}
#endif

template <class W>
SIMT_DEV LUMRA_STEP_INLINE W scale(const GfScale& s, W v) {
    W out = v ^ v;
    for (std::uint32_t b = 0; b < 8; ++b) {
        const W bit = (v >> b) & 0x0101010101010101ull;
        out ^= ((bit << 8) - bit) & s.m[b];
    }
    return out;
}

// A constant held as itself (in every byte), doubled bit by bit as a step multiplies by it
// instead of holding its eight multiples: two registers instead of sixteen.
struct GfScaleDoubling {
    std::uint64_t c;
};

template <class W>
SIMT_DEV LUMRA_STEP_INLINE W scale(GfScaleDoubling s, W v) {
    W out = v ^ v;
    std::uint64_t m = s.c;
    for (std::uint32_t b = 0; b < 8; ++b) {
        const W bit = (v >> b) & 0x0101010101010101ull;
        out ^= ((bit << 8) - bit) & m;
        m = gf_mul2_x8(m);
    }
    return out;
}

// The constants the steps multiply by. The CPU build holds every multiple (vector registers
// are plenty) and, for the steps of 32-byte vectors, the products of the sixteen low and the
// sixteen high nibbles, which a byte shuffle looks up (the processors with those vectors have
// the shuffle; the baseline of 16-byte vectors has not, and stays bit-sliced); the GPU build
// doubles, since a two-block recovery holds two constants beside its page loop in a function
// whose registers the leader's role shares.
#if defined(LUMRA_SIMT_CPU)
struct StepScale {
    GfScale g;
    B32 lo, hi;  // the products of each nibble value, in both 16-byte halves
};
// Built once a call, so cheap beside a page of small rows: each product is the one of the
// value without its lowest bit and the multiple of that bit.
SIMT_DEV StepScale step_scale_of(const GfScale& g) {
    std::uint8_t lo[16], hi[16];
    lo[0] = hi[0] = 0;
    for (std::uint32_t n = 1; n < 16; ++n) {
        const std::uint32_t bit = std::uint32_t(__builtin_ctz(n));
        lo[n] = std::uint8_t(lo[n & (n - 1)] ^ std::uint8_t(g.m[bit]));
        hi[n] = std::uint8_t(hi[n & (n - 1)] ^ std::uint8_t(g.m[bit + 4]));
    }
    StepScale s{g, B32{}, B32{}};
    for (std::uint32_t half = 0; half < 2; ++half) {
        __builtin_memcpy(reinterpret_cast<std::uint8_t*>(&s.lo) + 16 * half, lo, 16);
        __builtin_memcpy(reinterpret_cast<std::uint8_t*>(&s.hi) + 16 * half, hi, 16);
    }
    return s;
}
SIMT_DEV StepScale step_scale(std::uint32_t c) { return step_scale_of(gf_scale(c)); }
SIMT_DEV StepScale step_scale_pow2(std::uint32_t e) { return step_scale_of(gf_scale_pow2(e)); }

template <class W>
SIMT_DEV LUMRA_STEP_INLINE W scale(const StepScale& s, W v) {
    return scale(s.g, v);
}

#if defined(__x86_64__)
// t[i] for every byte i (each 0 to 15) of a 32-byte vector: the processor's byte shuffle
// within each 16-byte half. Written out as the instruction: the compiler's generic shuffle
// would have to cross the halves, and the intrinsic cannot be inlined into the step templates,
// which are compiled for the baseline and take the wide instructions only where they are
// inlined into the functions built for them (the only callers of 32-byte steps).
SIMT_DEV LUMRA_STEP_INLINE void nibble_lookup(const B32& t, const B32& i, B32& out) {
    asm("vpshufb %2, %1, %0" : "=x"(out) : "x"(t), "x"(i));
}

template <class V>
SIMT_DEV LUMRA_STEP_INLINE void scale_bytes(const StepScale& s, V& v) {
    const B32 low = reinterpret_cast<B32>(v) & 0x0F;
    const B32 high = reinterpret_cast<B32>(v >> 4) & 0x0F;
    B32 from_low, from_high;
    nibble_lookup(s.lo, low, from_low);
    nibble_lookup(s.hi, high, from_high);
    v = reinterpret_cast<V>(from_low ^ from_high);
}
#endif

template <class V>
SIMT_DEV LUMRA_STEP_INLINE Pair<V> scale(const StepScale& s, Pair<V> v) {
#if defined(__x86_64__)
    if constexpr (sizeof(V) == 32) {
        scale_bytes(s, v.a);
        scale_bytes(s, v.b);
        return v;
    }
#endif
    return scale(s.g, v);
}
#else
using StepScale = GfScaleDoubling;
SIMT_DEV StepScale step_scale(std::uint32_t c) { return {0x0101010101010101ull * (c & 0xFFu)}; }
SIMT_DEV StepScale step_scale_pow2(std::uint32_t e) { return {gf_pow2_bytes(e)}; }
#endif

// Whether any word of a step is not zero.
SIMT_DEV LUMRA_STEP_INLINE bool nonzero(std::uint64_t v) { return v != 0; }
#if defined(LUMRA_SIMT_CPU)
template <class V>
SIMT_DEV LUMRA_STEP_INLINE bool nonzero(Pair<V> v) {
    const V x = v.a | v.b;
    std::uint64_t any = 0;
    for (std::uint32_t i = 0; i < sizeof(V) / 8; ++i) any |= x[i];
    return any != 0;
}
#endif

// Runs step(W{}, i) over the lane's share of `words` words: W = Wide for the whole steps of
// kStepWords words, std::uint64_t for the words after the last one. On the GPU lane i takes
// steps i, i + lanes, ..., so that each step of the warp is one coalesced stretch. The
// stand-in's executor runs a warp's lanes one after the other on one core: there lane i takes
// the i-th stretch of steps instead, so that the lanes walk the buffers in order, as one
// thread would and as the core's prefetcher expects (interleaved shares leave every lane with
// a few lines of each page, each a miss of its own). The same lane gets the same share in every
// call of the same length, as on the GPU.
template <class Wide, class F>
SIMT_DEV LUMRA_STEP_INLINE void for_lane_steps(std::uint32_t words, Lanes l, F&& step) {
    constexpr std::uint32_t kStepWords = sizeof(Wide) / 8;
    const std::uint32_t steps = words / kStepWords;
#if defined(LUMRA_SIMT_CPU)
    static_assert(kShareWords % kStepWords == 0, "a share starts on a whole step");
    if (l.to != kStretchOfCall) {
        // A share of a job that lies apart from the other lanes' shares: no turn for them.
        const std::uint32_t to = l.to < words ? l.to : words;
        const std::uint32_t from = l.from < to ? l.from : to;
        const std::uint32_t last = to / kStepWords;
        for (std::uint32_t f = from / kStepWords; f < last; ++f) step(Wide{}, f * kStepWords);
        if constexpr (kStepWords > 1)
            for (std::uint32_t i = last * kStepWords > from ? last * kStepWords : from; i < to; ++i)
                step(std::uint64_t{}, i);
        if (l.words != nullptr) *l.words += to - from;
        simt::cpu::note_work();
        return;
    }
    const std::uint32_t per = steps / l.count, extra = steps % l.count;
    const std::uint32_t begin = l.lane * per + (l.lane < extra ? l.lane : extra);
    const std::uint32_t end = begin + per + (l.lane < extra ? 1 : 0);
    std::uint64_t mine = std::uint64_t(end - begin) * kStepWords;
    for (std::uint32_t f = begin; f < end; ++f) step(Wide{}, f * kStepWords);
#else
    // Not unrolled: the copies of a step would hold their words side by side, in a function
    // whose registers the leader's role shares (the warp's other steps keep the loads in
    // flight).
#pragma unroll 1
    for (std::uint32_t f = l.lane; f < steps; f += l.count) step(Wide{}, f * kStepWords);
#endif
    if constexpr (kStepWords > 1) {
        for (std::uint32_t i = steps * kStepWords + l.lane; i < words; i += l.count) {
            step(std::uint64_t{}, i);
#if defined(LUMRA_SIMT_CPU)
            ++mine;
#endif
        }
    }
#if defined(LUMRA_SIMT_CPU)
    if (l.words != nullptr) *l.words += mine;
    // The other lanes take their share of the same pages before this one goes on to the next.
    if (l.count > 1) simt::cpu::note_stores(std::uint32_t(mine));
#endif
}

// The step at word i of data blocks hi - 1 down to lo: P ^= D_j, and (WithQ) Q = 2 Q ^ D_j,
// the Horner form of Q = sum 2^j D_j.
template <bool WithQ, class W>
SIMT_DEV LUMRA_STEP_INLINE void chain(const std::uint8_t* const* data, std::uint32_t hi, std::uint32_t lo,
                    std::uint32_t i, W& p, W& q) {
#if !defined(LUMRA_SIMT_CPU)
#pragma unroll 1  // as for_lane_steps' loop
#endif
    for (std::uint32_t j = hi; j-- > lo;) {
        const W v = load<W>(data[j], i);
        p ^= v;
        if constexpr (WithQ) q = mul2(q) ^ v;
    }
}

// P and (WithQ) Q of the row's data blocks other than x and y (y > x, or y < 0 for none); a
// block left out of Q's Horner chain still takes its doubling.
template <bool WithQ, class W>
SIMT_DEV LUMRA_STEP_INLINE void sums_without(const std::uint8_t* const* data, std::uint32_t k, std::uint32_t x,
                           int y, std::uint32_t i, W& p, W& q) {
    std::uint32_t hi = k;
    if (y >= 0) {
        chain<WithQ>(data, hi, std::uint32_t(y) + 1, i, p, q);
        if constexpr (WithQ) q = mul2(q);
        hi = std::uint32_t(y);
    }
    chain<WithQ>(data, hi, x + 1, i, p, q);
    if constexpr (WithQ) q = mul2(q);
    chain<WithQ>(data, x, 0, i, p, q);
}

template <class Wide>
SIMT_DEV LUMRA_STEP_INLINE void pq_generate_w(const std::uint8_t* const* data, std::uint32_t k, std::uint8_t* p,
                          std::uint8_t* q, std::uint32_t bytes, Lanes l) {
    if ((p == nullptr && q == nullptr) || k == 0) return;
    for_lane_steps<Wide>(bytes / 8, l, [&](auto zero, std::uint32_t i) LUMRA_STEP_INLINE {
        using W = decltype(zero);
        // The top block starts both chains (Q's Horner form doubles nothing before it).
        W pv = load<W>(data[k - 1], i), qv = pv;
        if (q == nullptr) {  // P alone (RAID5): no Q to carry along
            chain<false>(data, k - 1, 0, i, pv, qv);
        } else {
            chain<true>(data, k - 1, 0, i, pv, qv);
            store(q, i, qv);
        }
        if (p != nullptr) store(p, i, pv);
    });
}

template <class Wide>
SIMT_DEV LUMRA_STEP_INLINE void pq_update_w(std::uint8_t* p, std::uint8_t* q, const std::uint8_t* old_data,
                        const std::uint8_t* new_data, std::uint32_t j, std::uint32_t bytes,
                        Lanes l) {
    const StepScale s = step_scale_pow2(j);
    for_lane_steps<Wide>(bytes / 8, l, [&](auto zero, std::uint32_t i) LUMRA_STEP_INLINE {
        using W = decltype(zero);
        const W delta = load<W>(old_data, i) ^ load<W>(new_data, i);
        if (p != nullptr) store(p, i, load<W>(p, i) ^ delta);
        if (q != nullptr) store(q, i, load<W>(q, i) ^ scale(s, delta));
    });
}

template <class Wide>
SIMT_DEV LUMRA_STEP_INLINE bool recover_data_w(const GfTables& t, std::uint8_t* const* data, std::uint32_t k, int x,
                           int y, const std::uint8_t* p, const std::uint8_t* q, std::uint32_t bytes,
                           Lanes l) {
    if (x < 0 || std::uint32_t(x) >= k) return false;
    if (y >= 0 && (y <= x || std::uint32_t(y) >= k || p == nullptr || q == nullptr)) return false;
    if (y < 0 && p == nullptr && q == nullptr) return false;
    const std::uint32_t words = bytes / 8;
    const std::uint32_t ux = std::uint32_t(x);
    const std::uint8_t* const* in = data;
    if (y < 0 && p != nullptr) {  // D_x = P ^ the others
        for_lane_steps<Wide>(words, l, [&](auto zero, std::uint32_t i) LUMRA_STEP_INLINE {
            using W = decltype(zero);
            W v = load<W>(p, i), unused = zero;
            sums_without<false>(in, k, ux, -1, i, v, unused);
            store(data[ux], i, v);
        });
        return true;
    }
    if (y < 0) {  // D_x = 2^-x (Q ^ Q of the others)
        const StepScale inv = step_scale(gf_inv(t, gf_pow2(t, ux)));
        for_lane_steps<Wide>(words, l, [&](auto zero, std::uint32_t i) LUMRA_STEP_INLINE {
            using W = decltype(zero);
            W pv = zero, qv = zero;
            sums_without<true>(in, k, ux, -1, i, pv, qv);
            store(data[ux], i, scale(inv, load<W>(q, i) ^ qv));
        });
        return true;
    }
    const TwoErasureCoefficients c = two_erasure_coefficients(t, ux, std::uint32_t(y));
    const StepScale a = step_scale(c.a), b = step_scale(c.b);
    for_lane_steps<Wide>(words, l, [&](auto zero, std::uint32_t i) LUMRA_STEP_INLINE {
        using W = decltype(zero);
        W pv = zero, qv = zero;
        sums_without<true>(in, k, ux, y, i, pv, qv);
        const W pd = load<W>(p, i) ^ pv;
        const W qd = load<W>(q, i) ^ qv;
        const W dx = scale(a, pd) ^ scale(b, qd);
        store(data[ux], i, dx);
        store(data[y], i, pd ^ dx);
    });
    return true;
}

#if defined(LUMRA_SIMT_CPU) && defined(__x86_64__)
// The CPU build runs the steps with 32-byte vectors where the processor has them (wider ones
// were measured no faster: the steps are held by the loads and stores of the caches).
inline bool cpu_has_avx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
__attribute__((target("avx2"))) inline void pq_generate_avx2(const std::uint8_t* const* data,
                                                             std::uint32_t k, std::uint8_t* p,
                                                             std::uint8_t* q, std::uint32_t bytes,
                                                             Lanes l) {
    pq_generate_w<WideAvx2>(data, k, p, q, bytes, l);
}
__attribute__((target("avx2"))) inline void pq_update_avx2(std::uint8_t* p, std::uint8_t* q,
                                                           const std::uint8_t* old_data,
                                                           const std::uint8_t* new_data,
                                                           std::uint32_t j, std::uint32_t bytes,
                                                           Lanes l) {
    pq_update_w<WideAvx2>(p, q, old_data, new_data, j, bytes, l);
}
__attribute__((target("avx2"))) inline bool recover_data_avx2(
    const GfTables& t, std::uint8_t* const* data, std::uint32_t k, int x, int y,
    const std::uint8_t* p, const std::uint8_t* q, std::uint32_t bytes, Lanes l) {
    return recover_data_w<WideAvx2>(t, data, k, x, y, p, q, bytes, l);
}
#define LUMRA_PARITY_AVX2 1
#endif

}  // namespace detail

// P (and Q when q is not null) of k data blocks.
SIMT_DEV void pq_generate(const std::uint8_t* const* data, std::uint32_t k, std::uint8_t* p,
                          std::uint8_t* q, std::uint32_t bytes, Lanes l) {
#if defined(LUMRA_PARITY_AVX2)
    if (detail::cpu_has_avx2()) return detail::pq_generate_avx2(data, k, p, q, bytes, l);
#endif
    detail::pq_generate_w<detail::Wide>(data, k, p, q, bytes, l);
}

// Read-modify-write of one data block j: P ^= D ^ D', Q ^= 2^j (D ^ D'). Either parity may
// be null.
SIMT_DEV void pq_update(std::uint8_t* p, std::uint8_t* q, const std::uint8_t* old_data,
                        const std::uint8_t* new_data, std::uint32_t j, std::uint32_t bytes,
                        Lanes l) {
#if defined(LUMRA_PARITY_AVX2)
    if (detail::cpu_has_avx2())
        return detail::pq_update_avx2(p, q, old_data, new_data, j, bytes, l);
#endif
    detail::pq_update_w<detail::Wide>(p, q, old_data, new_data, j, bytes, l);
}

// Whether the lane's share of two buffers differs (the lanes' answers together say whether
// the buffers are equal).
SIMT_DEV bool lane_share_differs(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t bytes,
                                 Lanes l) {
    bool differs = false;
    detail::for_lane_steps<detail::Wide>(bytes / 8, l, [&](auto zero, std::uint32_t i) {
        using W = decltype(zero);
        differs = differs || detail::nonzero(detail::load<W>(a, i) ^ detail::load<W>(b, i));
    });
    return differs;
}

// The verdict (gf256.h, locate_byte) of the lane's share of a RAID 6 row's syndromes: P and Q
// as read beside P and Q computed from the data as read. Word by word: a word in which both
// agree, most of them, costs no lookup.
SIMT_DEV std::uint32_t lane_locate_share(const GfTables& t, const std::uint8_t* p_read,
                                         const std::uint8_t* p_new, const std::uint8_t* q_read,
                                         const std::uint8_t* q_new, std::uint32_t k,
                                         std::uint32_t bytes, Lanes l) {
    std::uint32_t verdict = 0;
    detail::for_lane_steps<std::uint64_t>(bytes / 8, l, [&](std::uint64_t, std::uint32_t i) {
        const std::uint64_t sp =
            detail::load<std::uint64_t>(p_read, i) ^ detail::load<std::uint64_t>(p_new, i);
        const std::uint64_t sq =
            detail::load<std::uint64_t>(q_read, i) ^ detail::load<std::uint64_t>(q_new, i);
        if ((sp | sq) == 0) return;
        for (std::uint32_t b = 0; b < 64; b += 8)
            verdict = locate_merge(verdict, locate_byte(t, std::uint32_t(sp >> b) & 0xFFu,
                                                        std::uint32_t(sq >> b) & 0xFFu, k));
    });
    return verdict;
}

// Recovers the lost data blocks x (and y > x when y >= 0) of a row in place: data[x] and
// data[y] are the output buffers, every other data[j] holds its block. One lost block needs P
// or Q; two need both. Returns false when the parity present cannot recover the loss.
SIMT_DEV bool recover_data(const GfTables& t, std::uint8_t* const* data, std::uint32_t k, int x,
                           int y, const std::uint8_t* p, const std::uint8_t* q, std::uint32_t bytes,
                           Lanes l) {
#if defined(LUMRA_PARITY_AVX2)
    if (detail::cpu_has_avx2()) return detail::recover_data_avx2(t, data, k, x, y, p, q, bytes, l);
#endif
    return detail::recover_data_w<detail::Wide>(t, data, k, x, y, p, q, bytes, l);
}

}  // namespace lumra::dev

#if defined(LUMRA_SIMT_CPU)
#pragma GCC diagnostic pop
#endif
#undef LUMRA_STEP_INLINE
