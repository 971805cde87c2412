// Direct sums, fast but exact: every lag's products are added one after the
// other in index order, as the formula says, yet many lags are summed at once.
// Lags go in blocks of LANES, each block's running sums side by side in vector
// lanes (a small transpose lines the products up with their lags); blocks are
// spread over threads, and each thread walks the series in tiles that stay in
// cache for all of its blocks. The order of additions within a lag never
// changes, so the bits never do.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "experiments/fcs/correlation.hpp"
#include "experiments/fcs/series_mean.hpp"
#include "util/tbb_work.hpp"

namespace vesk::fcs {

namespace {

typedef double Pair __attribute__((vector_size(16)));  // two lanes, the x86-64 baseline
typedef long PairIndex __attribute__((vector_size(16)));

constexpr int LANES = 16;
constexpr int PAIRS = LANES / 2;
// Terms per tile: a tile of both series stays in the per-core cache while
// every block of a task goes through it.
constexpr std::size_t TILE = 8192;

inline Pair load_pair(const double* p) {
    Pair v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// acc[l] += ya[j] * lane[l][j] for j in [j0, j1), in that order for each l.
void accumulate(const double* ya, const double* const* lane, std::size_t j0, std::size_t j1, double* acc) {
    Pair sums[PAIRS];
    std::memcpy(sums, acc, sizeof sums);
    std::size_t j = j0;
    for (; j + 2 <= j1; j += 2) {
        const Pair x = load_pair(ya + j);
#pragma GCC unroll 8
        for (int p = 0; p < PAIRS; ++p) {
            // Products of two lags at terms j and j + 1, then turned so that
            // each lane holds one lag: term j first, then term j + 1.
            const Pair r0 = load_pair(lane[2 * p] + j) * x;
            const Pair r1 = load_pair(lane[2 * p + 1] + j) * x;
            sums[p] = sums[p] + __builtin_shuffle(r0, r1, PairIndex{0, 2});
            sums[p] = sums[p] + __builtin_shuffle(r0, r1, PairIndex{1, 3});
        }
    }
    std::memcpy(acc, sums, sizeof sums);
    for (; j < j1; ++j) {
        for (int l = 0; l < LANES; ++l) acc[l] = acc[l] + ya[j] * lane[l][j];
    }
}

// LANES lags with their term counts, largest first; a lag whose sum is
// complete hands its lane the pointer of lane 0 (still running, so reads stay
// within the series) and its value is kept.
struct Block {
    const double* lane[LANES];
    double acc[LANES];
    std::size_t terms[LANES];
    std::size_t slot[LANES];  // where the finished sum goes
    int real = 0;             // lanes beyond this repeat the last real one
    int next = 0;             // the next lane to finish (fewest terms left)
    std::size_t j = 0;        // terms added so far

    void advance(const double* ya, std::size_t until, double* sums) {
        while (next >= 0 && j < until) {
            const std::size_t end = std::min(until, terms[next]);
            if (end > j) {
                accumulate(ya, lane, j, end, acc);
                j = end;
            }
            while (next >= 0 && j == terms[next]) {
                if (next < real) sums[slot[next]] = acc[next];
                lane[next] = lane[0];
                --next;
            }
        }
    }
};

struct Work {
    std::int64_t lag;
    std::size_t terms;
    std::size_t slot;
};

// The sums over `work` (every entry with at least one term), into sums[slot].
void lag_sums(const std::vector<double>& ya, const std::vector<double>& yb, std::vector<Work> work,
              std::vector<double>& sums) {
    if (work.empty()) return;
    std::stable_sort(work.begin(), work.end(), [](const Work& x, const Work& y) { return x.terms > y.terms; });
    const std::size_t n_blocks = (work.size() + LANES - 1) / LANES;
    std::vector<Block> blocks(n_blocks);
    for (std::size_t b = 0; b < n_blocks; ++b) {
        Block& block = blocks[b];
        const std::size_t first = b * LANES;
        block.real = static_cast<int>(std::min<std::size_t>(LANES, work.size() - first));
        for (int l = 0; l < LANES; ++l) {
            const Work& w = work[first + static_cast<std::size_t>(std::min(l, block.real - 1))];
            block.lane[l] = yb.data() + w.lag;
            block.acc[l] = -0.0;
            block.terms[l] = w.terms;
            block.slot[l] = w.slot;
        }
        block.next = LANES - 1;
    }
    tbb_work([&] {
        // A few tasks per thread, so that threads that finish early find more.
        const std::size_t threads = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
        const std::size_t per_task = std::clamp<std::size_t>(n_blocks / (2 * threads), 1, 4);
        const std::size_t n_tasks = (n_blocks + per_task - 1) / per_task;
        double* out = sums.data();
        const double* a = ya.data();
        tbb::parallel_for(std::size_t{0}, n_tasks, [&](std::size_t t) {
            const std::size_t b0 = t * per_task;
            const std::size_t b1 = std::min(n_blocks, b0 + per_task);
            const std::size_t longest = blocks[b0].terms[0];  // blocks are in falling order
            for (std::size_t t0 = 0; t0 < longest; t0 += TILE) {
                const std::size_t t1 = std::min(longest, t0 + TILE);
                for (std::size_t b = b0; b < b1; ++b) blocks[b].advance(a, t1, out);
            }
        }, tbb::simple_partitioner());
    });
}

std::vector<double> centred(std::span<const std::uint64_t> s, double mean) {
    std::vector<double> out(s.size());
    tbb_work([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, s.size(), 1 << 16), [&](const auto& r) {
            for (std::size_t j = r.begin(); j < r.end(); ++j) out[j] = static_cast<double>(s[j]) - mean;
        }, tbb::simple_partitioner());
    });
    return out;
}

// Terms of the sum at lag g > 0 (below n_b).
std::size_t term_count(std::size_t g, std::size_t n_a, std::size_t n_b) {
    if (g == n_a) return 0;
    if (g < n_a) return std::min(n_b - g, n_a - g);
    return std::min(n_b - g, n_a);
}

}  // namespace

std::vector<double> direct_correlation(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b,
                                       std::span<const std::int64_t> lags) {
    const std::size_t n_a = a.size();
    const std::size_t n_b = b.size();
    std::vector<double> result(lags.size(), 0.0);

    const double m_a = floored_direct_mean(a);
    const double m_b = floored_direct_mean(b);
    const double mean_product = m_a * m_b;

    // One sum per distinct lag (the lists repeat some); S starts as -0.0, so a
    // lag without terms keeps it.
    std::vector<Work> work;
    std::vector<double> sums;
    std::vector<std::size_t> slot_of(lags.size(), SIZE_MAX);
    for (std::size_t p = 0; p < lags.size(); ++p) {
        const std::int64_t g = lags[p];
        if (g < 0) continue;
        const auto ug = static_cast<std::uint64_t>(g);
        if (g > 0 && ug >= n_b) continue;
        if (p > 0 && lags[p - 1] == g) {
            slot_of[p] = slot_of[p - 1];
            continue;
        }
        slot_of[p] = sums.size();
        const std::size_t k = g == 0 ? std::min(n_a, n_b) : term_count(ug, n_a, n_b);
        if (k > 0) work.push_back({g, k, sums.size()});
        sums.push_back(-0.0);
    }
    if (!work.empty()) {
        const std::vector<double> ya = centred(a, m_a);
        const bool same = a.data() == b.data() && n_a == n_b;
        const std::vector<double> yb = same ? std::vector<double>() : centred(b, m_b);
        lag_sums(ya, same ? ya : yb, std::move(work), sums);
    }
    for (std::size_t p = 0; p < lags.size(); ++p) {
        if (slot_of[p] == SIZE_MAX) continue;
        const auto g = static_cast<std::uint64_t>(lags[p]);
        result[p] = sums[slot_of[p]] / (static_cast<double>(n_b - g) * mean_product);
    }
    return result;
}

}  // namespace vesk::fcs
