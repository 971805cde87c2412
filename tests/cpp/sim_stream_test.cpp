// The simulated card's photon streams repeating a kept stretch of themselves:
// where they join, what they repeat, and that they still decode as one stream.
#include <gtest/gtest.h>

#include <algorithm>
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

TEST(SimStream, RepeatingStreamStillCountsPhotonsAtTheirRate) {
    // 1,000,000 photons per second at 80 MHz, over about four repeats.
    const Design d = photons(Design::Kind::Spectroscopy, 80, false, {1e6});
    const auto words = words_of(d, 1'000'000, 250'000);
    const auto t = ticks_of(words);
    const double seconds = static_cast<double>(t.back()) * 12.5 * 0.99609375 * 1e-9;
    const auto photons =
        static_cast<double>(std::count_if(words.begin(), words.end(), [](std::uint32_t w) { return w > 0x1FFF; }));
    EXPECT_NEAR(photons, seconds * 1e6, 5 * std::sqrt(seconds * 1e6));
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
