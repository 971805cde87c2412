#include "experiments/frequency_bits.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace vesk {

namespace {

// Ascending, stable. NaN sorts last so that the order stays a strict weak
// order whatever the caller passes.
void sort_floats(std::vector<double>& values) {
    std::stable_sort(values.begin(), values.end(), [](double a, double b) {
        if (std::isnan(a)) return false;
        if (std::isnan(b)) return true;
        return a < b;
    });
}

}  // namespace

Reach first_reaching(const std::uint32_t* w, std::size_t n, std::uint32_t previous, std::uint32_t wraps,
                     std::int64_t ticks) noexcept {
    if (wraps == 0) {
        if (ticks > static_cast<std::int64_t>(MACRO_COUNTER_MASK)) return {n, 0};
        const std::int64_t target = std::max<std::int64_t>(ticks, 0);
        if (n == 0) return {0, 0};
        // Halving without a branch on the words: the steps are as many
        // whatever the counters.
        const std::uint32_t* first = w;
        for (std::size_t len = n; len > 1;) {
            const std::size_t half = len / 2;
            first = static_cast<std::int64_t>(first[half - 1] & MACRO_COUNTER_MASK) < target ? first + half : first;
            len -= half;
        }
        const std::size_t index = static_cast<std::size_t>(first - w);
        return {index + (static_cast<std::int64_t>(*first & MACRO_COUNTER_MASK) < target ? 1u : 0u), 0};
    }
    std::uint32_t seen = 0, last = previous;
    for (std::size_t j = 0; j < n; ++j) {
        const std::uint32_t counter = w[j] & MACRO_COUNTER_MASK;
        seen += counter < last ? 1u : 0u;
        last = counter;
        if ((static_cast<std::int64_t>(seen) << 13) + counter >= ticks) return {j, seen};
    }
    return {n, seen};
}

double find_closest(double value, std::span<const double> candidates) {
    if (candidates.empty()) return std::numeric_limits<double>::quiet_NaN();
    std::vector<double> sorted(candidates.begin(), candidates.end());
    sort_floats(sorted);
    double best = sorted.front();
    double distance = std::fabs(value - best);
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        const double d = std::fabs(value - sorted[i]);
        if (d < distance) {
            best = sorted[i];
            distance = d;
        }
    }
    return best;
}

double nearest_laser_frequency(double frequency_mhz) {
    static constexpr double candidates[] = {80.0, 40.0, 20.0, 10.0};
    return find_closest(frequency_mhz, candidates);
}

}  // namespace vesk
