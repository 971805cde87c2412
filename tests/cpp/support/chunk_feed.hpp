#pragma once
// Hands words to an experiment's process in chunks of a given size, as the
// acquisition core does, until process returns true.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/experiment.hpp"
#include "common/message_queue.hpp"

namespace vesk::testing {

struct ChunkFeed {
    bool ended = false;            // process returned true
    std::size_t words_taken = 0;   // words handed over, the ending chunk's included

    // Goes on from where an earlier call stopped (nothing once ended).
    void feed(Experiment& e, MessageQueue& queue, std::span<const std::uint32_t> words, std::size_t chunk) {
        for (std::size_t i = 0; i < words.size() && !ended; i += chunk) {
            const std::size_t n = std::min(chunk, words.size() - i);
            ended = e.process(words.subspan(i, n), queue);
            words_taken = i + n;
        }
    }
};

}  // namespace vesk::testing
