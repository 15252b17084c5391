// The parity code of the CPU build on one thread, 4 KiB pages, against ISA-L doing the same
// work: P (xor_gen), P and Q (pq_gen), the recovery of one lost block from P (xor_gen over the
// others and P) and from Q, and of two lost blocks from P and Q (ec_encode_data with the
// decoding rows). Every figure is MiB/s of data blocks of a row; the ratio is ours / ISA-L.
// Ours and ISA-L's take turns, a pass over the rows each, so that both meet the same machine;
// both get the same buffers and argument lists, prepared before any call is timed, and write
// into the same output pages. After every pass each output of every row is compared with the
// parity ISA-L made of the data (for the generation) or with the lost blocks (for the
// recovery); an output that differs fails the run. Run by hand:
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
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "parity_engine.h"
#include "tests/bench/figures.h"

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

struct Row {
    // k data, P and Q (ISA-L's, what the generation must give), then two output pages.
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
    Row(const Row&) = delete;
    Row& operator=(const Row&) = delete;
};

// What one side of a figure runs on a row, and what its outputs must then hold: the pages
// written, each with the page whose bytes it must equal. Both sides write into the same output
// pages, which are overwritten with a pattern before every pass, so that no side passes on
// bytes left there before it (a call that does nothing fails).
struct Work {
    std::function<void(std::uint32_t)> run;
    std::vector<std::vector<std::pair<std::uint8_t*, const std::uint8_t*>>> outputs;  // by row
};

// Runs ours and ISA-L's work over the rows in turns of a pass over all rows each, until the
// time is up, every output of every pass compared byte for byte (outside the timed spans);
// MiB/s of k data pages per call of each, or nothing when an output was wrong. Taking turns,
// both meet whatever else the machine does at the time alike.
struct Rates {
    double ours, theirs;
};
std::optional<Rates> rates(const char* what, std::uint32_t k, const Work& ours,
                           const Work& theirs) {
    const Work* side_of[2] = {&ours, &theirs};
    const char* name_of[2] = {"ours", "ISA-L"};
    double spent[2] = {0, 0};
    auto pass = [&](int side) {
        const Work& w = *side_of[side];
        for (const auto& row : w.outputs)
            for (const auto& [page, want] : row) std::memset(page, 0xA5, kBytes);
        const auto t0 = Clock::now();
        for (std::uint32_t r = 0; r < kRows; ++r) w.run(r);
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        for (std::uint32_t r = 0; r < kRows; ++r)
            for (std::size_t o = 0; o < w.outputs[r].size(); ++o)
                if (std::memcmp(w.outputs[r][o].first, w.outputs[r][o].second, kBytes) != 0) {
                    std::fprintf(stderr, "%s, k=%u: %s output %zu of row %u is wrong\n", what, k,
                                 name_of[side], o, r);
                    return -1.0;
                }
        return s;
    };
    for (int side = 0; side < 2; ++side)
        if (pass(side) < 0) return std::nullopt;  // warm
    std::uint64_t passes = 0;
    do {
        for (int side = 0; side < 2; ++side) {
            const double s = pass(side);
            if (s < 0) return std::nullopt;
            spent[side] += s;
        }
        ++passes;
    } while (spent[0] + spent[1] < 2 * g_seconds);
    const double mib = double(passes * kRows) * k * kBytes / (1 << 20);
    return Rates{mib / spent[0], mib / spent[1]};
}

bool report(const char* what, std::uint32_t k, const std::optional<Rates>& r) {
    if (!r) return false;
    std::printf("  %-22s k=%2u  ours %8.0f MiB/s  ISA-L %8.0f MiB/s  ratio %.2f\n", what, k,
                r->ours, r->theirs, r->ours / r->theirs);
    const bool widest = std::strcmp(g_step.name, "widest") == 0;
    const std::string name = std::string(what) + ", k=" + std::to_string(k) +
                             (widest ? "" : std::string(", ") + g_step.name);
    return lumra::bench::figure("parity", name, r->ours, "MiB/s", "ISA-L", r->theirs, 0);
}

int bench(std::uint32_t k, const GfTables& t) {
    std::mt19937 rng(k);
    std::vector<std::unique_ptr<Row>> rows;
    for (std::uint32_t r = 0; r < kRows; ++r) rows.push_back(std::make_unique<Row>(k, rng));
    auto D = [&](std::uint32_t r, std::uint32_t j) { return rows[r]->pages[j]; };
    auto P = [&](std::uint32_t r) { return rows[r]->pages[k]; };
    auto Q = [&](std::uint32_t r) { return rows[r]->pages[k + 1]; };
    auto out = [&](std::uint32_t r, std::uint32_t i) { return rows[r]->pages[k + 2 + i]; };
    // The parity every output is held against: ISA-L's, over the random data.
    for (std::uint32_t r = 0; r < kRows; ++r) {
        std::vector<void*> v;
        for (std::uint32_t j = 0; j < k; ++j) v.push_back(D(r, j));
        v.push_back(P(r));
        v.push_back(Q(r));
        if (pq_gen(int(k + 2), int(kBytes), v.data()) != 0)
            return std::fprintf(stderr, "pq_gen refused k=%u\n", k), 1;
    }
    // The arguments of every call, prepared before any is timed: the data pages (ours), the
    // data pages with lost ones standing for outputs (ours' recovery writes in place), and
    // ISA-L's source and destination lists.
    const std::uint32_t x = k / 2;         // one lost block
    const std::uint32_t a = 0, b = k - 1;  // two lost blocks
    std::vector<std::vector<std::uint8_t*>> data(kRows), lost1(kRows), lost2(kRows);
    std::vector<std::vector<void*>> isal_p(kRows), isal_pq(kRows), isal_r1(kRows);
    std::vector<std::vector<std::uint8_t*>> isal_q1(kRows), isal_r2(kRows);
    for (std::uint32_t r = 0; r < kRows; ++r) {
        for (std::uint32_t j = 0; j < k; ++j) {
            data[r].push_back(D(r, j));
            lost1[r].push_back(j == x ? out(r, 0) : D(r, j));
            lost2[r].push_back(j == a ? out(r, 0) : j == b ? out(r, 1) : D(r, j));
            isal_p[r].push_back(D(r, j));
            isal_pq[r].push_back(D(r, j));
            if (j != x) isal_r1[r].push_back(D(r, j)), isal_q1[r].push_back(D(r, j));
            if (j != a && j != b) isal_r2[r].push_back(D(r, j));
        }
        isal_p[r].push_back(out(r, 0));
        isal_pq[r].push_back(out(r, 0));
        isal_pq[r].push_back(out(r, 1));
        isal_r1[r].push_back(P(r));
        isal_r1[r].push_back(out(r, 0));
        isal_q1[r].push_back(Q(r));
        isal_r2[r].push_back(P(r));
        isal_r2[r].push_back(Q(r));
    }
    // Output pages of every row, each with what it must hold.
    auto expect = [&](auto want_of, std::uint32_t count) {
        std::vector<std::vector<std::pair<std::uint8_t*, const std::uint8_t*>>> o(kRows);
        for (std::uint32_t r = 0; r < kRows; ++r)
            for (std::uint32_t i = 0; i < count; ++i) o[r].push_back({out(r, i), want_of(r, i)});
        return o;
    };
    const auto parity_out =
        expect([&](std::uint32_t r, std::uint32_t i) { return i == 0 ? P(r) : Q(r); }, 2);
    const auto p_out = expect([&](std::uint32_t r, std::uint32_t) { return P(r); }, 1);
    const auto x_out = expect([&](std::uint32_t r, std::uint32_t) { return D(r, x); }, 1);
    const auto ab_out =
        expect([&](std::uint32_t r, std::uint32_t i) { return i == 0 ? D(r, a) : D(r, b); }, 2);

    // P alone.
    if (!report("P", k,
                rates("P", k,
                      {[&](std::uint32_t r) {
                           g_step.generate(data[r].data(), k, out(r, 0), nullptr, kBytes, Lanes{});
                       },
                       p_out},
                      {[&](std::uint32_t r) { xor_gen(int(k + 1), int(kBytes), isal_p[r].data()); },
                       p_out})))
        return 1;

    // P and Q.
    if (!report("P+Q", k,
                rates("P+Q", k,
                      {[&](std::uint32_t r) {
                           g_step.generate(data[r].data(), k, out(r, 0), out(r, 1), kBytes,
                                           Lanes{});
                       },
                       parity_out},
                      {[&](std::uint32_t r) { pq_gen(int(k + 2), int(kBytes), isal_pq[r].data()); },
                       parity_out})))
        return 1;

    // One lost block x from P.
    if (!report(
            "recover 1 from P", k,
            rates("recover 1 from P", k,
                  {[&](std::uint32_t r) {
                       g_step.recover(t, lost1[r].data(), k, int(x), -1, P(r), nullptr, kBytes,
                                      Lanes{});
                   },
                   x_out},
                  {[&](std::uint32_t r) { xor_gen(int(k + 1), int(kBytes), isal_r1[r].data()); },
                   x_out})))
        return 1;

    // x from Q with ISA-L's decoding row for the survivors (data without x, then Q):
    // D_x = 2^-x (Q ^ sum_{j != x} 2^j D_j).
    std::vector<std::uint8_t> survivors_q;
    const std::uint8_t inv_x = ::gf_inv(lumra::dev::gf_pow2(t, x));
    for (std::uint32_t j = 0; j < k; ++j)
        if (j != x) survivors_q.push_back(::gf_mul(inv_x, lumra::dev::gf_pow2(t, j)));
    survivors_q.push_back(inv_x);
    std::vector<std::uint8_t> tq(32 * k);
    ec_init_tables(int(k), 1, survivors_q.data(), tq.data());
    if (!report("recover 1 from Q", k,
                rates("recover 1 from Q", k,
                      {[&](std::uint32_t r) {
                           g_step.recover(t, lost1[r].data(), k, int(x), -1, nullptr, Q(r), kBytes,
                                          Lanes{});
                       },
                       x_out},
                      {[&](std::uint32_t r) {
                           std::uint8_t* dst[1] = {out(r, 0)};
                           ec_encode_data(int(kBytes), int(k), 1, tq.data(), isal_q1[r].data(),
                                          dst);
                       },
                       x_out})))
        return 1;

    // Two lost blocks a < b from P and Q: D_a = A P ^ B Q ^ sum (A ^ B 2^j) D_j;
    // D_b = P ^ sum D_j ^ D_a.
    const lumra::dev::TwoErasureCoefficients c = lumra::dev::two_erasure_coefficients(t, a, b);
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
    std::vector<std::uint8_t> rows2(row_a);
    rows2.insert(rows2.end(), row_b.begin(), row_b.end());
    std::vector<std::uint8_t> t2(32 * k * 2);  // k survivors: k - 2 data, P, Q
    ec_init_tables(int(k), 2, rows2.data(), t2.data());
    if (!report("recover 2 from P+Q", k,
                rates("recover 2 from P+Q", k,
                      {[&](std::uint32_t r) {
                           g_step.recover(t, lost2[r].data(), k, int(a), int(b), P(r), Q(r), kBytes,
                                          Lanes{});
                       },
                       ab_out},
                      {[&](std::uint32_t r) {
                           std::uint8_t* dst[2] = {out(r, 0), out(r, 1)};
                           ec_encode_data(int(kBytes), int(k), 2, t2.data(), isal_r2[r].data(),
                                          dst);
                       },
                       ab_out})))
        return 1;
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
