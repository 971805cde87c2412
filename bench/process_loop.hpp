#pragma once
// Times an experiment's process over the same words, a new experiment per
// iteration: its creation, init, stop and the queue's draining are not timed.
#include <algorithm>
#include <span>

#include <benchmark/benchmark.h>

#include "common/message_queue.hpp"

namespace vesk::bench {

// `create` returns the experiment's Result (an error skips the benchmark).
template <class Create>
void time_process(benchmark::State& state, std::span<const std::uint32_t> words, std::size_t chunk, Create&& create) {
    MessageQueue queue;
    for (auto _ : state) {
        state.PauseTiming();
        auto made = create();
        if (!made.ok()) {
            state.SkipWithError(made.error().debug_text().c_str());
            return;
        }
        auto e = std::move(made).value();
        e->init(queue);
        state.ResumeTiming();
        for (std::size_t i = 0; i < words.size(); i += chunk) {
            const std::size_t n = std::min(chunk, words.size() - i);
            benchmark::DoNotOptimize(e->process(words.subspan(i, n), queue));
        }
        e->stop(queue);
        state.PauseTiming();
        while (queue.pop()) {
        }
        e.reset();
        state.ResumeTiming();
    }
}

}  // namespace vesk::bench
