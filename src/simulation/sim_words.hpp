#pragma once
// The data words a simulated card streams for a design (sim_words.cpp).
#include <cstddef>
#include <cstdint>
#include <memory>

#include "simulation/sim_design.hpp"

namespace vesk::sim {

// An endless stream of data words.
class WordSource {
public:
    virtual ~WordSource() = default;
    // Writes the next `count` words to the 4-byte aligned `out`, in order,
    // each with a release store: another thread that sees a word non-zero
    // (acquire load) sees all words before it.
    virtual void fill(std::uint32_t* out, std::size_t count) = 0;
};

// Photon streams are made by a random generator too slow for a full-speed
// read; once a stream has sent about this many words it repeats a stretch of
// itself, joined where one of its own words recurs (see sim_words.cpp), so
// that the repeats still decode as one continuous stream.
inline constexpr std::size_t REPEAT_AFTER_WORDS = std::size_t{1} << 25;

// The words a card running `design` sends, from the start of the run. With a
// `repeat_after` of 0 (or above 2^32) photon streams never repeat.
std::unique_ptr<WordSource> make_word_source(const Design& design, std::size_t repeat_after = REPEAT_AFTER_WORDS);

}  // namespace vesk::sim
