#include "experiments/fcs/correlation.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "experiments/fcs/lag_index.hpp"
#include "experiments/fcs/real_fft.hpp"

namespace vesk::fcs {
namespace {

using Series = std::vector<std::uint64_t>;
using Lags = std::vector<std::int64_t>;
using G = std::vector<double>;

// The direct formula, one lag after the other, each sum in index order from -0.0.
G direct_reference(const Series& a, const Series& b, const Lags& lags) {
    const std::size_t na = a.size(), nb = b.size();
    auto mean = [](const Series& s) {
        std::uint64_t sum = 0;
        for (auto v : s) sum += v;
        const double m = static_cast<double>(sum) / static_cast<double>(s.size());
        return m == 0.0 ? 1e-10 : m;
    };
    const double ma = mean(a), mb = mean(b);
    G out(lags.size(), 0.0);
    for (std::size_t p = 0; p < lags.size(); ++p) {
        const std::int64_t g = lags[p];
        if (g < 0 || (g > 0 && static_cast<std::size_t>(g) >= nb)) continue;
        const auto ug = static_cast<std::size_t>(g);
        std::size_t k;
        if (g == 0) {
            k = std::min(na, nb);
        } else if (ug == na) {
            k = 0;
        } else if (ug < na) {
            k = std::min(nb - ug, na - ug);
        } else {
            k = std::min(nb - ug, na);
        }
        double s = -0.0;
        for (std::size_t j = 0; j < k; ++j) {
            s += (static_cast<double>(a[j]) - ma) * (static_cast<double>(b[j + ug]) - mb);
        }
        out[p] = s / (static_cast<double>(nb - ug) * (ma * mb));
    }
    return out;
}

// The FFT formula written as sums: c_k over the first n values of each series.
G fft_reference(const Series& a, const Series& b, const Lags& lags) {
    const std::size_t n = std::min(a.size(), b.size());
    auto mean = [](const Series& s) {
        double sum = -0.0;
        for (auto v : s) sum += static_cast<double>(v);
        const double m = sum / static_cast<double>(s.size());
        return std::fabs(m) < 1e-10 ? 1e-10 : m;
    };
    const double ma = mean(a), mb = mean(b);
    auto c = [&](std::size_t k) {
        long double s = 0;
        for (std::size_t j = 0; j + k < n; ++j) {
            s += (static_cast<long double>(a[j]) - ma) * (static_cast<long double>(b[j + k]) - mb);
        }
        return static_cast<double>(s / static_cast<long double>(n - k));
    };
    const double c0 = c(0);
    const double d = std::fabs(c0) > 1e-10 ? c0 : 1e-10;
    G out(lags.size(), 0.0);
    for (std::size_t p = 0; p < lags.size(); ++p) {
        if (lags[p] >= 0 && static_cast<std::size_t>(lags[p]) < n) out[p] = c(static_cast<std::size_t>(lags[p])) / d;
    }
    return out;
}

bool same_bits(const G& x, const G& y) {
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0;
}

Series poisson_series(std::size_t n, double rate, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::poisson_distribution<std::uint64_t> draw(rate);
    Series s(n);
    for (auto& v : s) v = draw(rng);
    return s;
}

Lags lags_up_to(std::int64_t last) {
    Lags l;
    for (std::int64_t g = 0; g <= last; ++g) l.push_back(g);
    return l;
}

void expect_near_each(const G& got, const G& want, double tol) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << "position " << i;
}

// ---------------------------------------------------------------------------

TEST(Correlation, WorkedExamples) {
    struct Case {
        const char* name;
        G got;
        G want;
        bool exact;
    };
    const Case cases[] = {
        // G(0) is the relative variance; lag 1 an exact zero from two terms;
        // lag 3 is past the series.
        {"direct [1,2,3]", direct_correlation(Series{1, 2, 3}, Series{1, 2, 3}, Lags{0, 1, 2, 3}),
         {2.0 / 12, 0.0, -0.25, 0.0}, true},
        {"direct of one value", direct_correlation(Series{7}, Series{7}, Lags{0, 1}), {0.0, 0.0}, true},
        {"fft auto [1,2,3]", fft_autocorrelation(Series{1, 2, 3}, Lags{0, 1, 2, 5}), {1.0, 0.0, -1.5, 0.0}, false},
        // Normalised by a negative lag-0 covariance (-2/3), so G(0) is still 1.
        {"fft cross [1,2,3] [3,2,1]", fft_cross_correlation(Series{1, 2, 3}, Series{3, 2, 1}, Lags{0, 1, 2}),
         {1.0, 0.0, -1.5}, false},
        // The second pulse lies two bins after the first: c_2 = 0.24 over c_0 = -0.04.
        {"fft cross of two pulses", fft_cross_correlation(Series{0, 1, 0, 0, 0}, Series{0, 0, 0, 1, 0}, Lags{0, 1, 2, 3}),
         {1.0, 1.5, -6.0, 4.0}, false},
        // All zero: the means are floored to 1e-10; the direct path gives about 1,
        // the FFT path 1e-20 over the floor 1e-10.
        {"direct of zeros", direct_correlation(Series(4, 0), Series(4, 0), Lags{0, 2, 4}), {1.0, 1.0, 0.0}, false},
        {"fft of zeros", fft_autocorrelation(Series(4, 0), Lags{0, 2, 4}), {1e-10, 1e-10, 0.0}, false},
        // Negative lags give 0.0 on every path.
        {"direct negative lag", direct_correlation(Series{1, 2, 3}, Series{1, 2, 3}, Lags{-1, 0}), {0.0, 2.0 / 12}, true},
        {"fft negative lag", fft_autocorrelation(Series{1, 2, 3}, Lags{-2, 2}), {0.0, -1.5}, false},
        // Empty series: FFT paths give 0.0 everywhere.
        {"fft auto of nothing", fft_autocorrelation(Series{}, Lags{0, 1}), {0.0, 0.0}, true},
        {"fft cross with nothing", fft_cross_correlation(Series{1, 2}, Series{}, Lags{0, 1}), {0.0, 0.0}, true},
        {"average", average_correlations({{1, 2}, {3, 4}}), {2, 3}, true},
        {"average, longer second", average_correlations({{1, 2}, {3, 4, 5}}), {2, 3}, true},
        // A position a shorter vector lacks: the mean of those that have it.
        {"average, shorter second", average_correlations({{1, 2, 3}, {3}}), {2, 2, 3}, true},
        {"average of nothing", average_correlations({}), {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.exact) {
            EXPECT_EQ(c.got, c.want);
        } else {
            expect_near_each(c.got, c.want, 1e-12 * std::max(1.0, std::fabs(c.want.empty() ? 0.0 : c.want[0])));
        }
    }
    // Lag 1 of [1,2,3] is a positive zero from non-empty terms; lag 3 untouched.
    const G d = direct_correlation(Series{1, 2, 3}, Series{1, 2, 3}, Lags{0, 1, 2, 3});
    EXPECT_FALSE(std::signbit(d[1]));
    // Empty series: the means are 0/0, so lag 0 is not a number, the rest 0.0.
    const G e = direct_correlation(Series{}, Series{}, Lags{0, 1});
    EXPECT_TRUE(std::isnan(e[0]));
    EXPECT_EQ(e[1], 0.0);
}

// The direct path gives the bits of the index-order sum, whatever the lag
// pattern (dense, sparse, repeated, past the end, negative) and lengths.
TEST(DirectCorrelation, SameBitsAsTheIndexOrderSum) {
    const Lags dense = build_lag_index(1.0, true).value();
    struct Case {
        std::size_t na, nb;
        Lags lags;
    };
    const Case cases[] = {
        {0, 0, {0, 1}},
        {1, 1, {0, 1}},
        {3, 3, lags_up_to(5)},
        {17, 17, lags_up_to(20)},
        {40, 33, lags_up_to(45)},   // a shorter second series
        {33, 40, lags_up_to(45)},   // a longer one: lag 33 has no terms
        {4099, 4099, {0, 1, 1, 2, 7, 4098, 4099, 50000, -3, 3, 0}},
        {120011, 120011, dense},
    };
    std::uint64_t seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.na << " x " << c.nb);
        const Series a = poisson_series(c.na, 3.0, seed++);
        const Series b = poisson_series(c.nb, 5.0, seed++);
        EXPECT_TRUE(same_bits(direct_correlation(a, b, c.lags), direct_reference(a, b, c.lags)));
        EXPECT_TRUE(same_bits(direct_correlation(a, a, c.lags), direct_reference(a, a, c.lags)));
    }
    // Counts beyond 2^53 are rounded to the nearest double; the integer sum wraps.
    const Series huge = {~std::uint64_t{0}, (std::uint64_t{1} << 53) + 1, 5, ~std::uint64_t{0} - 7, 12};
    EXPECT_TRUE(same_bits(direct_correlation(huge, huge, lags_up_to(5)), direct_reference(huge, huge, lags_up_to(5))));
}

TEST(DirectCorrelation, SameBitsOnOneThreadAndMany) {
    const Series a = poisson_series(50000, 2.0, 7);
    const Series b = poisson_series(50000, 2.0, 8);
    const Lags lags = build_lag_index(1.0, true).value();
    G one;
    {
        tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
        one = direct_correlation(a, b, lags);
    }
    EXPECT_TRUE(same_bits(direct_correlation(a, b, lags), one));
}

// Independent Poisson counts of rate λ: G(0) = 1/λ, G(g > 0) = 0, each within
// its standard error.
TEST(DirectCorrelation, PoissonCountsAreUncorrelated) {
    const double lambda = 2.0;
    const std::size_t n = 200000;
    const Series s = poisson_series(n, lambda, 42);
    const Lags lags = {0, 1, 2, 3, 10, 100, 1000};
    const G g = direct_correlation(s, s, lags);
    // Sample variance of Poisson counts: SE = sqrt((μ4 - σ^4) / n) with μ4 - σ^4 = λ + 2λ².
    const double se0 = std::sqrt((lambda + 2 * lambda * lambda) / static_cast<double>(n)) / (lambda * lambda);
    EXPECT_NEAR(g[0], 1.0 / lambda, 4 * se0);
    for (std::size_t p = 1; p < lags.size(); ++p) {
        const double se = 1.0 / (lambda * std::sqrt(static_cast<double>(n - static_cast<std::size_t>(lags[p]))));
        EXPECT_NEAR(g[p], 0.0, 4 * se) << "lag " << lags[p];
    }
}

// b is a copy of a delayed by d bins: the cross-correlation peaks at lag d.
// (The FFT path divides by the lag-0 covariance, near zero and of either
// sign here, so its peak is the largest magnitude.)
TEST(Correlation, DelayedCopyPeaksAtItsDelay) {
    const std::size_t n = 30011, d = 37;
    const Series a = poisson_series(n, 4.0, 3);
    Series b(n, 4);
    std::copy(a.begin(), a.end() - d, b.begin() + d);
    const Lags lags = lags_up_to(200);
    const G direct = direct_correlation(a, b, lags);
    EXPECT_EQ(std::max_element(direct.begin(), direct.end()) - direct.begin(), static_cast<std::ptrdiff_t>(d));
    EXPECT_NEAR(direct[d], 1 / 4.0, 0.02);  // the relative variance of Poisson counts
    const G fft = fft_cross_correlation(a, b, lags);
    const auto by_size = [](double x, double y) { return std::fabs(x) < std::fabs(y); };
    EXPECT_EQ(std::max_element(fft.begin(), fft.end(), by_size) - fft.begin(), static_cast<std::ptrdiff_t>(d));
}

// Closed forms. Alternating 0, 2: y = ±1 and G(g) = (-1)^g on both paths.
// A pulse of height h every P bins (N a multiple of P): G(g) = P - 1 at
// multiples of P, else -1 + (P - 2r) / (N - g) with r = g mod P; the FFT path
// divides by G(0).
TEST(Correlation, AlternatingSeriesAndPulseTrain) {
    const std::size_t n = 1000;
    Series alt(n);
    for (std::size_t j = 0; j < n; ++j) alt[j] = (j % 2) * 2;
    const Lags lags = lags_up_to(40);
    const G direct = direct_correlation(alt, alt, lags);
    const G fft = fft_autocorrelation(alt, lags);
    for (std::size_t g = 0; g < lags.size(); ++g) {
        const double want = g % 2 ? -1.0 : 1.0;
        EXPECT_EQ(direct[g], want) << g;
        EXPECT_NEAR(fft[g], want, 1e-12) << g;
    }

    const std::size_t period = 7, length = 7 * 1009;
    Series pulses(length, 0);
    for (std::size_t j = 0; j < length; j += period) pulses[j] = 9;
    const G pd = direct_correlation(pulses, pulses, lags);
    const G pf = fft_autocorrelation(pulses, lags);
    for (std::size_t g = 0; g < lags.size(); ++g) {
        const double r = static_cast<double>(g % period), p = static_cast<double>(period);
        const double want = r == 0 ? p - 1 : -1 + (p - 2 * r) / static_cast<double>(length - g);
        EXPECT_NEAR(pd[g], want, 1e-12) << g;
        EXPECT_NEAR(pf[g], want / (p - 1), 1e-12) << g;
    }
}

// A blinking emitter: a two-state telegraph process (off -> on at k_on, on ->
// off at k_off per bin), photons Poisson from its intensity. Its G(τ) is
// (k_off / k_on) e^(-(k_on + k_off) τ), plus the shot noise 1/<n> at τ = 0;
// binning multiplies the lag-0 term by 2(x - 1 + e^-x)/x² and the others by
// (2 cosh x - 2)/x², x = k_on + k_off (a bin is 1).
TEST(DirectCorrelation, BlinkingEmitterFollowsTheTelegraphModel) {
    const double k_on = 0.01, k_off = 0.02, bright = 5.0;
    const std::size_t blocks = 8, per_block = std::size_t{1} << 18;
    std::mt19937_64 rng(2024);
    std::exponential_distribution<double> to_on(k_on), to_off(k_off);
    bool on = std::bernoulli_distribution(k_on / (k_on + k_off))(rng);
    double next_switch = on ? to_off(rng) : to_on(rng);
    Series counts(blocks * per_block);
    for (std::size_t i = 0; i < counts.size(); ++i) {
        // Time spent on within [i, i + 1).
        double t = static_cast<double>(i), lit = 0.0;
        const double end = t + 1.0;
        while (next_switch < end) {
            if (on) lit += next_switch - t;
            t = next_switch;
            on = !on;
            next_switch += on ? to_off(rng) : to_on(rng);
        }
        if (on) lit += end - t;
        counts[i] = lit > 0 ? std::poisson_distribution<std::uint64_t>(bright * lit)(rng) : 0;
    }
    const Lags lags = {0, 1, 5, 10, 20, 40, 80};
    const G whole = direct_correlation(counts, counts, lags);
    // The spread of eight independent stretches gives the statistical error.
    std::vector<G> parts;
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::span<const std::uint64_t> part(counts.data() + b * per_block, per_block);
        parts.push_back(direct_correlation(part, part, lags));
    }
    const double x = k_on + k_off, amplitude = k_off / k_on;
    const double mean_count = bright * k_on / x;
    for (std::size_t p = 0; p < lags.size(); ++p) {
        const double tau = static_cast<double>(lags[p]);
        const double want = tau == 0 ? amplitude * 2 * (x - 1 + std::exp(-x)) / (x * x) + 1 / mean_count
                                     : amplitude * std::exp(-x * tau) * (2 * std::cosh(x) - 2) / (x * x);
        double mean = 0, square = 0;
        for (const G& g : parts) mean += g[p] / blocks;
        for (const G& g : parts) square += (g[p] - mean) * (g[p] - mean);
        const double se = std::sqrt(square / (blocks - 1) / blocks);
        EXPECT_NEAR(whole[p], want, 4 * se) << "lag " << lags[p] << ", standard error " << se;
        EXPECT_LT(se, 0.1 * want) << "the test needs a tighter error at lag " << lags[p];
    }
}

// For equal lengths the FFT path is the direct one over its lag-0 value, up to
// rounding, including prime lengths, lengths done as one row and lengths done
// in four steps with every parity of the column and row lengths (the rows
// pair up differently for each).
TEST(FftCorrelation, AgreesWithTheDirectSums) {
    std::uint64_t seed = 100;
    std::set<std::pair<bool, bool>> parities;
    for (std::size_t n : {2, 7, 97, 243, 1000, 1009, 65537, 78125, 131072, 156250}) {
        const auto fft_plan = CorrelationFft::of_length(fast_fft_length(2 * n));
        const std::size_t n1 = fft_plan->columns_length(), n2 = fft_plan->rows_length();
        SCOPED_TRACE(::testing::Message() << "n " << n << ", " << n1 << " x " << n2);
        if (n1 > 1) parities.emplace(n1 % 2 == 0, n2 % 2 == 0);
        const Series a = poisson_series(n, 3.0, seed++);
        const Series b = poisson_series(n, 3.0, seed++);
        Lags lags = n > 1000 ? build_lag_index(1.0, true).value() : lags_up_to(static_cast<std::int64_t>(n) + 2);
        if (n > 1000) lags.push_back(static_cast<std::int64_t>(n) - 1);
        for (bool cross : {false, true}) {
            const Series& other = cross ? b : a;
            const G direct = direct_correlation(a, other, lags);
            const G fft = cross ? fft_cross_correlation(a, b, lags) : fft_autocorrelation(a, lags);
            for (std::size_t p = 0; p < lags.size(); ++p) {
                const auto g = lags[p];
                const double want = g < static_cast<std::int64_t>(n) ? direct[p] / direct[0] : 0.0;
                // The transform's error is absolute, against the lag-0 sum over n terms.
                const double tol = g < static_cast<std::int64_t>(n)
                                       ? 1e-12 * static_cast<double>(n) / static_cast<double>(n - g) * std::fabs(1 / direct[0])
                                       : 0.0;
                EXPECT_NEAR(fft[p], want, tol + 1e-13) << (cross ? "cross" : "auto") << " lag " << g;
            }
        }
    }
    EXPECT_EQ(parities.size(), 4u);
    // Counts whose sum passes 2^53 (its f64 sum is no longer the integer one).
    const Series huge = {std::uint64_t{1} << 52, 3, (std::uint64_t{1} << 52) + 7, 1, std::uint64_t{1} << 51, 0};
    expect_near_each(fft_autocorrelation(huge, lags_up_to(6)), fft_reference(huge, huge, lags_up_to(6)), 1e-9);
    // Unequal lengths: the means use every value, the products the first min(na, nb).
    const Series a = poisson_series(300, 2.0, 5), b = poisson_series(250, 6.0, 6);
    const Lags lags = lags_up_to(260);
    expect_near_each(fft_cross_correlation(a, b, lags), fft_reference(a, b, lags), 1e-11);
    expect_near_each(fft_cross_correlation(b, a, lags), fft_reference(b, a, lags), 1e-11);
}

// The same input gives the same bits, whether the calls run one after the
// other or at once (sharing a plan), and on any number of threads, for a
// length done as one row and one done in four steps.
TEST(FftCorrelation, SameBitsEveryTimeAndAtOnce) {
    for (std::size_t n : {40009, 100003}) {  // primes
        SCOPED_TRACE(n);
        const Series a = poisson_series(n, 2.0, 11), b = poisson_series(n, 2.0, 12);
        const Lags lags = build_lag_index(1.0, true).value();
        const G cross = fft_cross_correlation(a, b, lags);
        const G self = fft_autocorrelation(a, lags);
        std::vector<G> results(8);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < results.size(); ++i) {
            threads.emplace_back([&, i] {
                results[i] = i % 2 ? fft_cross_correlation(a, b, lags) : fft_autocorrelation(a, lags);
            });
        }
        for (auto& t : threads) t.join();
        for (std::size_t i = 0; i < results.size(); ++i) EXPECT_TRUE(same_bits(results[i], i % 2 ? cross : self)) << i;
        for (std::size_t count : {1, 2, 3, 8}) {
            tbb::global_control limit(tbb::global_control::max_allowed_parallelism, count);
            EXPECT_TRUE(same_bits(fft_cross_correlation(a, b, lags), cross)) << count << " threads";
            EXPECT_TRUE(same_bits(fft_autocorrelation(a, lags), self)) << count << " threads";
        }
    }
}

TEST(FftCorrelation, FastLengths) {
    struct Case {
        std::size_t n, length;
    };
    // Twice the smallest number at least n/2 whose prime factors are at most 5.
    const Case cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 4}, {13, 16}, {14, 16}, {15, 16}, {22, 24}, {130, 144},
                          {20000000, 20000000}, {20000038, 20155392}, {(std::size_t{1} << 40) + 2, 1100753141760}};
    for (const auto& c : cases) EXPECT_EQ(fast_fft_length(c.n), c.length) << c.n;
}

}  // namespace
}  // namespace vesk::fcs
