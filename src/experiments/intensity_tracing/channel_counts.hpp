#pragma once
// Intensity tracing's bulk count: the photon flags of the eight channel bits
// of the 40 MHz layout and the wraps of the 13-bit macro counter over a run of
// words, in one pass, on the vector unit asked for. Every unit gives the same
// numbers as counting word by word.
#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/vector_unit.hpp"

namespace vesk::channel_counts {

struct Counts {
    std::array<std::uint32_t, 8> photons;  // per channel number
    std::uint32_t wraps;                   // count_wraps (event_blocks.hpp)
};

// n words; `previous` is the counter value (below 8192) before the first
// word. The words up to w + readable may be asked for ahead of their turn
// (prefetched, never used); `readable` below n counts as n. `unit` must run
// here (runs(unit)).
Counts count(VectorUnit unit, const std::uint32_t* w, std::size_t n, std::uint32_t previous,
             std::size_t readable = 0) noexcept;

}  // namespace vesk::channel_counts
