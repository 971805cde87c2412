#pragma once
// One timed run of an experiment's process over the same words, a new
// experiment each time: its creation, init and the queue's draining are not
// timed; process over every chunk and stop are. And the peer of such runs: a
// read of the same words as fast as one core reads memory.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "common/message_queue.hpp"
#include "memory_read.hpp"
#include "paired_rounds.hpp"

namespace vesk::bench {

// `create` returns the experiment's Result; one that cannot be made ends the
// program (a benchmark of nothing would print a figure).
template <class Create>
TimedRun process_run(std::span<const std::uint32_t> words, std::size_t chunk, Create create) {
    return [words, chunk, create]() -> double {
        MessageQueue queue;
        auto made = create();
        if (!made.ok()) {
            std::fprintf(stderr, "cannot make the experiment: %s\n", made.error().debug_text().c_str());
            std::exit(1);
        }
        auto e = std::move(made).value();
        e->init(queue);
        const double s = seconds_of([&] {
            for (std::size_t i = 0; i < words.size(); i += chunk) {
                const std::size_t n = std::min(chunk, words.size() - i);
                if (e->process(words.subspan(i, n), queue)) break;
            }
            e->stop(queue);
        });
        while (queue.pop()) {
        }
        return s;
    };
}

// One pass over the words at memory speed.
inline TimedRun sequential_read_run(std::span<const std::uint32_t> words) {
    return [words]() -> double {
        std::uint32_t sum = 0;
        const double s = seconds_of([&] { sum = read_words(words); });
        asm volatile("" : : "r"(sum));
        return s;
    };
}

}  // namespace vesk::bench
