#include <algorithm>
#include <cstddef>
#include <vector>

#include "experiments/fcs/correlation.hpp"

namespace vesk::fcs {

std::vector<double> average_correlations(const std::vector<std::vector<double>>& vectors) {
    if (vectors.empty()) return {};
    const std::size_t n = vectors.front().size();
    std::vector<double> mean(n, 0.0);
    // How many vectors reach each position: all of them, unless one is short.
    std::vector<std::size_t> count(n, 0);
    for (const auto& v : vectors) {
        const std::size_t m = std::min(n, v.size());
        for (std::size_t j = 0; j < m; ++j) {
            mean[j] = v[j] + mean[j];
            ++count[j];
        }
    }
    for (std::size_t j = 0; j < n; ++j) mean[j] /= static_cast<double>(count[j]);
    return mean;
}

}  // namespace vesk::fcs
