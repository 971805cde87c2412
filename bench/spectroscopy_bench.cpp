// Spectroscopy `process` in words per second on one core, for 1, 4 and 8
// channels, bin widths of 10, 100 and 1000 us, without a reference file and
// with one of 1 and 4 harmonics; beside it, in the same run, a plain
// sequential read of the same words (the memory bandwidth one core gets).
// The records go to /dev/null: what is measured is the counting, the records
// and the phasors, not the disk. BM_PhasorsPerBin gives the phasor cost of a
// closed bin as channel-harmonics per microsecond (at least 1: at most 1 us
// each).
//
// Its numpy peer runs in spectroscopy_numpy.py, which takes the words from
// this program (--dump-words=PATH) and prints all rates side by side.
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <benchmark/benchmark.h>

#include "capture/capture.hpp"
#include "busy_capture.hpp"
#include "process_loop.hpp"
#include "word_dump.hpp"
#include "common/message_queue.hpp"
#include "experiments/spectroscopy/phasors.hpp"
#include "experiments/spectroscopy/spectroscopy.hpp"
#include "rate_reporter.hpp"

namespace {

constexpr std::size_t WORDS = std::size_t{1} << 24;  // 64 MiB, beyond the caches

// 8 channels at 2 to 9 million photons per second each, decays of 1 to 4.5
// ns at 80 MHz, a few markers: about 45 words per microsecond.
const std::vector<std::uint32_t>& words() {
    static const std::vector<std::uint32_t> held = vesk::bench::busy_words(vesk::Layout::Mhz80, 0.1, WORDS);
    return held;
}

std::string reference_path(std::size_t channels, std::uint32_t harmonics) {
    const std::string path = fmt::format("/tmp/vesk-spectroscopy-bench-{}-{}-{}.json", ::getpid(), channels, harmonics);
    std::string text = fmt::format("{{\"harmonics\": {}, \"calibrations\": [", harmonics);
    for (std::size_t c = 0; c < channels; ++c) {
        text += c ? ", [" : "[";
        for (std::uint32_t h = 0; h < harmonics; ++h) text += h ? ", [0.1, 0.9]" : "[0.1, 0.9]";
        text += "]";
    }
    text += "]}";
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    return path;
}

// Arguments: channels, bin width in us, harmonics of the reference (0: none).
void BM_SpectroscopyProcess(benchmark::State& state) {
    const auto& w = words();
    const auto channels = static_cast<std::size_t>(state.range(0));
    const auto harmonics = static_cast<std::uint32_t>(state.range(2));
    vesk::SpectroscopyParameters p;
    for (std::size_t c = 0; c < channels; ++c) p.enabled_channels.push_back(static_cast<std::uint32_t>(c));
    p.bin_width_micros = static_cast<std::uint32_t>(state.range(1));
    p.frequency_mhz = 80.0;
    p.data_file = "/dev/null";
    // A file of its own: the end of a run without a reference removes it.
    p.phasors_file = fmt::format("/tmp/vesk-spectroscopy-bench-{}-phasors.bin", ::getpid());
    std::string reference;
    if (harmonics > 0) {
        reference = reference_path(channels, harmonics);
        p.reference_file = reference;
        p.harmonics = harmonics;
    }
    vesk::bench::time_process(state, w, vesk::SpectroscopyExperiment::CHUNK_LEN,
                              [&] { return vesk::SpectroscopyExperiment::create(p); });
    std::remove(p.phasors_file.c_str());
    if (!reference.empty()) std::remove(reference.c_str());
    state.counters["words_per_second"] =
        benchmark::Counter(static_cast<double>(w.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SpectroscopyProcess)
    ->ArgsProduct({{1, 4, 8}, {10, 100, 1000}, {0, 1, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The peer: one pass over the same words, summing them.
void BM_SequentialRead(benchmark::State& state) {
    const auto& w = words();
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::accumulate(w.begin(), w.end(), std::uint64_t{0}));
    }
    state.counters["words_per_second"] =
        benchmark::Counter(static_cast<double>(w.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SequentialRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// Phasors of one closed bin: raw phasors of every harmonic in one pass, then
// the calibrated points, for 8 channels.
void BM_PhasorsPerBin(benchmark::State& state) {
    const auto harmonics = static_cast<std::uint32_t>(state.range(0));
    constexpr std::size_t channels = 8;
    vesk::phasors::HarmonicBank bank(harmonics);
    std::vector<vesk::phasors::RawPhasor> raw(channels * harmonics);
    std::vector<std::uint32_t> hist(channels * 256);
    for (std::size_t i = 0; i < hist.size(); ++i) hist[i] = static_cast<std::uint32_t>((i * 7 + i / 256) % 13);
    double sink = 0;
    for (auto _ : state) {
        bank.raw_phasors(hist.data(), channels, raw);
        for (const auto& r : raw) sink += vesk::phasors::phasor_point(r, {0.1, 0.9}).first;
    }
    benchmark::DoNotOptimize(sink);
    // Channel-harmonics done per microsecond: 1 or more is at most 1 us each.
    state.counters["channel_harmonics_per_us"] = benchmark::Counter(
        static_cast<double>(channels * harmonics) * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PhasorsPerBin)->Arg(1)->Arg(4)->Arg(16);

}  // namespace

int main(int argc, char** argv) {
    if (auto code = vesk::bench::dump_words_if_asked(argc, argv, words)) return *code;
    bool other_format = false;  // machine-readable output: no table after it
    for (int i = 1; i < argc; ++i) other_format |= std::string_view(argv[i]).starts_with("--benchmark_format=");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    vesk::bench::RateReporter reporter("words_per_second", true);
    // No reporter: the library's own, in the format asked for.
    benchmark::RunSpecifiedBenchmarks(other_format ? nullptr : &reporter);
    if (other_format) {
        benchmark::Shutdown();
        return 0;
    }
    const auto read = reporter.rates.find("BM_SequentialRead");
    if (read != reporter.rates.end()) {
        std::printf("\n%-40s %12s %12s\n", "process (channels/bin us/harmonics)", "M words/s", "vs read");
        for (const auto& [name, rate] : reporter.rates) {
            if (name == "BM_SequentialRead") continue;
            std::printf("%-40s %12.1f %12.3f\n", name.c_str(), rate / 1e6, rate / read->second);
        }
        std::printf("%-40s %12.1f %12.3f\n", "sequential read", read->second / 1e6, 1.0);
    }
    benchmark::Shutdown();
    return 0;
}
