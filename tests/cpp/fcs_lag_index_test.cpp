/*
 * Checks the lag lists for FCS correlation. First it tests the segment builders against known
 * first and last values. Then it tests the whole dense and sparse list for each supported bin
 * width: its length, its first values, its final 60000000, its sorted order and its repeated
 * values. The integer-width functions must give the same list as build_lag_index with a double
 * width. Unsupported widths, including NaN, infinities and fractions below one, must fail with
 * "Unsupported bin_width".
 */
#include "experiments/fcs/lag_index.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace vesk::fcs {
namespace {

using Lags = std::vector<std::int64_t>;

// On failure the EXPECT records it and an empty list is returned, so the caller's size assertion
// fails instead of calling value() on an error.
Lags list(std::int64_t bin_width, bool dense) {
    auto r = dense ? high_density_lag_index(bin_width) : low_density_lag_index(bin_width);
    EXPECT_TRUE(r.ok()) << bin_width;
    return r.ok() ? r.value() : Lags{};
}

// Both helpers need n <= v.size(), or the iterator leaves the vector.
Lags head(const Lags& v, std::size_t n) { return {v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n)}; }
Lags tail(const Lags& v, std::size_t n) { return {v.end() - static_cast<std::ptrdiff_t>(n), v.end()}; }

// Values that occur more than once, in order.
Lags repeated(const Lags& v) {
    Lags out;
    for (std::size_t i = 1; i < v.size(); ++i) {
        // A run of equal neighbours is recorded once, because out.back() is checked. For example,
        // {1, 1, 1, 2, 2} gives {1, 2}. Only adjacent repeats are found, which is enough for the
        // sorted lists.
        if (v[i] == v[i - 1] && (out.empty() || out.back() != v[i])) out.push_back(v[i]);
    }
    return out;
}

TEST(LagSegments, CheckValues) {
    struct Case {
        const char* name;
        Lags segment;
        Lags first;
        Lags last;
    };
    using namespace lag_segments;
    // For linear(110, 1000, 99) the step is 890 / 98 ≈ 9.08, so the values round to 110, 119, 128,
    // 137, 146. For logarithmic(49) the ratio is 60^(1/48) ≈ 1.08904, so the list begins 1000000,
    // 1089042. Truncation to 10 turns 1285 into 1280 and 2213 into 2210.
    const Case cases[] = {
        {"L(110, 1000, 99)", linear(110, 1000, 99), {110, 119, 128, 137, 146}, {982, 991, 1000}},
        // The seventh value is an exact half (2212.5) rounded away from zero.
        {"L(1100, 10000, 49)", linear(1100, 10000, 49), {1100, 1285, 1471, 1656, 1842, 2027, 2213}, {9629, 9815, 10000}},
        {"L(10100, 1000000, 199)", linear(10100, 1000000, 199), {10100, 15099, 20099, 25098}, {990001, 995001, 1000000}},
        {"G(49)", logarithmic(49), {1000000, 1089042, 1186014}, {50589643, 55094270, 60000000}},
        {"G(99)", logarithmic(99), {1000000, 1042664, 1087148}, {55190261, 57544901, 60000000}},
        {"T(10, L(1100, 10000, 49))", truncated(10, linear(1100, 10000, 49)), {1100, 1280, 1470, 1650, 1840, 2020, 2210}, {9620, 9810, 10000}},
        {"S(200, 1000, 100)", step(200, 1000, 100), {200, 300}, {900, 1000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GE(c.segment.size(), c.first.size());
        EXPECT_EQ(head(c.segment, c.first.size()), c.first);
        EXPECT_EQ(tail(c.segment, c.last.size()), c.last);
    }
    // The third argument of linear and the argument of logarithmic are counts of values.
    EXPECT_EQ(linear(110, 1000, 99).size(), 99u);
    EXPECT_EQ(logarithmic(49).size(), 49u);
}

TEST(LagIndex, EveryListHasItsLengthEndsAndDuplicates) {
    struct Case {
        std::int64_t bin_width;
        bool dense;
        std::size_t length;
        Lags first;
        Lags duplicates;
    };
    // At bin width 10, 110 through 510 and 600 through 1000 occur twice each. 1000000 repeats in
    // every list where two segments meet.
    const Lags bin10_duplicates = {110, 210, 310, 410, 510, 600, 700, 800, 900, 1000000};
    const Case cases[] = {
        {1, true, 846, {0, 1, 2, 3}, {1000000}},
        {10, true, 457, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 110, 120, 130}, bin10_duplicates},
        {100, true, 358, {0, 100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1100, 1285, 1471}, {1000000}},
        {1000, true, 408, {0, 1000, 2000}, {1000000}},
        {1, false, 247, {0, 1, 2}, {1000000}},
        {10, false, 307, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 110, 120, 130}, bin10_duplicates},
        {100, false, 208, {0, 100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1100, 1285, 1471}, {1000000}},
        {1000, false, 208, {0, 1000, 2000}, {1000000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "bin width " << c.bin_width << (c.dense ? " dense" : " sparse"));
        const Lags lags = list(c.bin_width, c.dense);
        ASSERT_EQ(lags.size(), c.length);
        EXPECT_EQ(head(lags, c.first.size()), c.first);
        // Every list, dense or sparse, ends at the same lag.
        EXPECT_EQ(lags.back(), 60000000);
        EXPECT_TRUE(std::is_sorted(lags.begin(), lags.end()));
        EXPECT_EQ(repeated(lags), c.duplicates);
        // The lists are what build_lag_index gives for the same bin width as f64.
        auto built = build_lag_index(static_cast<double>(c.bin_width), c.dense);
        ASSERT_TRUE(built.ok());
        EXPECT_EQ(built.value(), lags);
    }
}

TEST(LagIndex, DenseBinWidthOnePositions) {
    const Lags lags = list(1, true);
    ASSERT_EQ(lags.size(), 846u);
    // Counting from 1: value 101 is 100, 102 is 110, 797 and 798 are 10^6.
    EXPECT_EQ(lags[100], 100);
    EXPECT_EQ(lags[101], 110);
    EXPECT_EQ(lags[796], 1000000);
    EXPECT_EQ(lags[797], 1000000);
    // The untruncated segment of bin width 100 keeps 15099.
    const Lags hundred = list(100, true);
    // 15099 is not a multiple of 100, so its presence shows that the segment was not rounded to
    // the bin width.
    EXPECT_NE(std::find(hundred.begin(), hundred.end(), 15099), hundred.end());
}

TEST(LagIndex, UnsupportedBinWidthsAreRefused) {
    // Only 1, 10, 100 and 1000 are accepted. Zero, negative values, widths between them and widths
    // above them are all refused.
    for (std::int64_t w : {std::int64_t{0}, std::int64_t{2}, std::int64_t{50}, std::int64_t{10000}, std::int64_t{-1}}) {
        SCOPED_TRACE(w);
        for (bool dense : {true, false}) {
            auto r = dense ? high_density_lag_index(w) : low_density_lag_index(w);
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), "Unsupported bin_width");
        }
    }
    // The f64 bin width is truncated toward zero; NaN gives 0, huge values the limits.
    struct Case {
        double width;
        bool ok;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // 10.9 truncates to 10 and passes. 0.999 and -0.5 truncate to 0, and 1e300 saturates, so both
    // are refused.
    const Case cases[] = {{10.9, true}, {1.0, true}, {0.999, false}, {std::nan(""), false},
                          {inf, false}, {-inf, false}, {1e300, false}, {-0.5, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        auto r = build_lag_index(c.width, true);
        EXPECT_EQ(r.ok(), c.ok);
        if (!r.ok()) {
            EXPECT_EQ(r.error(), "Unsupported bin_width");
        }
    }
    // A fractional width gives exactly the list of its truncated integer width.
    EXPECT_EQ(build_lag_index(10.9, false).value(), list(10, false));
}

}  // namespace
}  // namespace vesk::fcs
