#pragma once
// One experiment's run as the card process drives it: create, init, words in
// chunks, stop. Test fixtures derive from it and fill `params` first.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "chunk_feed.hpp"
#include "common/message_queue.hpp"

namespace vesk::testing {

template <class ExperimentType, class Parameters>
struct ExperimentRun {
    Parameters params;
    std::unique_ptr<ExperimentType> exp;
    MessageQueue queue;
    bool ended = false;            // process returned true
    std::size_t words_taken = 0;   // words of the last feed handed over before that

    void start() {
        auto r = ExperimentType::create(params);
        ASSERT_TRUE(r.ok()) << r.error().debug_text();
        exp = std::move(r).value();
        exp->init(queue);
    }
    void feed(std::span<const std::uint32_t> words, std::size_t chunk) {
        ChunkFeed f{ended, 0};
        f.feed(*exp, queue, words, chunk);
        ended = f.ended;
        words_taken = f.words_taken;
    }
    void stop() { exp->stop(queue); }
};

}  // namespace vesk::testing
