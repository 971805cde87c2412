// Intensity-tracing `process` in words per second on one core: 8 channels,
// 1 ms bins, with the data file alone and with the time-tagger file as well.
// The files go to /dev/null: what is measured is the counting and the record
// building, not the disk.
//
// Its peer, a vectorised numpy count of the same words, runs in
// intensity_tracing_numpy.py, which takes the words from this program
// (--dump-words=PATH) and prints both rates side by side.
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "capture/capture.hpp"
#include "busy_capture.hpp"
#include "process_loop.hpp"
#include "word_dump.hpp"
#include "experiments/intensity_tracing/intensity_tracing.hpp"
#include "common/message_queue.hpp"

namespace {

constexpr std::size_t WORDS = std::size_t{1} << 24;  // 64 MiB, beyond the caches
constexpr std::uint32_t BIN_WIDTH_MICROS = 1000;

// 8 channels at 2 to 9 million photons per second each with a few markers:
// about 45 words per microsecond, so a 1 ms bin spans some 45,000 words.
const std::vector<std::uint32_t>& words() {
    static const std::vector<std::uint32_t> held = vesk::bench::busy_words(vesk::Layout::Mhz40, 0.0, WORDS);
    return held;
}

void run_process(benchmark::State& state, bool time_tagger) {
    const auto& w = words();
    vesk::IntensityTracingParameters p;
    p.enabled_channels = {0, 1, 2, 3, 4, 5, 6, 7};
    p.bin_width_micros = BIN_WIDTH_MICROS;
    p.data_file = "/dev/null";
    if (time_tagger) p.time_tagger_file = "/dev/null";
    vesk::bench::time_process(state, w, vesk::IntensityTracingExperiment::CHUNK_LEN,
                              [&] { return vesk::IntensityTracingExperiment::create(p); });
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(w.size()));
}

void BM_IntensityTracingProcess(benchmark::State& state) { run_process(state, false); }
BENCHMARK(BM_IntensityTracingProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IntensityTracingProcessTimeTagger(benchmark::State& state) { run_process(state, true); }
BENCHMARK(BM_IntensityTracingProcessTimeTagger)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (auto code = vesk::bench::dump_words_if_asked(argc, argv, words)) return *code;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
