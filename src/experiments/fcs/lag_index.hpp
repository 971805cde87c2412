#pragma once
// The lag lists of FCS: for each supported bin width (1, 10, 100, 1000 µs) a
// dense and a sparse list of lags in samples, built from their generators.
#include <cstdint>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace vesk::fcs {

inline constexpr const char* UNSUPPORTED_BIN_WIDTH = "Unsupported bin_width";

// The bin width is truncated toward zero to an integer (NaN gives 0, values
// out of range the nearest limit); `tau_high_density` picks the dense list.
Result<std::vector<std::int64_t>, std::string> build_lag_index(double bin_width, bool tau_high_density);
Result<std::vector<std::int64_t>, std::string> high_density_lag_index(std::int64_t bin_width);
Result<std::vector<std::int64_t>, std::string> low_density_lag_index(std::int64_t bin_width);

// The segments the lists are made of.
namespace lag_segments {
// `start`, `start + step`, … up to `end` inclusive.
std::vector<std::int64_t> step(std::int64_t start, std::int64_t end, std::int64_t step);
// `count` values from `start` to `end`, spaced evenly in f64 and rounded
// half away from zero.
std::vector<std::int64_t> linear(std::int64_t start, std::int64_t end, std::int64_t count);
// `count` values from 10^6 to 6·10^7, spaced evenly in log10.
std::vector<std::int64_t> logarithmic(std::int64_t count);
// Each value cut down to a multiple of `k`.
std::vector<std::int64_t> truncated(std::int64_t k, std::vector<std::int64_t> values);
}  // namespace lag_segments

}  // namespace vesk::fcs
