// The parity code of the CPU build on one thread, 4 KiB pages, against ISA-L doing the same
// work: P (xor_gen), P and Q (pq_gen), the recovery of one lost block from P (xor_gen over the
// others and P) and from Q, and of two lost blocks from P and Q (ec_encode_data with the
// decoding rows). Every figure is MiB/s of data blocks of a row; the ratio is ours / ISA-L.
// Ours and ISA-L's take turns, a pass over the rows each, so that both meet the same machine.
// The results are compared with ISA-L's. Run by hand:
//   parity_benchmark [seconds per figure, default 0.3] [step: widest (default), avx2, baseline]
// (the step of the vectors that the processor's widest instructions give, or a narrower one,
// as a processor without them would run).
#include <isa-l/erasure_code.h>
#include <isa-l/raid.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "parity_engine.h"

namespace {

using lumra::dev::GfTables;
using lumra::dev::Lanes;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kBytes = 4096;
constexpr std::uint32_t kRows = 32;  // rows cycled through: the pages stay in the caches

double g_seconds = 0.3;

// The parity functions of the step measured.
struct Step {
    const char* name;
    void (*generate)(const std::uint8_t* const*, std::uint32_t, std::uint8_t*, std::uint8_t*,
                     std::uint32_t, Lanes);
    bool (*recover)(const GfTables&, std::uint8_t* const*, std::uint32_t, int, int,
                    const std::uint8_t*, const std::uint8_t*, std::uint32_t, Lanes);
};
Step g_step{"widest", lumra::dev::pq_generate, lumra::dev::recover_data};

// Runs ours and ISA-L's `f(row)` over the rows in turns of a pass over all rows each, until
// the time is up; returns MiB/s of k data pages per call of each. Taking turns, both meet
// whatever else the machine does at the time alike.
struct Rates {
    double ours, theirs;
};
Rates rates(std::uint32_t k, const std::function<void(std::uint32_t)>& ours,
            const std::function<void(std::uint32_t)>& theirs) {
    const std::function<void(std::uint32_t)>* f[2] = {&ours, &theirs};
    double spent[2] = {0, 0};
    for (auto* g : f)
        for (std::uint32_t r = 0; r < kRows; ++r) (*g)(r);  // warm
    std::uint64_t passes = 0;
    do {
        for (int side = 0; side < 2; ++side) {
            const auto t0 = Clock::now();
            for (std::uint32_t r = 0; r < kRows; ++r) (*f[side])(r);
            spent[side] += std::chrono::duration<double>(Clock::now() - t0).count();
        }
        ++passes;
    } while (spent[0] + spent[1] < 2 * g_seconds);
    const double mib = double(passes * kRows) * k * kBytes / (1 << 20);
    return {mib / spent[0], mib / spent[1]};
}

struct Row {
    // k data, P, Q, then two output pages.
    std::vector<std::uint8_t*> pages;
    explicit Row(std::uint32_t k, std::mt19937& rng) {
        for (std::uint32_t i = 0; i < k + 4; ++i) {
            auto* b = static_cast<std::uint8_t*>(std::aligned_alloc(4096, kBytes));
            for (std::uint32_t j = 0; j < kBytes; ++j) b[j] = std::uint8_t(rng());
            pages.push_back(b);
        }
    }
    ~Row() {
        for (auto* b : pages) std::free(b);
    }
};

void report(const char* what, std::uint32_t k, double ours, double theirs) {
    std::printf("  %-22s k=%2u  ours %8.0f MiB/s  ISA-L %8.0f MiB/s  ratio %.2f\n", what, k, ours,
                theirs, ours / theirs);
    const bool widest = std::strcmp(g_step.name, "widest") == 0;
    std::printf("figure\tparity\t%s, k=%u%s%s\t%.0f\tMiB/s\tISA-L\t%.0f\n", what, k,
                widest ? "" : ", ", widest ? "" : g_step.name, ours, theirs);
}

bool same(const std::uint8_t* a, const std::uint8_t* b) { return std::memcmp(a, b, kBytes) == 0; }

int bench(std::uint32_t k, const GfTables& t) {
    std::mt19937 rng(k);
    std::vector<std::unique_ptr<Row>> rows;
    for (std::uint32_t r = 0; r < kRows; ++r) rows.push_back(std::make_unique<Row>(k, rng));
    auto data = [&](std::uint32_t r) { return rows[r]->pages.data(); };
    auto P = [&](std::uint32_t r) { return rows[r]->pages[k]; };
    auto Q = [&](std::uint32_t r) { return rows[r]->pages[k + 1]; };
    auto out = [&](std::uint32_t r, std::uint32_t i) { return rows[r]->pages[k + 2 + i]; };

    // P alone.
    const auto [p_ours, p_isal] = rates(
        k, [&](std::uint32_t r) { g_step.generate(data(r), k, P(r), nullptr, kBytes, Lanes{}); },
        [&](std::uint32_t r) {
            std::vector<void*> v(data(r), data(r) + k);
            v.push_back(out(r, 0));
            xor_gen(int(k + 1), int(kBytes), v.data());
        });
    if (!same(P(0), out(0, 0))) return std::fprintf(stderr, "P differs from ISA-L\n"), 1;
    report("P", k, p_ours, p_isal);

    // P and Q.
    const auto [pq_ours, pq_isal] = rates(
        k, [&](std::uint32_t r) { g_step.generate(data(r), k, P(r), Q(r), kBytes, Lanes{}); },
        [&](std::uint32_t r) {
            std::vector<void*> v(data(r), data(r) + k);
            v.push_back(out(r, 0));
            v.push_back(out(r, 1));
            pq_gen(int(k + 2), int(kBytes), v.data());
        });
    if (!same(P(0), out(0, 0)) || !same(Q(0), out(0, 1)))
        return std::fprintf(stderr, "P+Q differs from ISA-L\n"), 1;
    report("P+Q", k, pq_ours, pq_isal);

    // One lost block x from P: ours writes into the block's own page (a copy is kept to check).
    const std::uint32_t x = k / 2;
    std::vector<std::uint8_t> keep_x(data(0)[x], data(0)[x] + kBytes);
    const auto [r1_ours, r1_isal] = rates(
        k,
        [&](std::uint32_t r) {
            g_step.recover(t, data(r), k, int(x), -1, P(r), nullptr, kBytes, Lanes{});
        },
        [&](std::uint32_t r) {
            std::vector<void*> v;
            for (std::uint32_t j = 0; j < k; ++j)
                if (j != x) v.push_back(data(r)[j]);
            v.push_back(P(r));
            v.push_back(out(r, 0));
            xor_gen(int(k + 1), int(kBytes), v.data());
        });
    if (std::memcmp(data(0)[x], keep_x.data(), kBytes) != 0)
        return std::fprintf(stderr, "recovery from P is wrong\n"), 1;
    if (!same(out(0, 0), keep_x.data())) return std::fprintf(stderr, "ISA-L P recovery\n"), 1;
    report("recover 1 from P", k, r1_ours, r1_isal);

    // The decoding rows of ISA-L for the survivors (data without the lost ones, then P, Q).
    auto isal_decode = [&](const std::vector<std::uint8_t>& coeffs, std::uint32_t lost) {
        std::vector<std::uint8_t> tbls(32 * k * lost);
        ec_init_tables(int(k), int(lost), const_cast<std::uint8_t*>(coeffs.data()), tbls.data());
        return tbls;
    };
    std::vector<std::uint8_t> survivors_q;  // x from Q: D_x = 2^-x (Q ^ sum_{j != x} 2^j D_j)
    const std::uint8_t inv_x = ::gf_inv(lumra::dev::gf_pow2(t, x));
    for (std::uint32_t j = 0; j < k; ++j)
        if (j != x) survivors_q.push_back(::gf_mul(inv_x, lumra::dev::gf_pow2(t, j)));
    survivors_q.push_back(inv_x);  // then Q
    const auto tq = isal_decode(survivors_q, 1);
    const auto [q1_ours, q1_isal] = rates(
        k,
        [&](std::uint32_t r) {
            g_step.recover(t, data(r), k, int(x), -1, nullptr, Q(r), kBytes, Lanes{});
        },
        [&](std::uint32_t r) {
            std::uint8_t* src[32];
            std::uint32_t n = 0;
            for (std::uint32_t j = 0; j < k; ++j)
                if (j != x) src[n++] = data(r)[j];
            src[n++] = Q(r);
            std::uint8_t* dst[1] = {out(r, 0)};
            ec_encode_data(int(kBytes), int(n), 1, const_cast<std::uint8_t*>(tq.data()), src, dst);
        });
    if (std::memcmp(data(0)[x], keep_x.data(), kBytes) != 0)
        return std::fprintf(stderr, "recovery from Q is wrong\n"), 1;
    if (!same(out(0, 0), keep_x.data())) return std::fprintf(stderr, "ISA-L Q recovery\n"), 1;
    report("recover 1 from Q", k, q1_ours, q1_isal);

    {
        // Two lost blocks x < y from P and Q.
        const std::uint32_t a = 0, b = k - 1;
        std::vector<std::uint8_t> keep_a(data(0)[a], data(0)[a] + kBytes);
        std::vector<std::uint8_t> keep_b(data(0)[b], data(0)[b] + kBytes);
        const lumra::dev::TwoErasureCoefficients c = lumra::dev::two_erasure_coefficients(t, a, b);
        // D_a = A P ^ B Q ^ sum (A ^ B 2^j) D_j; D_b = P ^ sum D_j ^ D_a.
        std::vector<std::uint8_t> rows2;
        std::vector<std::uint8_t> row_a, row_b;
        for (std::uint32_t j = 0; j < k; ++j) {
            if (j == a || j == b) continue;
            const std::uint8_t ca = std::uint8_t(c.a ^ ::gf_mul(c.b, lumra::dev::gf_pow2(t, j)));
            row_a.push_back(ca);
            row_b.push_back(std::uint8_t(1 ^ ca));
        }
        row_a.push_back(c.a);
        row_a.push_back(c.b);
        row_b.push_back(std::uint8_t(1 ^ c.a));
        row_b.push_back(c.b);
        rows2.insert(rows2.end(), row_a.begin(), row_a.end());
        rows2.insert(rows2.end(), row_b.begin(), row_b.end());
        const std::uint32_t n = k;  // k - 2 data, P, Q
        std::vector<std::uint8_t> t2(32 * n * 2);
        ec_init_tables(int(n), 2, rows2.data(), t2.data());
        const auto [r2_ours, r2_isal] = rates(
            k,
            [&](std::uint32_t r) {
                g_step.recover(t, data(r), k, int(a), int(b), P(r), Q(r), kBytes, Lanes{});
            },
            [&](std::uint32_t r) {
                std::uint8_t* src[34];
                std::uint32_t m = 0;
                for (std::uint32_t j = 0; j < k; ++j)
                    if (j != a && j != b) src[m++] = data(r)[j];
                src[m++] = P(r);
                src[m++] = Q(r);
                std::uint8_t* dst[2] = {out(r, 0), out(r, 1)};
                ec_encode_data(int(kBytes), int(m), 2, t2.data(), src, dst);
            });
        if (std::memcmp(data(0)[a], keep_a.data(), kBytes) != 0 ||
            std::memcmp(data(0)[b], keep_b.data(), kBytes) != 0)
            return std::fprintf(stderr, "two-block recovery is wrong\n"), 1;
        if (!same(out(0, 0), keep_a.data()) || !same(out(0, 1), keep_b.data()))
            return std::fprintf(stderr, "ISA-L two-block recovery\n"), 1;
        report("recover 2 from P+Q", k, r2_ours, r2_isal);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) g_seconds = std::strtod(argv[1], nullptr);
    const std::string step = argc > 2 ? argv[2] : "widest";
    if (step == "baseline") {
        g_step = {"baseline", lumra::dev::detail::pq_generate_w<lumra::dev::detail::Wide>,
                  lumra::dev::detail::recover_data_w<lumra::dev::detail::Wide>};
#if defined(LUMRA_PARITY_AVX2)
    } else if (step == "avx2" && lumra::dev::detail::cpu_has_avx2()) {
        g_step = {"avx2", lumra::dev::detail::pq_generate_avx2,
                  lumra::dev::detail::recover_data_avx2};
#endif
    } else if (step != "widest") {
        g_seconds = 0;
    }
    if (!(g_seconds > 0)) {
        std::fprintf(stderr,
                     "usage: parity_benchmark [seconds per figure] [widest|avx2|baseline]\n");
        return 2;
    }
    std::uint32_t log[256], exp[512];
    lumra::dev::gf_build_tables(log, exp);
    const GfTables t{log, exp};
    std::printf("one thread, 4 KiB pages, %s step\n", g_step.name);
    for (std::uint32_t k : {2u, 3u, 4u, 8u, 15u, 30u})
        if (bench(k, t) != 0) return 1;
    return 0;
}
