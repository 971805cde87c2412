// The whole live path at full speed: the simulated card streaming as fast as
// it can into the card reader, the buffer pool, the processing thread and an
// intensity-tracing experiment (8 channels, 1 ms bins, data file to
// /dev/null), with buffers of the experiment's full size. Beside it, in the
// same run, a plain copy of as many words in chunks of the same size. Prints
// words per second of both, their ratio, and the peak resident memory against
// the pool's nominal size.
//
//   live_path_bench [--benchmark_min_time=...]   (one acquisition per iteration)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include "experiments/intensity_tracing/intensity_tracing.hpp"
#include "firmware/firmware.hpp"
#include "platform/sim_card.hpp"
#include "platform/usb.hpp"
#include "process/buffer_pool.hpp"
#include "process/card_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Words per acquisition: about 4 card buffers of 524,288,000 words.
constexpr std::size_t RUN_WORDS = std::size_t{2} << 30;
constexpr std::size_t CHUNK = vesk::IntensityTracingExperiment::CHUNK_LEN;

// Counts the words handed to the experiment and ends the run after RUN_WORDS;
// times the stream from the first chunk to the last.
class Counted final : public vesk::Experiment {
public:
    explicit Counted(std::unique_ptr<vesk::Experiment> inner) : inner_(std::move(inner)) {}
    std::size_t buffer_len() const override { return inner_->buffer_len(); }
    std::size_t chunk_len() const override { return inner_->chunk_len(); }
    void init(vesk::MessageQueue& q) override { inner_->init(q); }
    bool process(std::span<const std::uint32_t> w, vesk::MessageQueue& q) override {
        if (words_ == 0) first_ = Clock::now();
        words_ += w.size();
        const bool done = inner_->process(w, q);
        if (done || words_ >= RUN_WORDS) {
            last_ = Clock::now();
            return true;
        }
        return false;
    }
    void stop(vesk::MessageQueue& q) override { inner_->stop(q); }

    static inline std::atomic<double> seconds{0};
    static inline std::atomic<std::size_t> counted{0};
    ~Counted() override {
        seconds = std::chrono::duration<double>(last_ - first_).count();
        counted = words_;
    }

private:
    std::unique_ptr<vesk::Experiment> inner_;
    std::size_t words_ = 0;
    Clock::time_point first_{}, last_{};
};

std::string firmware_path() {
    static const std::string path = [] {
        vesk::sim::Design d;
        d.kind = vesk::sim::Design::Kind::IntensityTracing;
        for (std::size_t c = 0; c < 8; ++c) d.rates_cps[c] = 2e6 + 1e6 * static_cast<double>(c);
        const auto p = std::filesystem::temp_directory_path() / ("live_path_bench_" + std::to_string(::getpid()) + ".vesk");
        if (auto st = vesk::firmware::write_image(p, d); !st.ok()) {
            std::fprintf(stderr, "firmware image: %s\n", st.error().c_str());
            std::exit(1);
        }
        return p.string();
    }();
    return path;
}

void BM_LivePath(benchmark::State& state) {
    vesk::usb::detach_all();
    auto card = vesk::sim::SimCard::attach();
    vesk::CardProcess process;
    double seconds = 0;
    std::size_t words = 0;
    for (auto _ : state) {
        vesk::IntensityTracingParameters p;
        p.enabled_channels = {0, 1, 2, 3, 4, 5, 6, 7};
        p.bin_width_micros = 1000;
        p.data_file = "/dev/null";
        auto made = vesk::IntensityTracingExperiment::create(p);
        if (!made.ok()) {
            state.SkipWithError(made.error().debug_text().c_str());
            return;
        }
        auto exp = vesk::share_experiment(std::make_unique<Counted>(std::move(made).value()));
        if (auto st = process.start(firmware_path(), std::move(exp), std::nullopt); !st.ok()) {
            state.SkipWithError(st.error().debug_text().c_str());
            return;
        }
        (void)process.stop();  // returns once the run has ended by itself
        while (process.queue()->pop()) {
        }
        state.SetIterationTime(Counted::seconds);
        seconds += Counted::seconds;
        words += Counted::counted;
    }
    state.counters["words_per_second"] = static_cast<double>(words) / seconds;
    card->detach();
}

// The peer: copying as many words, chunk by chunk, between two regions larger
// than the caches.
void BM_Copy(benchmark::State& state) {
    constexpr std::size_t REGION = 64 * CHUNK;  // 256 MiB each
    std::vector<std::uint32_t> src(REGION, 0x5A5A5A5A), dst(REGION);
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (std::size_t done = 0; done < RUN_WORDS; done += CHUNK) {
            const std::size_t at = done % REGION;
            std::memcpy(dst.data() + at, src.data() + at, CHUNK * sizeof(std::uint32_t));
            benchmark::ClobberMemory();
        }
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(s);
        seconds += s;
    }
    state.counters["words_per_second"] = static_cast<double>(RUN_WORDS * state.iterations()) / seconds;
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.run_type != Run::RT_Iteration) continue;
            auto it = r.counters.find("words_per_second");
            if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
};

double rate_of(const RatioReporter& r, const std::string& prefix) {
    for (const auto& [name, rate] : r.rates)
        if (name.rfind(prefix, 0) == 0) return rate;
    return 0;
}

double peak_resident_bytes() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) * 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
    // The live path first, so the peak resident memory read after it is its own.
    benchmark::RegisterBenchmark("live_path", BM_LivePath)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double live_peak = peak_resident_bytes();

    benchmark::ClearRegisteredBenchmarks();
    benchmark::RegisterBenchmark("copy", BM_Copy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const double live = rate_of(reporter, "live_path"), copy = rate_of(reporter, "copy");
    const double nominal = static_cast<double>(vesk::BufferPool::BUFFER_POOL_SLOTS) *
                           static_cast<double>(vesk::IntensityTracingExperiment::BUFFER_LEN) * 4.0;
    std::printf("\n%-12s %14s %14s %8s\n", "path", "Mwords/s", "copy Mwords/s", "ratio");
    if (live > 0 && copy > 0) std::printf("%-12s %14.1f %14.1f %8.4f\n", "live_path", live / 1e6, copy / 1e6, live / copy);
    std::printf("goal: at least 200 Mwords/s on the live path\n");
    std::printf("peak resident memory after the live path: %.2f GB (pool nominal %.2f GB, %.1f%%)\n", live_peak / 1e9,
                nominal / 1e9, 100.0 * live_peak / nominal);
    std::filesystem::remove(firmware_path());
    benchmark::Shutdown();
    return 0;
}
