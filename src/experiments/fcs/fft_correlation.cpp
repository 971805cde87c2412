// Correlation through transforms: the centred series zero-padded to a fast
// length L of at least 2N, so that the circular correlation equals the linear
// one at lags 0 … N - 1. Only forward real transforms are planned: the
// inverse of the product spectrum P (Hermitian, as the series are real) is
// read from the forward transform of u_k = Re P_k - Im P_k, whose X_n gives
// L x_n = Re X_n - Im X_n (for a series with itself, P and u are real and
// even, and L x_n = Re X_n). One plan per length and one buffer per series
// keep a job near 8 bytes per transform point and series, plus the plan.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <tbb/parallel_for.h>

#include "experiments/fcs/correlation.hpp"
#include "experiments/fcs/real_fft.hpp"
#include "experiments/fcs/series_mean.hpp"

namespace vesk::fcs {

namespace {

constexpr std::size_t GRAIN = std::size_t{1} << 15;

template <class F>
void for_each_index(std::size_t begin, std::size_t end, F&& f) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(begin, end, GRAIN), [&](const auto& r) {
        for (std::size_t i = r.begin(); i < r.end(); ++i) f(i);
    }, tbb::simple_partitioner());
}

// The first n values of s less its mean, then zeros up to the length.
void fill_centred(double* buffer, std::span<const std::uint64_t> s, std::size_t n, double mean, std::size_t length) {
    for_each_index(0, length, [&](std::size_t j) { buffer[j] = j < n ? static_cast<double>(s[j]) - mean : 0.0; });
}

// G at each lag from L x_k (k < n), the unnormalised circular correlation.
template <class ScaledAt>
std::vector<double> normalised(std::span<const std::int64_t> lags, std::size_t n, std::size_t length,
                               ScaledAt scaled_at) {
    const double l = static_cast<double>(length);
    const auto covariance = [&](std::size_t k) { return scaled_at(k) / l / static_cast<double>(n - k); };
    const double c0 = covariance(0);
    const double d = std::fabs(c0) > MEAN_FLOOR ? c0 : MEAN_FLOOR;
    std::vector<double> g(lags.size(), 0.0);
    for (std::size_t p = 0; p < lags.size(); ++p) {
        if (lags[p] >= 0 && static_cast<std::uint64_t>(lags[p]) < n) {
            g[p] = covariance(static_cast<std::size_t>(lags[p])) / d;
        }
    }
    return g;
}

// The correlation of a with b; `same` when b is a (one buffer, one transform).
std::vector<double> correlate(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b, bool same,
                              std::span<const std::int64_t> lags) {
    const std::size_t n = std::min(a.size(), b.size());
    if (n == 0) return std::vector<double>(lags.size(), 0.0);
    // The means use every value; the products only the first n of each.
    const double m_a = floored_fft_mean(a);
    const double m_b = same ? m_a : floored_fft_mean(b);
    const std::size_t length = fast_fft_length(2 * n);
    const std::size_t half = length / 2;
    const auto fft = RealFft::of_length(length);
    FftBuffer buf_b = fft_buffer(length);
    double* xb = buf_b.get();
    fill_centred(xb, b, n, m_b, length);
    fft->forward(xb);
    if (same) {
        // P = |X|^2 is real and even: gathered to the front (in place, so in
        // order), then mirrored.
        for_each_index(0, half + 1, [&](std::size_t k) {
            const double re = xb[2 * k], im = xb[2 * k + 1];
            xb[2 * k] = re * re + im * im;
        });
        for (std::size_t k = 1; k <= half; ++k) xb[k] = xb[2 * k];
        for_each_index(1, half, [&](std::size_t k) { xb[length - k] = xb[k]; });
        fft->forward(xb);
        return normalised(lags, n, length, [&](std::size_t k) { return xb[2 * k]; });
    }
    FftBuffer buf_a = fft_buffer(length);
    double* xa = buf_a.get();
    fill_centred(xa, a, n, m_a, length);
    fft->forward(xa);
    // P_k = conj(A_k) B_k, then u_k = Re P_k - Im P_k and u_{L-k} = Re P_k +
    // Im P_k into the first buffer (P_0 and P_{L/2} are real).
    for_each_index(0, half + 1, [&](std::size_t k) {
        const double ra = xa[2 * k], ia = xa[2 * k + 1];
        const double rb = xb[2 * k], ib = xb[2 * k + 1];
        xb[2 * k] = ra * rb + ia * ib;
        xb[2 * k + 1] = ra * ib - ia * rb;
    });
    for_each_index(0, half + 1, [&](std::size_t k) {
        const double re = xb[2 * k], im = xb[2 * k + 1];
        xa[k] = re - im;
        if (k > 0 && k < half) xa[length - k] = re + im;
    });
    buf_b.reset();
    fft->forward(xa);
    return normalised(lags, n, length, [&](std::size_t k) { return xa[2 * k] - xa[2 * k + 1]; });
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
