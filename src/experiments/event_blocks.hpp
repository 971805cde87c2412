#pragma once
// Words taken a block at a time by the experiments whose events (a bin
// closing, an update, the end of the run) are all tests of the words' macro
// time that, once true, stay true. Macro time never decreases from word to
// word, so when a block's last word raises no event, no word does, and the
// block is counted in bulk. Otherwise the tick count where the first event
// falls gives the first word that raises it (first_ticks_passing,
// first_reaching): the words before it are counted in bulk, it takes the
// word-by-word rule, and the rest of the block is looked at again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "experiments/frequency_bits.hpp"

namespace vesk {

// Wraps of the 13-bit counter over `n` words (n > 0), the counter before the
// first being `previous`: what macro_time_ns adds to overflow_count over them.
// A plain loop over 32-bit lanes that the compiler vectorises.
inline std::uint32_t count_wraps(const std::uint32_t* w, std::size_t n, std::uint32_t previous) noexcept {
    // Counters are below 8192, so a signed compare is exact and vectorises.
    std::uint32_t wraps = static_cast<std::int32_t>(w[0] & MACRO_COUNTER_MASK) < static_cast<std::int32_t>(previous)
                              ? 1u
                              : 0u;
    for (std::size_t j = 1; j < n; ++j) {
        wraps += static_cast<std::int32_t>(w[j] & MACRO_COUNTER_MASK) <
                         static_cast<std::int32_t>(w[j - 1] & MACRO_COUNTER_MASK)
                     ? 1u
                     : 0u;
    }
    return wraps;
}

// Where a run of words leaves the decoding state, given their wraps
// (count_wraps) and their last word, and that word's macro time. Nothing when
// the wrap count itself would wrap within them (after some ten days of macro
// time): the words must then be decoded one by one.
struct BlockEnd {
    MacroTimeState state;
    double last_ns;
};
inline std::optional<BlockEnd> block_end(const MacroTimeState& state, std::uint32_t wraps, std::uint32_t last_word,
                                         double laser_period_ns) noexcept {
    if (state.overflow_count > std::numeric_limits<std::uint32_t>::max() - wraps) return std::nullopt;
    BlockEnd e{{state.overflow_count + wraps, last_word & MACRO_COUNTER_MASK}, 0.0};
    MacroTimeState probe = e.state;  // its last counter is the word's: no further wrap
    e.last_ns = macro_time_ns(last_word, probe, laser_period_ns);
    return e;
}

// A run of words, counted in ticks from the wraps before its first word: word
// j is at (wraps of words 0 to j) * 8192 + its counter, which never falls
// from word to word. The first word at or above `ticks`, and the wraps of the
// words up to and including it; index n (and the wraps of all n) when none
// is. `wraps` are the wraps of all n words (count_wraps, with `previous` the
// counter before the first); without any, the counters only rise and the
// word is found by halving.
struct Reach {
    std::size_t index;
    std::uint32_t wraps;
};
Reach first_reaching(const std::uint32_t* w, std::size_t n, std::uint32_t previous, std::uint32_t wraps,
                     std::int64_t ticks) noexcept;

// Macro time (ticks_ns) never falls as ticks (overflow_count * 8192 +
// counter) grow. For a test of macro times that, once true, stays true for
// every later time, the fewest ticks whose macro time passes it, found near
// the ticks of `near_ns`; TICK_LIMIT when none below it does.
inline constexpr std::uint64_t TICK_LIMIT = std::uint64_t{1} << 45;
template <class Test>
std::uint64_t first_ticks_passing(double near_ns, double laser_period_ns, Test passes) {
    const auto passes_at = [&](std::uint64_t k) {
        if (k >= TICK_LIMIT) return true;
        return passes(ticks_ns(static_cast<std::int64_t>(k), laser_period_ns));
    };
    const double guess = near_ns / (laser_period_ns * TICK_PERIODS);
    std::uint64_t k = 0;
    if (guess >= static_cast<double>(TICK_LIMIT)) {
        k = TICK_LIMIT;
    } else if (guess > 0.0) {
        k = static_cast<std::uint64_t>(guess);
    }
    // Steps of growing length from the guess bracket the answer: it passes
    // at hi and not at lo - 1 (or lo is 0); halving then finds it.
    std::uint64_t lo = 0, hi = k;
    if (passes_at(k)) {
        for (std::uint64_t step = 1;; step *= 2) {
            if (hi == 0) return 0;
            const std::uint64_t c = hi > step ? hi - step : 0;
            if (!passes_at(c)) {
                lo = c + 1;
                break;
            }
            hi = c;
        }
    } else {
        lo = k + 1;
        for (std::uint64_t step = 1;; step *= 2) {
            const std::uint64_t c = std::min(TICK_LIMIT, lo + step - 1);
            if (passes_at(c)) {
                hi = c;
                break;
            }
            lo = c + 1;
        }
    }
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        if (passes_at(mid)) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return lo;
}

// ---- one block -------------------------------------------------------------

// `Rule` gives, for the words of the block:
//   bool quiet_until(double t) const: no event up to a word of macro time t;
//   double next_event_ns() const: a macro time near the first event's;
//   void count_quietly(std::size_t from, std::size_t count): counts words
//     [from, from + count) of the block, with no event among them, the
//     decoding state being the one before word `from`;
//   bool step(std::uint32_t word): one word by the full rule, advancing the
//     decoding state; true when the run is to end;
//   bool failed() const: true when the run is to end.
// `state` is the rule's decoding state, `wraps` the counter wraps of the n
// words (count_wraps). True when the run is to end.
template <class Rule>
bool run_block(Rule& rule, MacroTimeState& state, double laser_period_ns, const std::uint32_t* w, std::size_t n,
               std::uint32_t wraps) {
    for (std::size_t from = 0; from < n;) {
        const std::uint32_t* rest = w + from;
        const std::size_t left = n - from;
        const auto end = block_end(state, wraps, rest[left - 1], laser_period_ns);
        if (end && rule.quiet_until(end->last_ns)) {
            rule.count_quietly(from, left);
            state = end->state;
            return rule.failed();
        }
        Reach first{left, 0};
        if (end) {
            const std::uint64_t ticks = first_ticks_passing(rule.next_event_ns(), laser_period_ns,
                                                            [&rule](double t) { return !rule.quiet_until(t); });
            first = first_reaching(rest, left, state.last_counter, wraps,
                                   static_cast<std::int64_t>(ticks) -
                                       (static_cast<std::int64_t>(state.overflow_count) << 13));
        }
        if (first.index >= left) {
            // The wrap count would wrap within the block (after some ten
            // days of macro time): word by word.
            for (std::size_t j = 0; j < left; ++j) {
                if (rule.step(rest[j])) return true;
            }
            return false;
        }
        const std::size_t e = first.index;
        if (e > 0) {
            rule.count_quietly(from, e);
            const std::uint32_t counter = rest[e - 1] & MACRO_COUNTER_MASK;
            const std::uint32_t own = (rest[e] & MACRO_COUNTER_MASK) < counter ? 1u : 0u;
            state = {state.overflow_count + first.wraps - own, counter};
            wraps -= first.wraps - own;
        }
        const std::uint32_t wraps_before = state.overflow_count;
        if (rule.step(rest[e])) return true;
        wraps -= state.overflow_count - wraps_before;
        from += e + 1;
    }
    return false;
}

}  // namespace vesk
