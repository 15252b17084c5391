// P and Q parity and the recovery of lost blocks, against ISA-L and a bitwise field multiply
// written here; the recovered blocks are compared with the data that was erased.
#include <gtest/gtest.h>
#include <isa-l/erasure_code.h>
#include <isa-l/raid.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "parity_engine.h"

namespace lumra::dev {
namespace {

constexpr std::uint32_t kBytes = 4096;

// Multiplication in GF(2^8) mod x^8 + x^4 + x^3 + x^2 + 1, bit by bit.
std::uint8_t slow_mul(std::uint8_t a, std::uint8_t b) {
    std::uint32_t r = 0, x = a;
    for (; b != 0; b >>= 1, x <<= 1) {
        if (x & 0x100) x ^= 0x11D;
        if (b & 1) r ^= x;
    }
    return std::uint8_t(r);
}

struct Tables {
    std::uint32_t log[256];
    std::uint32_t exp[512];
    Tables() { gf_build_tables(log, exp); }
    GfTables view() const { return {log, exp}; }
};

// Page-aligned buffers, as ISA-L's vector routines want them.
struct Pages {
    std::vector<std::uint8_t*> p;
    explicit Pages(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            p.push_back(static_cast<std::uint8_t*>(std::aligned_alloc(4096, kBytes)));
    }
    ~Pages() {
        for (auto* b : p) std::free(b);
    }
    std::uint8_t* operator[](std::size_t i) const { return p[i]; }
};

void fill_random(std::uint8_t* b, std::mt19937& rng) {
    for (std::uint32_t i = 0; i < kBytes; ++i) b[i] = std::uint8_t(rng());
}

// ISA-L's P and Q of k data pages: pq_gen with the data first, then P, then Q.
void isal_pq(const Pages& data, std::uint32_t k, std::uint8_t* p, std::uint8_t* q) {
    std::vector<void*> v;
    for (std::uint32_t j = 0; j < k; ++j) v.push_back(data[j]);
    v.push_back(p);
    v.push_back(q);
    ASSERT_EQ(pq_gen(int(k + 2), int(kBytes), v.data()), 0);
}

TEST(GfMath, TablesAgreeWithIsalAndTheBitwiseProduct) {
    Tables t;
    for (std::uint32_t a = 0; a < 256; ++a) {
        for (std::uint32_t b = 0; b < 256; ++b) {
            const std::uint8_t m = gf_mul(t.view(), a, b);
            ASSERT_EQ(m, slow_mul(std::uint8_t(a), std::uint8_t(b))) << a << "*" << b;
            ASSERT_EQ(m, ::gf_mul(std::uint8_t(a), std::uint8_t(b)));
            if (b != 0) {
                ASSERT_EQ(gf_div(t.view(), m, b), a);
            }
        }
        if (a != 0) {
            EXPECT_EQ(gf_inv(t.view(), a), ::gf_inv(std::uint8_t(a)));
        }
    }
    std::uint8_t x = 1;
    for (std::uint32_t e = 0; e < 600; ++e, x = slow_mul(x, 2))
        ASSERT_EQ(gf_pow2(t.view(), e), x) << e;
    for (std::uint32_t v = 0; v < 256; ++v)
        EXPECT_EQ(gf_mul2_x8(0x0101010101010101ull * v),
                  0x0101010101010101ull * slow_mul(std::uint8_t(v), 2));
    // Bytes of a word are multiplied each on its own.
    std::mt19937_64 rng(3);
    for (int i = 0; i < 10000; ++i) {
        const std::uint64_t v = rng();
        std::uint64_t expected = 0;
        for (int b = 0; b < 8; ++b)
            expected |= std::uint64_t(slow_mul(std::uint8_t(v >> (8 * b)), 2)) << (8 * b);
        ASSERT_EQ(gf_mul2_x8(v), expected) << std::hex << v;
    }
    // A constant times eight packed elements, bit-sliced, and 2^e the same way.
    for (int i = 0; i < 2000; ++i) {
        const std::uint64_t v = rng();
        const std::uint32_t c = std::uint32_t(rng() & 0xFF), e = std::uint32_t(rng() % 300);
        std::uint64_t expected = 0, expected_pow = 0;
        for (int b = 0; b < 8; ++b) {
            const std::uint8_t x = std::uint8_t(v >> (8 * b));
            expected |= std::uint64_t(slow_mul(x, std::uint8_t(c))) << (8 * b);
            expected_pow |= std::uint64_t(gf_mul(t.view(), x, gf_pow2(t.view(), e))) << (8 * b);
        }
        ASSERT_EQ(gf_scale_word(gf_scale(c), v), expected) << std::hex << v << " * " << c;
        ASSERT_EQ(gf_scale_word(gf_scale_pow2(e), v), expected_pow) << std::hex << v << " 2^" << e;
        // The GPU build's form, which doubles the constant as it goes.
        ASSERT_EQ(detail::scale(detail::GfScaleDoubling{0x0101010101010101ull * c}, v), expected)
            << std::hex << v << " * " << c;
        ASSERT_EQ(detail::scale(detail::GfScaleDoubling{gf_pow2_bytes(e)}, v), expected_pow)
            << std::hex << v << " 2^" << e;
    }
}

TEST(Parity, PAndQEqualIsalForEveryRowWidth) {
    std::mt19937 rng(7);
    for (std::uint32_t k = 2; k <= 30; ++k) {
        Pages data(k), ours(2), theirs(2);
        for (std::uint32_t j = 0; j < k; ++j) fill_random(data[j], rng);
        isal_pq(data, k, theirs[0], theirs[1]);
        pq_generate(data.p.data(), k, ours[0], ours[1], kBytes, Lanes{});
        ASSERT_EQ(std::memcmp(ours[0], theirs[0], kBytes), 0) << "P, k " << k;
        ASSERT_EQ(std::memcmp(ours[1], theirs[1], kBytes), 0) << "Q, k " << k;
        std::vector<void*> v(data.p.begin(), data.p.end());
        v.push_back(theirs[0]);
        ASSERT_EQ(xor_gen(int(k + 1), int(kBytes), v.data()), 0);
        ASSERT_EQ(std::memcmp(ours[0], theirs[0], kBytes), 0) << "xor_gen, k " << k;
    }
}

// Every step the build has where the processor runs it: the baseline instruction set's, the
// 32-byte vectors', and the one the processor is given.
enum class Path { kDispatched, kBaseline, kAvx2 };
const Path kPaths[] = {Path::kDispatched, Path::kBaseline, Path::kAvx2};

bool runs(Path path) {
#if defined(LUMRA_PARITY_AVX2)
    if (path == Path::kAvx2) return detail::cpu_has_avx2();
#else
    if (path == Path::kAvx2) return false;
#endif
    return true;
}

void generate(Path path, const std::uint8_t* const* data, std::uint32_t k, std::uint8_t* p,
              std::uint8_t* q, std::uint32_t bytes, Lanes l) {
    switch (path) {
        case Path::kBaseline: return detail::pq_generate_w<detail::Wide>(data, k, p, q, bytes, l);
#if defined(LUMRA_PARITY_AVX2)
        case Path::kAvx2: return detail::pq_generate_avx2(data, k, p, q, bytes, l);
#endif
        default: return pq_generate(data, k, p, q, bytes, l);
    }
}

bool recover(Path path, const GfTables& t, std::uint8_t* const* data, std::uint32_t k, int x,
             int y, const std::uint8_t* p, const std::uint8_t* q, std::uint32_t bytes, Lanes l) {
    switch (path) {
        case Path::kBaseline:
            return detail::recover_data_w<detail::Wide>(t, data, k, x, y, p, q, bytes, l);
#if defined(LUMRA_PARITY_AVX2)
        case Path::kAvx2: return detail::recover_data_avx2(t, data, k, x, y, p, q, bytes, l);
#endif
        default: return recover_data(t, data, k, x, y, p, q, bytes, l);
    }
}

void update(Path path, std::uint8_t* p, std::uint8_t* q, const std::uint8_t* old_data,
            const std::uint8_t* new_data, std::uint32_t j, std::uint32_t bytes, Lanes l) {
    switch (path) {
        case Path::kBaseline:
            return detail::pq_update_w<detail::Wide>(p, q, old_data, new_data, j, bytes, l);
#if defined(LUMRA_PARITY_AVX2)
        case Path::kAvx2: return detail::pq_update_avx2(p, q, old_data, new_data, j, bytes, l);
#endif
        default: return pq_update(p, q, old_data, new_data, j, bytes, l);
    }
}

// P alone (RAID5, no Q buffer) and P with Q: the same parity as ISA-L on one thread and split
// over lanes, and for a length whose last words make no whole step, nothing written past it.
TEST(Parity, PAndPWithQEqualIsalOnOneThreadOverLanesAndForAShortLength) {
    std::mt19937 rng(11);
    for (std::uint32_t k : {2u, 3u, 7u, 30u}) {
        Pages data(k), ours(2), theirs(2);
        for (std::uint32_t j = 0; j < k; ++j) fill_random(data[j], rng);
        isal_pq(data, k, theirs[0], theirs[1]);
        for (const bool with_q : {false, true}) {
            std::uint8_t* q = with_q ? ours[1] : nullptr;
            for (const std::uint32_t lanes : {1u, 3u, 32u}) {
                std::memset(ours[0], 0xEE, kBytes);
                std::memset(ours[1], 0xEE, kBytes);
                for (std::uint32_t lane = 0; lane < lanes; ++lane)
                    pq_generate(data.p.data(), k, ours[0], q, kBytes, Lanes{lane, lanes});
                ASSERT_EQ(std::memcmp(ours[0], theirs[0], kBytes), 0)
                    << "P, k " << k << ", " << lanes << " lanes, Q " << with_q;
                if (with_q) {
                    ASSERT_EQ(std::memcmp(ours[1], theirs[1], kBytes), 0)
                        << "Q, k " << k << ", " << lanes << " lanes";
                }
            }
            // Short, on every step the processor runs.
            for (const Path path : kPaths) {
                if (!runs(path)) continue;
                std::memset(ours[0], 0xEE, kBytes);
                std::memset(ours[1], 0xEE, kBytes);
                for (std::uint32_t lane = 0; lane < 2; ++lane)
                    generate(path, data.p.data(), k, ours[0], q, kBytes - 8, Lanes{lane, 2});
                ASSERT_EQ(std::memcmp(ours[0], theirs[0], kBytes - 8), 0)
                    << "P, k " << k << ", short, path " << int(path);
                if (with_q) {
                    ASSERT_EQ(std::memcmp(ours[1], theirs[1], kBytes - 8), 0) << "Q, k " << k;
                }
                for (std::uint32_t i = kBytes - 8; i < kBytes; ++i) {
                    ASSERT_EQ(ours[0][i], 0xEE) << i;
                    ASSERT_EQ(ours[1][i], 0xEE) << i;
                }
            }
        }
    }
}

struct RecoveryCase {
    std::uint32_t lanes = 1;
    std::uint32_t bytes = kBytes;  // less: a tail after the last whole step, nothing past it
    Path path = Path::kDispatched;
};

// Erases the blocks of `lost` (data indexes; P = k, Q = k + 1), recovers the data from what
// is left and compares with the originals.
void check_recovery(std::uint32_t k, std::vector<std::uint32_t> lost, std::mt19937& rng,
                    RecoveryCase rc = {}) {
    Tables t;
    Pages data(k), parity(2), original(k);
    for (std::uint32_t j = 0; j < k; ++j) {
        fill_random(data[j], rng);
        std::memcpy(original[j], data[j], kBytes);
    }
    isal_pq(data, k, parity[0], parity[1]);
    int x = -1, y = -1;
    bool p_ok = true, q_ok = true;
    for (std::uint32_t l : lost) {
        if (l == k)
            p_ok = false;
        else if (l == k + 1)
            q_ok = false;
        else {
            std::memset(data[l], 0xEE, kBytes);
            if (rc.bytes < kBytes) std::memcpy(data[l] + rc.bytes, original[l] + rc.bytes, kBytes - rc.bytes);
            (x < 0 ? x : y) = int(l);
        }
    }
    if (x < 0) return;
    if (y >= 0 && y < x) std::swap(x, y);
    for (std::uint32_t lane = 0; lane < rc.lanes; ++lane)
        ASSERT_TRUE(recover(rc.path, t.view(), data.p.data(), k, x, y, p_ok ? parity[0] : nullptr,
                            q_ok ? parity[1] : nullptr, rc.bytes, Lanes{lane, rc.lanes}));
    for (std::uint32_t j = 0; j < k; ++j)
        ASSERT_EQ(std::memcmp(data[j], original[j], kBytes), 0)
            << "k " << k << " lost " << x << "," << y << " p " << p_ok << " q " << q_ok << " block "
            << j << " lanes " << rc.lanes << " bytes " << rc.bytes;
}

TEST(Parity, EveryOneAndTwoErasureOfARowIsRecovered) {
    std::mt19937 rng(11);
    for (const Path path : kPaths) {
        if (!runs(path)) continue;
        for (std::uint32_t k : {2u, 3u, 5u, 8u, 30u}) {
            for (std::uint32_t a = 0; a < k + 2; ++a) {
                check_recovery(k, {a}, rng, {1, kBytes, path});
                for (std::uint32_t b = a + 1; b < k + 2; ++b)
                    check_recovery(k, {a, b}, rng, {1, kBytes, path});
            }
        }
    }
    // The lanes of a warp sharing the pages, and a length with words after the last whole
    // step, give the same result: from P, from Q, and from both.
    for (const RecoveryCase rc : {RecoveryCase{32, kBytes}, RecoveryCase{3, kBytes - 8},
                                  RecoveryCase{32, kBytes - 24, Path::kBaseline},
                                  RecoveryCase{3, kBytes - 72, Path::kAvx2}}) {
        if (!runs(rc.path)) continue;
        check_recovery(6, {1}, rng, rc);
        check_recovery(6, {2, 6}, rng, rc);
        check_recovery(6, {1, 4}, rng, rc);
        check_recovery(6, {2, 7}, rng, rc);
    }
}

TEST(Parity, RecoveryRefusesWhatTheParityCannotCover) {
    Tables t;
    Pages data(4), parity(2);
    EXPECT_FALSE(
        recover_data(t.view(), data.p.data(), 4, 1, 2, parity[0], nullptr, kBytes, Lanes{}));
    EXPECT_FALSE(
        recover_data(t.view(), data.p.data(), 4, 1, -1, nullptr, nullptr, kBytes, Lanes{}));
    EXPECT_FALSE(
        recover_data(t.view(), data.p.data(), 4, 4, -1, parity[0], parity[1], kBytes, Lanes{}));
    EXPECT_FALSE(
        recover_data(t.view(), data.p.data(), 4, 2, 1, parity[0], parity[1], kBytes, Lanes{}));
}

// The verdict on a row of k random data blocks whose blocks `damaged` (data indexes; P = k,
// Q = k + 1) were changed after P and Q were computed, each at bytes of its own (`whole`: a
// single block changed in every byte), with `lanes` lanes sharing the page.
std::uint32_t verdict_after(std::uint32_t k, const std::vector<std::uint32_t>& damaged,
                            std::uint32_t lanes, bool whole, std::mt19937& rng) {
    Tables t;
    Pages data(k), read(2), computed(2);
    for (std::uint32_t j = 0; j < k; ++j) fill_random(data[j], rng);
    isal_pq(data, k, read[0], read[1]);
    for (const std::uint32_t b : damaged) {
        std::uint8_t* block = b < k ? data[b] : read[b - k];
        for (std::uint32_t i = whole ? 0 : b; i < kBytes; i += whole ? 1 : 61)
            block[i] ^= std::uint8_t(1 + rng() % 255);
    }
    isal_pq(data, k, computed[0], computed[1]);
    std::uint32_t verdict = 0;
    for (std::uint32_t lane = 0; lane < lanes; ++lane)
        verdict =
            locate_merge(verdict, lane_locate_share(t.view(), read[0], computed[0], read[1],
                                                    computed[1], k, kBytes, Lanes{lane, lanes}));
    return locate_single(verdict);
}

TEST(Parity, TheSyndromesOfARowNameItsOneDamagedBlockAndNoneOfTwo) {
    std::mt19937 rng(53);
    for (const std::uint32_t k : {2u, 4u, 30u}) {
        for (const std::uint32_t lanes : {1u, 32u}) {
            SCOPED_TRACE(testing::Message() << "k " << k << ", " << lanes << " lanes");
            EXPECT_EQ(verdict_after(k, {}, lanes, false, rng), 0u);
            for (std::uint32_t j = 0; j < k; ++j) {
                EXPECT_EQ(verdict_after(k, {j}, lanes, false, rng), kLocateData | j) << j;
                EXPECT_EQ(verdict_after(k, {j}, lanes, true, rng), kLocateData | j) << j;
            }
            EXPECT_EQ(verdict_after(k, {k}, lanes, false, rng), kLocateP);
            EXPECT_EQ(verdict_after(k, {k + 1}, lanes, true, rng), kLocateQ);
            struct Two {
                std::uint32_t a, b;
            };
            for (const Two two : {Two{0, k - 1}, Two{0, k}, Two{k - 1, k + 1}, Two{k, k + 1}})
                EXPECT_EQ(verdict_after(k, {two.a, two.b}, lanes, false, rng), 0u)
                    << two.a << " and " << two.b;
        }
    }
}

TEST(Parity, ReadModifyWriteDeltaEqualsTheParityOfTheNewRow) {
    std::mt19937 rng(3);
    for (std::uint32_t k : {2u, 4u, 29u}) {
        for (std::uint32_t j : {0u, k / 2, k - 1}) {
            for (const RecoveryCase rc :
                 {RecoveryCase{}, RecoveryCase{3, kBytes - 8}, RecoveryCase{1, kBytes, Path::kBaseline},
                  RecoveryCase{3, kBytes - 72, Path::kAvx2}}) {
                if (!runs(rc.path)) continue;
                Pages data(k), parity(2), fresh(2), old_block(1);
                for (std::uint32_t i = 0; i < k; ++i) fill_random(data[i], rng);
                isal_pq(data, k, parity[0], parity[1]);
                std::memcpy(old_block[0], data[j], kBytes);
                fill_random(data[j], rng);
                for (std::uint32_t lane = 0; lane < rc.lanes; ++lane) {
                    const Lanes l{lane, rc.lanes};
                    update(rc.path, parity[0], parity[1], old_block[0], data[j], j, rc.bytes, l);
                }
                // Past the length the old parity stays: the new row's there is the old one's
                // with the old block's tail put back.
                std::memcpy(data[j] + rc.bytes, old_block[0] + rc.bytes, kBytes - rc.bytes);
                isal_pq(data, k, fresh[0], fresh[1]);
                EXPECT_EQ(std::memcmp(parity[0], fresh[0], kBytes), 0)
                    << "P k " << k << " j " << j << " bytes " << rc.bytes;
                EXPECT_EQ(std::memcmp(parity[1], fresh[1], kBytes), 0)
                    << "Q k " << k << " j " << j << " bytes " << rc.bytes;
            }
        }
    }
}

}  // namespace
}  // namespace lumra::dev
