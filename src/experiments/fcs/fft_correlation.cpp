// Correlation through transforms: the centred series zero-padded to a fast
// length L of at least 2N, so that the circular correlation equals the linear
// one at lags 0 … N - 1. Each series is transformed into a buffer of L
// doubles; the product spectrum and its inverse replace the second buffer
// (real_fft.hpp), and only lag 0 and the listed lags are read back. A cross
// job holds two buffers (about 32 bytes per series value at most lengths,
// 16 L / N), an autocorrelation one (16 L / (2 N)).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include "experiments/fcs/correlation.hpp"
#include "experiments/fcs/real_fft.hpp"
#include "experiments/fcs/series_mean.hpp"
#include "util/tbb_work.hpp"

namespace vesk::fcs {

namespace {

// floored_fft_mean, in parallel: the counts added as f64 in index order from
// -0.0 are exact while every partial sum stays below 2^53, and then equal to
// their integer sum, which any split adds to the same value. Otherwise (never
// for photon counts) the index-order sum. A serial sum was a tenth of a
// correlation on 8 threads.
constexpr std::uint64_t EXACT = std::uint64_t{1} << 53;
constexpr std::size_t BLOCK = std::size_t{1} << 12;  // values below 2^40 cannot overflow a block's sum

double fft_mean(std::span<const std::uint64_t> s) {
    const std::uint64_t total = tbb_work([&] {
        return tbb::parallel_reduce(
            tbb::blocked_range<std::size_t>(0, s.size(), std::size_t{1} << 16), std::uint64_t{0},
            [&](const tbb::blocked_range<std::size_t>& r, std::uint64_t acc) {
                for (std::size_t b = r.begin(); b < r.end() && acc < EXACT; b += BLOCK) {
                    std::uint64_t sum = 0, high = 0;
                    for (std::size_t i = b; i < std::min(b + BLOCK, r.end()); ++i) {
                        sum += s[i];
                        high |= s[i] >> 40;
                    }
                    acc = high != 0 ? EXACT : std::min(acc + sum, EXACT);
                }
                return acc;
            },
            [](std::uint64_t x, std::uint64_t y) { return std::min(x + y, EXACT); });
    });
    if (total >= EXACT) return floored_fft_mean(s);
    const double m = static_cast<double>(total) / static_cast<double>(s.size());
    return m < MEAN_FLOOR && m > -MEAN_FLOOR ? MEAN_FLOOR : m;
}

// The correlation of a with b; `same` when b is a (one buffer, one transform).
std::vector<double> correlate(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b, bool same,
                              std::span<const std::int64_t> lags) {
    const std::size_t n = std::min(a.size(), b.size());
    if (n == 0) return std::vector<double>(lags.size(), 0.0);
    // The means use every value; the products only the first n of each.
    const double m_a = fft_mean(a);
    const double m_b = same ? m_a : fft_mean(b);
    const auto fft = CorrelationFft::for_series(n);
    const std::size_t length = fft->length();
    FftBuffer buf_b = fft_buffer(length);
    fft->forward(b, n, m_b, buf_b.get());
    if (same) {
        fft->correlate(buf_b.get(), buf_b.get());
    } else {
        FftBuffer buf_a = fft_buffer(length);
        fft->forward(a, n, m_a, buf_a.get());
        fft->correlate(buf_a.get(), buf_b.get());
    }
    // L times the circular correlation at lag 0, then at each lag below n.
    std::vector<std::size_t> at(lags.size() + 1, 0);
    for (std::size_t p = 0; p < lags.size(); ++p) {
        if (lags[p] >= 0 && static_cast<std::uint64_t>(lags[p]) < n) at[p + 1] = static_cast<std::size_t>(lags[p]);
    }
    const std::vector<double> scaled = fft->values_at(buf_b.get(), at);
    const double l = static_cast<double>(length);
    const auto covariance = [&](std::size_t k, double v) { return v / l / static_cast<double>(n - k); };
    const double c0 = covariance(0, scaled[0]);
    const double d = std::fabs(c0) > MEAN_FLOOR ? c0 : MEAN_FLOOR;
    std::vector<double> g(lags.size(), 0.0);
    for (std::size_t p = 0; p < lags.size(); ++p) {
        if (lags[p] >= 0 && static_cast<std::uint64_t>(lags[p]) < n) g[p] = covariance(at[p + 1], scaled[p + 1]) / d;
    }
    return g;
}

}  // namespace

std::vector<double> fft_autocorrelation(std::span<const std::uint64_t> a, std::span<const std::int64_t> lags) {
    return correlate(a, a, true, lags);
}

std::vector<double> fft_cross_correlation(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b,
                                          std::span<const std::int64_t> lags) {
    return correlate(a, b, false, lags);
}

}  // namespace vesk::fcs
