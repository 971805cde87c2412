// Reading the simulated card through the device library (as the card reader
// does: words written into a fresh zero-page buffer, each published for the
// processing thread), beside a plain sequential write of the same number of
// words into a fresh buffer, measured in the same run. Photon designs are
// read once their stream repeats (what a long acquisition reads); the
// generator entries show what the first REPEAT_AFTER_WORDS words of each
// configuration cost.
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "firmware/firmware.hpp"
#include "simulation/sim_card.hpp"
#include "rate_reporter.hpp"
#include "zest/card.hpp"

namespace {

constexpr std::size_t WORDS = std::size_t{1} << 24;  // 64 MiB per read

vesk::sim::Design design(vesk::sim::Design::Kind kind) {
    vesk::sim::Design d;
    d.kind = kind;
    d.laser_mhz = 80.0;
    for (auto& r : d.rates_cps) r = 2e6;  // 16 M photons/s: nearly every word a photon
    d.sma_levels = 0x0FF;
    d.usb_waves = 0x0FF;
    return d;
}

void BM_Read(benchmark::State& state, vesk::sim::Design::Kind kind) {
    vesk::usb::detach_all();
    vesk::sim::SimCard::attach();
    const auto fw = std::filesystem::temp_directory_path() / "vesk-card-read-bench.vesk";
    if (!vesk::firmware::write_image(fw, design(kind)).ok()) {
        state.SkipWithError("cannot write firmware");
        return;
    }
    auto card = vesk::Card::open();
    if (!card || !card->configure(fw.string(), 120000).ok()) {
        state.SkipWithError("cannot open the card");
        return;
    }
    std::size_t delivered = 0;
    // Past the stretch that photon designs generate before they repeat.
    for (std::size_t done = 0; done < vesk::sim::REPEAT_AFTER_WORDS + (std::size_t{1} << 21); done += WORDS) {
        auto buffer = vesk::WordBuffer::zeroed(WORDS);
        if (!buffer || !card->read_data(buffer->data(), WORDS, delivered).ok()) {
            state.SkipWithError("read failed");
            return;
        }
    }
    for (auto _ : state) {
        auto buffer = vesk::WordBuffer::zeroed(WORDS);
        if (!buffer || !card->read_data(buffer->data(), WORDS, delivered).ok()) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(buffer->data());
    }
    (void)card->close();
    std::filesystem::remove(fw);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * WORDS));
}

// The photon generator alone, never repeating, into a fresh buffer.
void BM_Generate(benchmark::State& state, vesk::sim::Design::Kind kind) {
    auto source = vesk::sim::make_word_source(design(kind), 0);
    for (auto _ : state) {
        auto buffer = vesk::WordBuffer::zeroed(WORDS);
        if (!buffer) {
            state.SkipWithError("no memory");
            break;
        }
        source->fill(buffer->data(), WORDS);
        benchmark::DoNotOptimize(buffer->data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * WORDS));
}

// The peer: filling a fresh buffer of the same size in order.
void BM_Write(benchmark::State& state) {
    std::uint32_t k = 1;
    for (auto _ : state) {
        auto buffer = vesk::WordBuffer::zeroed(WORDS);
        std::uint32_t* w = buffer->data();
        for (std::size_t i = 0; i < WORDS; ++i) w[i] = k++;
        benchmark::DoNotOptimize(w);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * WORDS));
}

}  // namespace

int main(int argc, char** argv) {
    using Kind = vesk::sim::Design::Kind;
    benchmark::RegisterBenchmark("read/spectroscopy", BM_Read, Kind::Spectroscopy)->UseRealTime();
    benchmark::RegisterBenchmark("read/intensity_tracing", BM_Read, Kind::IntensityTracing)->UseRealTime();
    benchmark::RegisterBenchmark("read/channels_detection", BM_Read, Kind::ChannelsDetection)->UseRealTime();
    benchmark::RegisterBenchmark("generate/spectroscopy", BM_Generate, Kind::Spectroscopy)->UseRealTime();
    benchmark::RegisterBenchmark("generate/intensity_tracing", BM_Generate, Kind::IntensityTracing)->UseRealTime();
    benchmark::RegisterBenchmark("write", BM_Write)->UseRealTime();
    benchmark::Initialize(&argc, argv);
    vesk::bench::RateReporter reporter("items_per_second");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto w = reporter.rates.find("write");
    if (w != reporter.rates.end() && w->second > 0) {
        std::printf("\n%-36s %14s %14s %8s\n", "card read", "M words/s", "write M/s", "ratio");
        for (const char* n : {"read/spectroscopy", "read/intensity_tracing", "read/channels_detection",
                              "generate/spectroscopy", "generate/intensity_tracing"}) {
            const auto g = reporter.rates.find(n);
            if (g == reporter.rates.end()) continue;
            std::printf("%-36s %14.1f %14.1f %8.3f\n", n, g->second / 1e6, w->second / 1e6, g->second / w->second);
        }
    }
    benchmark::Shutdown();
    return 0;
}
