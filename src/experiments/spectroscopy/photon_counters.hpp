#pragma once
// Which micro-time counter each word of a block adds to, for spectroscopy's
// histograms: the counters are kept per photon flag ("slot"), 256 a slot, and
// a word's counter is slot * 256 + its micro-time bin. Computed for a whole
// block at once in a loop over 32-bit lanes, with the widest vector unit the
// processor has; every unit gives the same numbers. And the counts of a
// closed bin, taken from the running counters on the same unit.
#include <cstddef>
#include <cstdint>

#include "experiments/frequency_bits.hpp"
#include "platform/vector_unit.hpp"

namespace vesk::photon_counters {

// The photon flags that count: (word >> shift) & mask. Flag bit k (from
// `shift`) is slot k + 1; a word without one is slot 0. The flags in
// `second` take the 100 ps rule's second coarse field (channels other than 0).
struct FlagWindow {
    std::uint32_t shift = 0;
    std::uint32_t mask = 0;
    std::uint32_t second = 0;
};

// The window of a layout's flags for a channel list (numbers 0 to 7; channels
// the layout has no flag for count nowhere).
FlagWindow flag_window(const FrequencyBits& bits, const std::uint32_t* channels, std::size_t n) noexcept;

// The slot of a channel's photons; `none` for a channel without a flag.
std::uint32_t slot_of(const FrequencyBits& bits, const FlagWindow& window, std::uint32_t channel,
                      std::uint32_t none) noexcept;

// Slots a window can name, slot 0 included (at most 12 in any layout).
std::uint32_t slot_count(const FlagWindow& window) noexcept;

inline constexpr std::size_t MAX_WORDS = 512;

// at[j] = slot * 256 + micro-time bin of word w[j], for n <= MAX_WORDS words,
// and the wraps of their counters (count_wraps in event_blocks.hpp, with
// `previous` the counter before the first word) into *wraps, in one pass over
// the words. Nonzero when some word has more than one flag in the window: the
// entries are then not to be used. The words up to w + readable may be asked
// for ahead of their turn (prefetched, never used). `unit` must run here
// (runs(unit), platform/vector_unit.hpp).
std::uint32_t fill_with_wraps(VectorUnit unit, Layout layout, const FlagWindow& window, const std::uint32_t* w,
                              std::size_t n, std::uint32_t* at, std::uint32_t previous, std::uint32_t* wraps,
                              std::size_t readable = 0) noexcept;

// Adds one word's photons to `counts` (slot * 256 + bin), whatever its
// flags; a word without one adds nothing (slot 0 is only ever a sink).
void count_word(const FrequencyBits& bits, const FlagWindow& window, std::uint32_t word,
                std::uint32_t* counts) noexcept;

// The 256 counts of a closed bin: out = run - base, each count 4 bytes in the
// machine's order (the bytes of a record).
void bin_counts(VectorUnit unit, const std::uint32_t* run, const std::uint32_t* base, std::uint8_t* out) noexcept;

}  // namespace vesk::photon_counters
