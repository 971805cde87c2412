#include "experiments/event_blocks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace vesk {
namespace {

// The first word at or above a tick count, against the ticks of each word by
// the macro-time rule: worked counters, then random runs that rise without a
// wrap (found by halving) or wrap, at every target around their words'.
TEST(EventBlocks, FirstWordReachingTicks) {
    // Counters 100, 200, 8000, then 5 (a wrap) and 10: ticks 100, 200, 8000,
    // 8197, 8202 after a previous counter of 50.
    const std::vector<std::uint32_t> worked = {100 | (1u << 20), 200, 8000 | (1u << 14), 5, 10};
    struct Row {
        std::int64_t ticks;
        std::size_t index;
        std::uint32_t wraps;
    };
    const Row rows[] = {{-5, 0, 0}, {100, 0, 0}, {101, 1, 0}, {8000, 2, 0}, {8001, 3, 1}, {8202, 4, 1}, {8203, 5, 1}};
    for (const auto& r : rows) {
        const Reach got = first_reaching(worked.data(), worked.size(), 50, 1, r.ticks);
        EXPECT_EQ(got.index, r.index) << r.ticks;
        EXPECT_EQ(got.wraps, r.wraps) << r.ticks;
    }
    std::mt19937_64 rng(3);
    for (int run = 0; run < 400; ++run) {
        const std::size_t n = 1 + rng() % 600;
        const bool rising = run % 2 == 0;
        const auto previous = static_cast<std::uint32_t>(rng() % (rising ? 100 : 8192));
        std::vector<std::uint32_t> w(n);
        std::uint32_t counter = previous;
        for (auto& x : w) {
            counter = rising ? std::min<std::uint32_t>(8191, counter + static_cast<std::uint32_t>(rng() % 30))
                             : (counter + static_cast<std::uint32_t>(rng() % 900)) % 8192;
            x = (static_cast<std::uint32_t>(rng()) & ~MACRO_COUNTER_MASK) | counter;
        }
        // Each word's ticks from the wraps before the first.
        std::vector<std::int64_t> ticks(n);
        std::vector<std::uint32_t> wraps_to(n);
        MacroTimeState state{0, previous};
        for (std::size_t j = 0; j < n; ++j) {
            macro_time_ns(w[j], state, 12.5);
            ticks[j] = (static_cast<std::int64_t>(state.overflow_count) << 13) + state.last_counter;
            wraps_to[j] = state.overflow_count;
        }
        const std::uint32_t wraps = count_wraps(w.data(), n, previous);
        ASSERT_EQ(wraps, state.overflow_count);
        if (rising) {
            ASSERT_EQ(wraps, 0u);
        }
        for (int probe = 0; probe < 20; ++probe) {
            const std::size_t at = rng() % n;
            const std::int64_t target = ticks[at] + static_cast<std::int64_t>(rng() % 3) - 1;
            std::size_t want = 0;
            while (want < n && ticks[want] < target) ++want;
            const Reach got = first_reaching(w.data(), n, previous, wraps, target);
            ASSERT_EQ(got.index, want) << "run " << run << " target " << target;
            ASSERT_EQ(got.wraps, want < n ? wraps_to[want] : wraps) << "run " << run;
        }
    }
}

// The fewest ticks whose macro time passes a test, at 80 MHz (a tick is
// 12.451171875 ns): 80 ticks are 996.09375 ns, 81 are 1008.544921875 ns;
// the guess of where to look changes nothing.
TEST(EventBlocks, FirstTicksPassingATest) {
    const double period = 12.5;
    const auto after = [](double limit) { return [limit](double t) { return t > limit; }; };
    for (double near : {0.0, 1000.0, 996.0, 5e6, -1.0, 1e300}) {
        EXPECT_EQ(first_ticks_passing(near, period, after(1000.0)), 81u) << near;
        EXPECT_EQ(first_ticks_passing(near, period, after(996.09375)), 81u) << near;
        EXPECT_EQ(first_ticks_passing(near, period, [](double t) { return t >= 996.09375; }), 80u) << near;
        EXPECT_EQ(first_ticks_passing(near, period, [](double) { return true; }), 0u) << near;
        EXPECT_EQ(first_ticks_passing(near, period, [](double) { return false; }), TICK_LIMIT) << near;
    }
    // Random limits: the ticks found are the first whose decoded macro time
    // passes, the decoding and the search giving the same double.
    const auto decoded = [period](std::uint64_t k) {
        return macro_time_at(static_cast<std::uint32_t>(k >> 13), static_cast<std::uint32_t>(k & 8191), period);
    };
    std::mt19937_64 rng(9);
    for (int i = 0; i < 300; ++i) {
        const double limit = std::ldexp(static_cast<double>(rng() % 1000000), static_cast<int>(rng() % 30));
        const double guess = limit * (0.5 + 1e-3 * static_cast<double>(rng() % 1000));
        const std::uint64_t got = first_ticks_passing(guess, period, after(limit));
        ASSERT_LE(got, TICK_LIMIT) << limit;
        ASSERT_TRUE(got == 0 || !(decoded(got - 1) > limit)) << limit;
        ASSERT_TRUE(got == TICK_LIMIT || decoded(got) > limit) << limit;
        // A limit that is a decoded time itself is passed at those ticks by >=.
        const std::uint64_t k = rng() % (std::uint64_t{1} << 40);
        ASSERT_EQ(first_ticks_passing(guess, period, [&](double t) { return t >= decoded(k); }), k) << k;
    }
}

}  // namespace
}  // namespace vesk
