/*
 * Builds the FCS lag lists by joining generated segments in a fixed order for each bin width and
 * density. build_lag_index turns the floating-point width into an integer and picks the table. Any
 * width other than 1, 10, 100 or 1000 gives the unsupported-width error. The joined lists are
 * neither sorted nor de-duplicated.
 */
#include "experiments/fcs/lag_index.hpp"

#include <cmath>
#include <initializer_list>
#include <limits>

namespace vesk::fcs {

namespace lag_segments {

namespace {

// Halves go away from zero: 1112.5 gives 1113. Exact halves occur in the lists.
std::int64_t round_half_away(double x) { return static_cast<std::int64_t>(std::round(x)); }

// log10 of 60, one unit in the last place above the nearest double; either
// value gives the same lists.
constexpr double LOG10_SIXTY = 1.7781512503836439;

}  // namespace

std::vector<std::int64_t> step(std::int64_t start, std::int64_t end, std::int64_t step) {
    std::vector<std::int64_t> out;
    // end is included only when it lies on the grid: step(0, 100, 10) gives the 11 values 0 to
    // 100, and a start above end gives an empty list.
    for (std::int64_t v = start; v <= end; v += step) out.push_back(v);
    return out;
}

std::vector<std::int64_t> linear(std::int64_t start, std::int64_t end, std::int64_t count) {
    std::vector<std::int64_t> out;
    // One value is start alone; zero or fewer give an empty list, which also keeps the divisor
    // below from being 0.
    if (count == 1) out.push_back(start);
    if (count < 2) return out;
    const double span = static_cast<double>(end - start);
    const double intervals = static_cast<double>(count - 1);
    out.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
        // Value i is start + round(i·span/(count−1)): linear(110, 1000, 99) steps by 890/98 ≈
        // 9.08, giving 110, 119, 128, … and ending exactly at 1000.
        out.push_back(start + round_half_away(static_cast<double>(i) * span / intervals));
    }
    return out;
}

std::vector<std::int64_t> logarithmic(std::int64_t count) {
    std::vector<std::int64_t> out;
    if (count < 2) return out;
    const double intervals = static_cast<double>(count - 1);
    out.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
        // i = 0 gives exactly 10^6 and the last i about 6·10^7; with 49 values each step
        // multiplies by 60^(1/48) ≈ 1.089.
        const double exponent = static_cast<double>(i) * LOG10_SIXTY / intervals + 6.0;
        out.push_back(round_half_away(std::pow(10.0, exponent)));
    }
    return out;
}

std::vector<std::int64_t> truncated(std::int64_t k, std::vector<std::int64_t> values) {
    // Integer division cuts these non-negative values down: 119 with k = 10 becomes 110, equal to
    // its neighbour, so a cut segment can repeat values.
    for (std::int64_t& v : values) v = (v / k) * k;
    return values;
}

}  // namespace lag_segments

namespace {

using Segment = std::vector<std::int64_t>;

std::vector<std::int64_t> concat(std::initializer_list<Segment> segments) {
    std::vector<std::int64_t> out;
    // Segments are appended with no sorting or merging: a segment ending at 1000000 followed by
    // logarithmic, which starts there, holds that value twice.
    for (const Segment& s : segments) out.insert(out.end(), s.begin(), s.end());
    return out;
}

Result<std::vector<std::int64_t>, std::string> unsupported() { return Err(std::string(UNSUPPORTED_BIN_WIDTH)); }

}  // namespace

Result<std::vector<std::int64_t>, std::string> high_density_lag_index(std::int64_t bin_width) {
    using namespace lag_segments;
    // Dense list sizes: width 1 has 101 + 99 + 3·199 + 49 = 846 lags, and widths 10, 100 and 1000
    // have 457, 358 and 408.
    switch (bin_width) {
        case 1:
            return concat({step(0, 100, 1), linear(110, 1000, 99), linear(1100, 10000, 199),
                           linear(10100, 100000, 199), linear(100100, 1000000, 199), logarithmic(49)});
        case 10:
            return concat({step(0, 100, 10), truncated(10, linear(110, 1000, 99)),
                           truncated(10, linear(1100, 10000, 49)), truncated(10, linear(10100, 1000000, 199)),
                           truncated(10, logarithmic(99))});
        case 100:
            return concat({step(0, 100, 100), step(200, 1000, 100), linear(1100, 10000, 49),
                           linear(10100, 1000000, 199), truncated(100, logarithmic(99))});
        case 1000:
            return concat({step(0, 10000, 1000), linear(11000, 100000, 99), linear(100100, 1000000, 199),
                           truncated(1000, logarithmic(99))});
        default:
            return unsupported();
    }
}

Result<std::vector<std::int64_t>, std::string> low_density_lag_index(std::int64_t bin_width) {
    using namespace lag_segments;
    // Sparse list sizes: 247 lags for width 1, 307 for width 10, and 208 each for widths 100 and
    // 1000.
    switch (bin_width) {
        case 1:
            return concat({step(0, 100, 1), linear(110, 1000, 49), linear(1100, 10000, 24),
                           linear(10100, 1000000, 24), logarithmic(49)});
        case 10:
            return concat({step(0, 100, 10), truncated(10, linear(110, 1000, 99)),
                           truncated(10, linear(1100, 10000, 49)), truncated(10, linear(10100, 1000000, 49)),
                           truncated(10, logarithmic(99))});
        case 100:
            return concat({step(0, 100, 100), step(200, 1000, 100), linear(1100, 10000, 49),
                           linear(10100, 1000000, 49), truncated(100, logarithmic(99))});
        case 1000:
            return concat({step(0, 10000, 1000), linear(11000, 100000, 49), linear(100100, 1000000, 49),
                           truncated(1000, logarithmic(99))});
        default:
            return unsupported();
    }
}

namespace {

// Truncation toward zero, saturating at the limits; NaN gives 0.
std::int64_t to_int64_saturating(double x) {
    // NaN fails both comparisons below and would reach the cast, whose result is undefined for it.
    if (std::isnan(x)) return 0;
    constexpr double LIMIT = 9223372036854775808.0;  // 2^63
    // 2^63 is exact in a double, so >= catches every value too large for the cast; -2^63 itself
    // converts, hence the strict < below.
    if (x >= LIMIT) return std::numeric_limits<std::int64_t>::max();
    if (x < -LIMIT) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(x);
}

}  // namespace

Result<std::vector<std::int64_t>, std::string> build_lag_index(double bin_width, bool tau_high_density) {
    // Truncation picks the list by the integer part: 10.9 uses the width-10 list, while 0.5
    // becomes 0 and is unsupported.
    const std::int64_t width = to_int64_saturating(bin_width);
    return tau_high_density ? high_density_lag_index(width) : low_density_lag_index(width);
}

}  // namespace vesk::fcs
