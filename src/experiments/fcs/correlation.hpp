#pragma once
// The correlation kernels of FCS: G of two count series over a lag list, by
// direct sums (covariance over the product of the means) or by FFT
// (covariance over the lag-0 covariance), and the mean of several G vectors.
// All are pure and may run on any number of threads at once.
//
// Defined values for input the callers normally never give: a negative lag
// gives 0.0 on every path; an FFT of an empty series gives 0.0 at every lag;
// the direct path of empty series gives NaN at lag 0 (the means are 0/0).
#include <cstdint>
#include <span>
#include <vector>

namespace vesk::fcs {

// One value per lag, in the order of `lags`. Each lag's sum of products is
// added in index order from -0.0, so the values are the same bits however the
// work is split across threads or vector lanes.
std::vector<double> direct_correlation(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b,
                                       std::span<const std::int64_t> lags);
// Through real-to-complex transforms zero-padded to a fast length of at least
// twice the series; equal to the direct sums up to rounding, and the same bits
// on every run.
std::vector<double> fft_autocorrelation(std::span<const std::uint64_t> a, std::span<const std::int64_t> lags);
std::vector<double> fft_cross_correlation(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b,
                                          std::span<const std::int64_t> lags);

// The element-wise mean of `vectors`, as long as the first one; values beyond
// that length are not used. A position that a shorter vector lacks is the mean
// of the vectors that have it. No vectors: an empty mean.
std::vector<double> average_correlations(const std::vector<std::vector<double>>& vectors);

}  // namespace vesk::fcs
