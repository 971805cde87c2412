#pragma once
// The correlation kernels of FCS: G of two count series over a lag list, by
// direct sums (covariance over the product of the means) or by FFT
// (covariance over the lag-0 covariance), and the mean of several G vectors.
// All are pure and may run on any number of threads at once.
#include <complex>
#include <cstdint>
#include <span>
#include <vector>

namespace vesk::fcs {

// One value per lag, in the order of `lags`.
std::vector<double> direct_correlation(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b,
                                       std::span<const std::int64_t> lags);
std::vector<double> fft_autocorrelation(std::span<const std::uint64_t> a, std::span<const std::int64_t> lags);
std::vector<double> fft_cross_correlation(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b,
                                          std::span<const std::int64_t> lags);

// The element-wise mean of `vectors`, as long as the first one.
std::vector<double> average_correlations(const std::vector<std::vector<double>>& vectors);

}  // namespace vesk::fcs
