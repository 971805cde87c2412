/*
 * Snaps a measured laser frequency to the nearest of the card's rates, by a linear scan over a
 * sorted copy of the candidates.
 */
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

double find_closest(double value, std::span<const double> candidates) {
    if (candidates.empty()) return std::numeric_limits<double>::quiet_NaN();
    std::vector<double> sorted(candidates.begin(), candidates.end());
    sort_floats(sorted);
    // The scan goes in ascending order and replaces only on a strictly smaller distance, so of
    // equally near candidates the first, smallest one stays. A NaN value gives NaN distances,
    // which never compare smaller, so the smallest candidate is kept.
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
