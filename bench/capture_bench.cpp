// Capture generation into a caller's buffer (as the simulated card streams
// it), beside a plain sequential write of the same buffer in the same run.
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "capture/capture.hpp"
#include "rate_reporter.hpp"

namespace {

using vesk::capture::CaptureModel;
using vesk::capture::MicroTimeModel;

// Each fill call asks for this many words: 2^20 words, 4 MiB of buffer per iteration.
constexpr std::size_t PIECE = std::size_t{1} << 20;  // words per fill

// A busy stream: all 8 channels at 1e6 photons/s with decays of 1 to 8 ns, pixel markers every 1
// µs and line markers every 100 µs; the infinite duration lets fill keep running over every
// iteration.
CaptureModel dense() {
    CaptureModel m;
    m.layout = vesk::Layout::Mhz80;
    m.duration_ns = INFINITY;
    for (int c = 0; c < 8; ++c) m.channels[c] = {1e6, MicroTimeModel::decay(1.0 + c, 0.15, 2.0)};
    m.line_period_ns = 1e5;
    m.pixel_period_ns = 1e3;
    return m;
}

// A light stream: only channel 0 at 1e3 photons/s, with every photon in micro-time bin 100.
CaptureModel sparse() {
    CaptureModel m;
    m.layout = vesk::Layout::Mhz40;
    m.duration_ns = INFINITY;
    m.channels[0] = {1e3, MicroTimeModel::single_bin(100)};
    return m;
}

// The stream is made once, so each iteration continues where the last fill stopped; a model that
// create rejects skips the benchmark with its error text.
void BM_Generate(benchmark::State& state, CaptureModel (*model)()) {
    auto stream = vesk::capture::CaptureStream::create(model());
    if (!stream) {
        state.SkipWithError(stream.error().c_str());
        return;
    }
    std::vector<std::uint32_t> buf(PIECE);
    for (auto _ : state) {
        benchmark::DoNotOptimize(stream->fill(buf));
        benchmark::ClobberMemory();
    }
    // Counts the full buffer of 4-byte words per iteration, not the count that fill returns.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PIECE * 4));
}

// The peer: writing the same buffer once in order.
void BM_Write(benchmark::State& state) {
    std::vector<std::uint32_t> buf(PIECE);
    // k keeps counting across iterations, so each pass stores new values.
    std::uint32_t k = 1;
    for (auto _ : state) {
        for (auto& w : buf) w = k++;
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PIECE * 4));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("generate/dense", BM_Generate, dense);
    benchmark::RegisterBenchmark("generate/sparse", BM_Generate, sparse);
    benchmark::RegisterBenchmark("write", BM_Write);
    benchmark::Initialize(&argc, argv);
    // The reporter keeps each benchmark's bytes_per_second by name for the ratio table below.
    vesk::bench::RateReporter reporter("bytes_per_second");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto w = reporter.rates.find("write");
    // The write rate is the divisor, so the table prints only when it is positive; for example,
    // 2000 MB/s generated over 8000 MB/s written prints a ratio of 0.2500.
    if (w != reporter.rates.end() && w->second > 0) {
        std::printf("\n%-16s %12s %12s %8s\n", "stream", "MB/s", "write MB/s", "ratio");
        for (const char* n : {"generate/dense", "generate/sparse"}) {
            const auto g = reporter.rates.find(n);
            // A benchmark left out by the filter has no rate, so its row is skipped.
            if (g == reporter.rates.end()) continue;
            std::printf("%-16s %12.1f %12.1f %8.4f\n", n, g->second / 1e6, w->second / 1e6,
                        g->second / w->second);
        }
    }
    benchmark::Shutdown();
    return 0;
}
