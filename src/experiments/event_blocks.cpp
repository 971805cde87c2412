/*
 * Finds the first word in a run whose tick count reaches a target: by halving when the counter
 * never wraps, otherwise by scanning.
 */
#include "experiments/event_blocks.hpp"

namespace vesk {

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
        // The loop ends on the last candidate, and it is stepped past if still below target:
        // counters 3,5,9 with target 6 give index 2.
        return {index + (static_cast<std::int64_t>(*first & MACRO_COUNTER_MASK) < target ? 1u : 0u), 0};
    }
    std::uint32_t seen = 0, last = previous;
    for (std::size_t j = 0; j < n; ++j) {
        const std::uint32_t counter = w[j] & MACRO_COUNTER_MASK;
        seen += counter < last ? 1u : 0u;
        last = counter;
        // Ticks are wraps so far times 8192 plus the counter.
        if ((static_cast<std::int64_t>(seen) << 13) + counter >= ticks) return {j, seen};
    }
    return {n, seen};
}

}  // namespace vesk
