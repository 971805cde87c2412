// Data-word decoding (micro-time bin plus macro time) per layout, beside a
// plain sequential read of the same words measured in the same run.
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "capture/capture.hpp"
#include "experiments/frequency_bits.hpp"
#include "memory_read.hpp"
#include "rate_reporter.hpp"

namespace {

using vesk::FrequencyBits;
using vesk::Layout;

constexpr std::size_t WORDS = std::size_t{1} << 23;  // 32 MiB, beyond the caches

const char* layout_name(Layout l) {
    switch (l) {
        case Layout::Mhz80: return "80MHz";
        case Layout::Mhz40: return "40MHz";
        case Layout::Mhz20: return "20MHz";
        case Layout::Mhz10: return "10MHz";
        case Layout::Pico80: return "100ps80MHz";
        case Layout::Pico40: return "100ps40MHz";
    }
    return "?";
}

// The words of one layout: a photon-dense stream (every channel the layout
// has, decays, markers), so that the bins vary as in a real run. Only the
// layout being measured is held.
const std::vector<std::uint32_t>& words_of(Layout l) {
    static Layout held{};
    static std::unique_ptr<std::vector<std::uint32_t>> words;
    if (!words || held != l) {
        vesk::capture::CaptureModel m;
        m.layout = l;
        m.duration_ns = INFINITY;
        m.line_period_ns = 1e5;
        m.pixel_period_ns = 1e3;
        const FrequencyBits& b = vesk::frequency_bits(l);
        for (std::uint32_t c = 0; c < 8; ++c)
            if (vesk::photon_mask(b, c))
                m.channels[c] = {1e6, vesk::capture::MicroTimeModel::decay(1.0 + c, 0.1, 1.0)};
        auto stream = vesk::capture::CaptureStream::create(m);
        words = std::make_unique<std::vector<std::uint32_t>>(WORDS);
        if (!stream || stream->fill(*words) != WORDS) std::abort();
        held = l;
    }
    return *words;
}

// What an experiment does per word, reduced to its decoding: the bin of each
// channel rule the layout has, the macro time, and the bin-closing test.
void BM_Decode(benchmark::State& state, Layout l) {
    const auto& words = words_of(l);
    const FrequencyBits bits = vesk::frequency_bits(l);
    const double period = vesk::capture::nominal_laser_period_ns(l);
    for (auto _ : state) {
        vesk::MacroTimeState macro;
        std::uint64_t bin_sum = 0, closed = 0;
        double bin_start = 0.0;
        const double bin_width = 1e4;
        if (bits.pico) {
            for (std::uint32_t w : words) {
                bin_sum += vesk::micro_bin_pico(w, bits, bits.coarse_shift);
                bin_sum += vesk::micro_bin_pico(w, bits, bits.coarse_shift_2);
                const double t = vesk::macro_time_ns(w, macro, period);
                if (t - bin_start > bin_width) bin_start = t, ++closed;
            }
        } else {
            for (std::uint32_t w : words) {
                bin_sum += vesk::micro_bin_normal(w, bits);
                const double t = vesk::macro_time_ns(w, macro, period);
                if (t - bin_start > bin_width) bin_start = t, ++closed;
            }
        }
        benchmark::DoNotOptimize(bin_sum);
        benchmark::DoNotOptimize(closed);
        benchmark::DoNotOptimize(bin_start);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * words.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * words.size() * 4));
}

// The peer: the same memory read once in order, as fast as a core reads it.
void BM_Read(benchmark::State& state, Layout l) {
    const auto& words = words_of(l);
    for (auto _ : state) {
        std::uint32_t sum = vesk::bench::read_words(words);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * words.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * words.size() * 4));
}

}  // namespace

int main(int argc, char** argv) {
    for (Layout l : vesk::ALL_LAYOUTS) {
        const std::string n = layout_name(l);
        benchmark::RegisterBenchmark(("decode/" + n).c_str(), BM_Decode, l)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("read/" + n).c_str(), BM_Read, l)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    vesk::bench::RateReporter reporter("items_per_second");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n%-12s %16s %16s %8s\n", "layout", "decode words/s", "read words/s", "ratio");
    for (Layout l : vesk::ALL_LAYOUTS) {
        const std::string n = layout_name(l);
        const auto d = reporter.rates.find("decode/" + n);
        const auto r = reporter.rates.find("read/" + n);
        if (d == reporter.rates.end() || r == reporter.rates.end() || r->second <= 0) continue;
        std::printf("%-12s %16.3e %16.3e %8.3f\n", n.c_str(), d->second, r->second, d->second / r->second);
    }
    benchmark::Shutdown();
    return 0;
}
