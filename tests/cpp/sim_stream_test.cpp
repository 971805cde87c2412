// The simulated card's photon streams repeating a kept stretch of themselves:
// where they join, what they repeat, and that they still decode as one stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "experiments/frequency_bits.hpp"
#include "simulation/sim_card.hpp"

namespace vesk {
namespace {

using sim::Design;

std::vector<std::uint32_t> words_of(const Design& d, std::size_t n, std::size_t repeat_after) {
    auto source = sim::make_word_source(d, repeat_after);
    std::vector<std::uint32_t> words(n);
    // In uneven pieces, as reads of different sizes take them.
    for (std::size_t at = 0, piece = 1; at < n; at += piece, piece = piece * 7 % 30011 + 1)
        source->fill(words.data() + at, std::min(piece, n - at));
    return words;
}

// Macro time of each word in counter ticks, as the experiments count wraps.
std::vector<std::int64_t> ticks_of(const std::vector<std::uint32_t>& words) {
    std::vector<std::int64_t> ticks;
    ticks.reserve(words.size());
    MacroTimeState state;
    for (std::uint32_t w : words) {
        (void)macro_time_ns(w, state, 25.0);
        ticks.push_back((std::int64_t{state.overflow_count} << 13) | (w & MACRO_COUNTER_MASK));
    }
    return ticks;
}

Design photons(Design::Kind kind, double mhz, bool pico, std::array<double, 8> rates) {
    Design d;
    d.kind = kind;
    d.laser_mhz = mhz;
    d.pico = pico;
    d.rates_cps = rates;
    d.seed = 11;
    return d;
}

TEST(SimStream, RepeatsAKeptStretchThatDecodesAsOneContinuousStream) {
    constexpr std::size_t REPEAT = 60'000;
    struct Case {
        const char* name;
        Design design;
    };
    const std::vector<Case> cases{
        {"intensity tracing, 8 channels far beyond saturation",
         photons(Design::Kind::IntensityTracing, 40, false, {2e6, 3e6, 4e6, 5e6, 6e6, 7e6, 8e6, 9e6})},
        {"intensity tracing, sparse photons between counter words",
         photons(Design::Kind::IntensityTracing, 40, false, {20'000, 0, 0, 0, 0, 0, 0, 5'000})},
        {"spectroscopy 10 MHz", photons(Design::Kind::Spectroscopy, 10, false, {0, 0, 1e6, 0, 0, 0, 0, 0})},
        {"spectroscopy 80 MHz 100 ps, both channels", photons(Design::Kind::Spectroscopy, 80, true, {1e6, 5e5})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t n = 4 * REPEAT;
        const auto words = words_of(c.design, n, REPEAT);
        const auto fresh = words_of(c.design, n, 0);

        // Word for word the generator's own stream up to the join...
        const auto diverge = static_cast<std::size_t>(std::mismatch(words.begin(), words.end(), fresh.begin()).first -
                                                      words.begin());
        ASSERT_GT(diverge, REPEAT);
        ASSERT_LT(diverge, n / 2);
        // ...whose last word is one seen early on: the stream goes on as it
        // went on after that word.
        const std::size_t join = diverge - 1;
        const auto first = static_cast<std::size_t>(std::find(words.begin(), words.end(), words[join]) - words.begin());
        ASSERT_LT(first, join);
        const std::size_t period = join - first;
        EXPECT_GT(period, REPEAT * 9 / 10);
        for (std::size_t k = join; k < n; ++k) ASSERT_EQ(words[k], words[k - period]) << k;

        // Every repeat decodes as the kept stretch moved on by one fixed time.
        EXPECT_EQ(std::count(words.begin(), words.end(), 0u), 0);
        const auto t = ticks_of(words);
        const std::int64_t shift = t[join] - t[first];
        EXPECT_GT(shift, 0);
        EXPECT_EQ(shift % 8192, 0);
        for (std::size_t k = join; k < n; ++k) ASSERT_EQ(t[k] - t[k - period], shift) << k;
        // No wrap of the counter between two words goes unseen.
        for (std::size_t k = 1; k < n; ++k) ASSERT_LT(t[k] - t[k - 1], 4200) << k;
    }
}

TEST(SimStream, CounterWordsAloneRepeatAsTheyAreMade) {
    // Without photons the generator's stream is periodic by itself: the
    // repeat cannot differ from it.
    const Design d = photons(Design::Kind::IntensityTracing, 40, false, {});
    EXPECT_EQ(words_of(d, 100'000, 20'000), words_of(d, 100'000, 0));
}

// The stream carries the photon rate asked for, sparse or far denser than one
// photon per window of ticks that a bin allows, as a Poisson process: counts
// in equal stretches of stream time have a variance equal to their mean.
TEST(SimStream, StreamCountsPhotonsAtTheRateAskedAsAPoissonProcess) {
    struct Case {
        const char* name;
        Design::Kind kind;
        double mhz;
        bool pico;
        std::array<double, 8> rates;
        std::size_t repeat_after;
    };
    constexpr double M = 1e6;
    const Case cases[] = {
        {"1 M/s at 80 MHz, over about four repeats", Design::Kind::Spectroscopy, 80, false, {1 * M}, 250'000},
        {"44 M/s over 8 channels at 40 MHz", Design::Kind::IntensityTracing, 40, false,
         {2 * M, 3 * M, 4 * M, 5 * M, 6 * M, 7 * M, 8 * M, 9 * M}, 0},
        {"44 M/s at 40 MHz, repeating", Design::Kind::IntensityTracing, 40, false,
         {2 * M, 3 * M, 4 * M, 5 * M, 6 * M, 7 * M, 8 * M, 9 * M}, 300'000},
        {"80 M/s over 2 channels at 80 MHz", Design::Kind::Spectroscopy, 80, false, {40 * M, 40 * M}, 0},
        {"30 M/s at 20 MHz", Design::Kind::Spectroscopy, 20, false, {30 * M}, 0},
        {"20 M/s at 80 MHz, 100 ps", Design::Kind::Spectroscopy, 80, true, {10 * M, 10 * M}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Design d = photons(c.kind, c.mhz, c.pico, c.rates);
        double asked = 0;
        for (double r : c.rates) asked += r;
        const auto words = words_of(d, 1'000'000, c.repeat_after);
        const auto t = ticks_of(words);
        const double tick_s = 1e3 / c.mhz * 0.99609375 * 1e-9;
        const double seconds = static_cast<double>(t.back()) * tick_s;
        const auto is_photon = [](std::uint32_t w) { return w > 0x1FFF; };
        const auto photons = static_cast<double>(std::count_if(words.begin(), words.end(), is_photon));
        EXPECT_NEAR(photons, seconds * asked, 5 * std::sqrt(seconds * asked));

        // Counts in stretches of 1024 ticks.
        std::vector<double> counts(static_cast<std::size_t>(t.back() / 1024), 0.0);
        for (std::size_t i = 0; i < words.size(); ++i) {
            const auto k = static_cast<std::size_t>(t[i] / 1024);
            if (is_photon(words[i]) && k < counts.size()) counts[k] += 1;
        }
        double mean = 0, var = 0;
        for (double n : counts) mean += n;
        mean /= static_cast<double>(counts.size());
        for (double n : counts) var += (n - mean) * (n - mean);
        var /= static_cast<double>(counts.size() - 1);
        EXPECT_NEAR(var / mean, 1.0, 0.1);
    }
}

TEST(SimStream, StreamsThatCannotRepeatAreGeneratedToTheEnd) {
    struct Case {
        const char* name;
        double rate_cps;
        std::size_t repeat_after;
    };
    // One photon per second: none among the first 5000 words (each counter
    // word is 102 us), so nothing to join back to. A stretch too long to keep
    // is not kept.
    for (const Case& c : {Case{"no photon word to join back to", 1.0, 5000},
                          Case{"stretch too long to keep", 1e6, SIZE_MAX}}) {
        SCOPED_TRACE(c.name);
        const Design d = photons(Design::Kind::IntensityTracing, 40, false, {c.rate_cps});
        const std::size_t n = 1'200'000;
        EXPECT_EQ(words_of(d, n, c.repeat_after), words_of(d, n, 0));
    }
}

}  // namespace
}  // namespace vesk
