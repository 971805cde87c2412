#pragma once
// Words taken a block at a time by the experiments whose events (a bin
// closing, an update, the end of the run) are all tests of the words' macro
// time that, once true, stay true. Macro time never decreases from word to
// word, so when a block's last word raises no event, no word does, and the
// block is counted in bulk. Otherwise the tick count where the first event
// falls gives the first word that raises it (first_ticks_passing,
// first_reaching): the words before it are counted in bulk, it takes the
// word-by-word rule, and the rest of the block is looked at again.
#include <cstddef>
#include <cstdint>

#include "experiments/frequency_bits.hpp"

namespace vesk {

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
