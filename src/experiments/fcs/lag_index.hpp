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

}  // namespace vesk::fcs
