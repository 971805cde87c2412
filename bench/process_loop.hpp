#pragma once
// Times an experiment's process over the same words, a new experiment per
// iteration: its creation, init, stop and the queue's draining are not timed.
// One untimed run goes first: this machine is a virtual one that backs memory
// left untouched for a while at well under 1 GB/s (large pages most of all),
// which would time the host's memory, not process.
#include <algorithm>
#include <span>

#include <benchmark/benchmark.h>

#include "common/message_queue.hpp"

namespace vesk::bench {

// `create` returns the experiment's Result (an error skips the benchmark).
template <class Create>
void time_process(benchmark::State& state, std::span<const std::uint32_t> words, std::size_t chunk, Create&& create) {
    MessageQueue queue;
    // The run of one experiment; false (the benchmark skipped) when it cannot
    // be made. `timed` brackets what is measured.
    auto run = [&](auto&& timed) {
        auto made = create();
        if (!made.ok()) {
            state.SkipWithError(made.error().debug_text().c_str());
            return false;
        }
        auto e = std::move(made).value();
        e->init(queue);
        timed([&] {
            for (std::size_t i = 0; i < words.size(); i += chunk) {
                const std::size_t n = std::min(chunk, words.size() - i);
                benchmark::DoNotOptimize(e->process(words.subspan(i, n), queue));
            }
            e->stop(queue);
        });
        while (queue.pop()) {
        }
        return true;
    };
    if (!run([](auto&& body) { body(); })) return;
    for (auto _ : state) {
        state.PauseTiming();
        const bool made = run([&](auto&& body) {
            state.ResumeTiming();
            body();
            state.PauseTiming();
        });
        state.ResumeTiming();
        if (!made) return;
    }
}

}  // namespace vesk::bench
