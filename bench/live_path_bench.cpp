// The whole live path at full speed: the simulated card streaming as fast as
// it can into the card reader, the buffer pool, the processing thread and an
// intensity-tracing experiment (8 channels, 1 ms bins, data file to
// /dev/null), with the experiment's full 2,097,152,000-byte buffers. One
// untimed run goes first: this machine is a virtual one that backs memory
// untouched for a while at well under 1 GB/s, which would time the host's
// memory, not the live path (the cold rate is printed too).
//
// Peers measured in the same run, with as many words:
//   card_read    the simulated card alone, configured afresh each time as the
//                live path does and read into fresh buffers of the same size
//                one after another (no pool, no processing thread, no
//                experiment): the ceiling the simulator itself sets;
//   fresh_write  the same number of plain stores into fresh buffers of that
//                size: the ceiling that taking a fresh zero-filled buffer for
//                each card read sets on this machine;
//   copy         a plain memory copy, chunk by chunk.
// Prints words per second of each, the ratios, and the peak resident memory
// of the live path against the pool's nominal size (30 full buffers).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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
#include "simulation/sim_card.hpp"
#include "platform/usb.hpp"
#include "process/buffer_pool.hpp"
#include "process/card_process.hpp"
#include "rate_reporter.hpp"
#include "zest/card.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Words per acquisition: a little over two card buffers.
constexpr std::size_t RUN_WORDS = std::size_t{1} << 30;
constexpr std::size_t BUFFER_LEN = vesk::IntensityTracingExperiment::BUFFER_LEN;
constexpr std::size_t CHUNK = vesk::IntensityTracingExperiment::CHUNK_LEN;
// Should the experiment fall behind the card, buffers pile up fully written;
// the run is stopped before they take the machine's memory.
constexpr double RESIDENT_GUARD_BYTES = 8e9;

// Counts the words handed to the experiment and ends the run after RUN_WORDS;
// times the stream from the first chunk to the last.
class Counted final : public vesk::Experiment {
public:
    explicit Counted(std::unique_ptr<vesk::Experiment> inner) : inner_(std::move(inner)) {}
    ~Counted() override {
        seconds = std::chrono::duration<double>(last_ - first_).count();
        counted = words_;
    }
    std::size_t buffer_len() const override { return inner_->buffer_len(); }
    std::size_t chunk_len() const override { return inner_->chunk_len(); }
    void init(vesk::MessageQueue& q) override { inner_->init(q); }
    bool process(std::span<const std::uint32_t> w, vesk::MessageQueue& q) override {
        if (words_ == 0) first_ = Clock::now();
        words_ += w.size();
        last_ = Clock::now();
        return inner_->process(w, q) || words_ >= RUN_WORDS;
    }
    void stop(vesk::MessageQueue& q) override { inner_->stop(q); }

    static inline std::atomic<double> seconds{0};
    static inline std::atomic<std::size_t> counted{0};

private:
    std::unique_ptr<vesk::Experiment> inner_;
    std::size_t words_ = 0;
    Clock::time_point first_{}, last_{};
};

vesk::sim::Design design() {
    vesk::sim::Design d;
    d.kind = vesk::sim::Design::Kind::IntensityTracing;
    for (std::size_t c = 0; c < 8; ++c) d.rates_cps[c] = 2e6 + 1e6 * static_cast<double>(c);
    return d;
}

const std::string& firmware_path() {
    static const std::string path = [] {
        const auto p = std::filesystem::temp_directory_path() /
                       ("live_path_bench_" + std::to_string(::getpid()) + ".vesk");
        if (auto st = vesk::firmware::write_image(p, design()); !st.ok()) {
            std::fprintf(stderr, "firmware image: %s\n", st.error().c_str());
            std::exit(1);
        }
        return p.string();
    }();
    return path;
}

double resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    double pages_total = 0, pages_resident = 0;
    statm >> pages_total >> pages_resident;
    return pages_resident * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

double peak_resident_bytes() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) * 1024.0;
}

// One acquisition of RUN_WORDS words; false (with the reason) when it failed.
bool run_live(vesk::CardProcess& process, std::string& error) {
    vesk::IntensityTracingParameters p;
    p.enabled_channels = {0, 1, 2, 3, 4, 5, 6, 7};
    p.bin_width_micros = 1000;
    p.data_file = "/dev/null";
    auto made = vesk::IntensityTracingExperiment::create(p);
    if (!made.ok()) {
        error = made.error().debug_text();
        return false;
    }
    auto exp = vesk::share_experiment(std::make_unique<Counted>(std::move(made).value()));
    if (auto st = process.start(firmware_path(), std::move(exp), std::nullopt); !st.ok()) {
        error = st.error().debug_text();
        return false;
    }
    // The run ends by itself after RUN_WORDS; a stop would end it at once.
    bool guarded = false;
    while (process.is_active()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!guarded && resident_bytes() > RESIDENT_GUARD_BYTES) {
            guarded = true;
            process.set_stop_requested(true);
        }
    }
    (void)process.stop();
    while (process.queue()->pop()) {
    }
    if (guarded) error = "stopped: the experiment fell behind and buffers piled up";
    return !guarded;
}

double cold_rate = 0;  // the untimed first run

void BM_LivePath(benchmark::State& state) {
    vesk::usb::detach_all();
    auto card = vesk::sim::SimCard::attach();
    vesk::CardProcess process;
    std::string error;
    if (!run_live(process, error)) {
        state.SkipWithError(error.c_str());
        card->detach();
        return;
    }
    if (Counted::seconds > 0) cold_rate = static_cast<double>(Counted::counted) / Counted::seconds;
    double seconds = 0;
    std::size_t words = 0;
    for (auto _ : state) {
        if (!run_live(process, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        state.SetIterationTime(Counted::seconds);
        seconds += Counted::seconds;
        words += Counted::counted;
    }
    if (seconds > 0) state.counters["words_per_second"] = static_cast<double>(words) / seconds;
    card->detach();
}

void BM_CardRead(benchmark::State& state) {
    vesk::usb::detach_all();
    auto sim_card = vesk::sim::SimCard::attach();
    double seconds = 0;
    for (auto _ : state) {
        // A configuration starts the card's stream afresh, as each live run does.
        auto card = vesk::Card::open();
        if (!card.ok() || !card->configure(firmware_path(), vesk::CardProcess::CARD_TIMEOUT_MS).ok()) {
            state.SkipWithError("card");
            break;
        }
        const auto t0 = Clock::now();
        bool read = true;
        for (std::size_t done = 0; read && done < RUN_WORDS;) {
            const std::size_t n = std::min(BUFFER_LEN, RUN_WORDS - done);
            auto buffer = vesk::WordBuffer::zeroed(BUFFER_LEN);
            read = buffer && card->read_data(buffer->data(), n).ok();
            done += n;
        }
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        (void)card->close();
        if (!read) {
            state.SkipWithError("read");
            break;
        }
        state.SetIterationTime(s);
        seconds += s;
    }
    if (seconds > 0)
        state.counters["words_per_second"] = static_cast<double>(RUN_WORDS * state.iterations()) / seconds;
    sim_card->detach();
}

// Plain stores of as many words into fresh buffers of the card reader's size.
void BM_FreshWrite(benchmark::State& state) {
    double seconds = 0;
    std::uint32_t k = 1;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (std::size_t done = 0; done < RUN_WORDS;) {
            const std::size_t n = std::min(BUFFER_LEN, RUN_WORDS - done);
            auto buffer = vesk::WordBuffer::zeroed(BUFFER_LEN);
            if (!buffer) {
                state.SkipWithError("memory");
                return;
            }
            std::uint32_t* w = buffer->data();
            for (std::size_t i = 0; i < n; ++i) w[i] = k++;
            benchmark::DoNotOptimize(w);
            benchmark::ClobberMemory();
            done += n;
        }
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(s);
        seconds += s;
    }
    state.counters["words_per_second"] = static_cast<double>(RUN_WORDS * state.iterations()) / seconds;
}

// Copies as many words, chunk by chunk, between two regions larger than the caches.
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

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    vesk::bench::RateReporter reporter("words_per_second");
    // The live path alone first, so the peak resident memory read after it is its own.
    benchmark::RegisterBenchmark("live_path", BM_LivePath)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double live_peak = peak_resident_bytes();
    benchmark::ClearRegisteredBenchmarks();
    benchmark::RegisterBenchmark("card_read", BM_CardRead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
    benchmark::RegisterBenchmark("fresh_write", BM_FreshWrite)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
    benchmark::RegisterBenchmark("copy", BM_Copy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const double live = reporter.rates["live_path"];
    std::printf("\n%-12s %12s %16s %16s\n", "peer", "live Mwords/s", "live/this ratio", "this Mwords/s");
    for (const char* peer : {"card_read", "fresh_write", "copy"}) {
        const double r = reporter.rates[peer];
        if (live > 0 && r > 0) std::printf("%-12s %12.1f %16.3f %16.1f\n", peer, live / 1e6, live / r, r / 1e6);
    }
    if (live > 0) {
        std::printf("goal: the live path at 200 Mwords/s or more: %.1f Mwords/s, %s\n", live / 1e6,
                    live >= 200e6 ? "met" : "NOT met");
        std::printf("untimed first run, on memory untouched for a while: %.1f Mwords/s\n", cold_rate / 1e6);
    }
    const double nominal = static_cast<double>(vesk::BufferPool::BUFFER_POOL_SLOTS) * BUFFER_LEN * 4.0;
    std::printf("peak resident memory of the live path: %.2f GB, %.1f%% of the pool's nominal %.2f GB\n",
                live_peak / 1e9, 100.0 * live_peak / nominal, nominal / 1e9);
    std::filesystem::remove(firmware_path());
    benchmark::Shutdown();
    return 0;
}
