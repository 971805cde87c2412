#pragma once
// The means of a count series that the correlation kernels divide by, each
// with the floor its path uses so that an all-zero series divides by 1e-10.
#include <cstdint>
#include <span>

namespace vesk::fcs {

inline constexpr double MEAN_FLOOR = 1e-10;

// Integer sum (wrapping) over the length; a mean of exactly 0 becomes the
// floor. An empty series gives NaN (0/0), which stays.
inline double floored_direct_mean(std::span<const std::uint64_t> s) {
    std::uint64_t sum = 0;
    for (std::uint64_t v : s) sum += v;
    const double m = static_cast<double>(sum) / static_cast<double>(s.size());
    return m == 0.0 ? MEAN_FLOOR : m;
}

// Sum of the counts as f64 in index order from -0.0 over the length; a mean
// below the floor in magnitude becomes the floor.
inline double floored_fft_mean(std::span<const std::uint64_t> s) {
    double sum = -0.0;
    for (std::uint64_t v : s) sum += static_cast<double>(v);
    const double m = sum / static_cast<double>(s.size());
    return m < MEAN_FLOOR && m > -MEAN_FLOOR ? MEAN_FLOOR : m;
}

}  // namespace vesk::fcs
