// The whole live path at full speed: the simulated card streaming as fast as
// it can into the card reader, the buffer pool, the processing thread and an
// intensity-tracing experiment (8 channels, 1 ms bins, data file to
// /dev/null), with the experiment's full 2,097,152,000-byte buffers. Two
// untimed runs go first: this machine is a virtual one that backs memory
// untouched for a while at well under 1 GB/s, which would time the host's
// memory, not the live path (the first run's rate is printed too).
//
// A run is timed whole, from the start call to the end of the stop call: the
// card opened and configured, five card buffers streamed and processed, the
// threads ended and the buffers let go. Its card reader maps two buffers and
// from then on gets the one the processing thread has just finished back
// from the pool. The peers handle as many words in buffers got the same way
// (two newly mapped, then those two in turn, let go at the end), also timed
// whole, in the same rounds as the live path (which goes first in half of the
// rounds and last in the others):
//   write      plain stores of the words;
//   card_read  the simulated card alone: opened and configured as the live
//              path does, read into the buffers one after another, closed
//              (no pool, no processing thread, no experiment);
//   copy       a plain memory copy of the words, chunk by chunk, from a
//              region read before.
// Prints each round, then the median and range over the rounds of the live
// path's rate against each peer; the photon rate asked of the card and the one
// it streams; and the peak resident memory of the live path against the
// pool's nominal size (30 full buffers).
//
//   build/release/bench/live_path_bench [--rounds 4]
#include <algorithm>
#include <atomic>
#include <bit>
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

#include "experiments/frequency_bits.hpp"
#include "experiments/intensity_tracing/intensity_tracing.hpp"
#include "firmware/firmware.hpp"
#include "simulation/sim_card.hpp"
#include "platform/usb.hpp"
#include "process/buffer_pool.hpp"
#include "process/card_process.hpp"
#include "zest/card.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t BUFFER_LEN = vesk::IntensityTracingExperiment::BUFFER_LEN;
constexpr std::size_t RUN_BUFFERS = 5;
constexpr std::size_t RUN_WORDS = RUN_BUFFERS * BUFFER_LEN;
constexpr std::size_t CHUNK = vesk::IntensityTracingExperiment::CHUNK_LEN;
// Should the experiment fall behind the card, buffers pile up fully written;
// the run is stopped before they take the machine's memory.
constexpr double RESIDENT_GUARD_BYTES = 8e9;

// Counts the words handed to the experiment and ends the run after RUN_WORDS.
class Counted final : public vesk::Experiment {
public:
    explicit Counted(std::unique_ptr<vesk::Experiment> inner) : inner_(std::move(inner)) {}
    ~Counted() override { counted = words_; }
    std::size_t buffer_len() const override { return inner_->buffer_len(); }
    std::size_t chunk_len() const override { return inner_->chunk_len(); }
    void init(vesk::MessageQueue& q) override { inner_->init(q); }
    bool process(std::span<const std::uint32_t> w, vesk::MessageQueue& q) override {
        words_ += w.size();
        return inner_->process(w, q) || words_ >= RUN_WORDS;
    }
    void stop(vesk::MessageQueue& q) override { inner_->stop(q); }

    static inline std::atomic<std::size_t> counted{0};

private:
    std::unique_ptr<vesk::Experiment> inner_;
    std::size_t words_ = 0;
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

// One acquisition of RUN_WORDS words, from the start call to the end of the
// stop call: its seconds, or 0 (with the reason) when it failed.
double run_live(vesk::CardProcess& process, std::string& error) {
    vesk::IntensityTracingParameters p;
    p.enabled_channels = {0, 1, 2, 3, 4, 5, 6, 7};
    p.bin_width_micros = 1000;
    p.data_file = "/dev/null";
    auto made = vesk::IntensityTracingExperiment::create(p);
    if (!made.ok()) {
        error = made.error().debug_text();
        return 0;
    }
    auto exp = vesk::share_experiment(std::make_unique<Counted>(std::move(made).value()));
    const auto t0 = Clock::now();
    if (auto st = process.start(firmware_path(), std::move(exp), std::nullopt); !st.ok()) {
        error = st.error().debug_text();
        return 0;
    }
    // The run ends by itself after RUN_WORDS; a stop would end it at once.
    bool guarded = false;
    while (process.is_active()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!guarded && resident_bytes() > RESIDENT_GUARD_BYTES) {
            guarded = true;
            process.set_stop_requested(true);
        }
    }
    (void)process.stop();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    while (process.queue()->pop()) {
    }
    if (guarded) error = "stopped: the experiment fell behind and buffers piled up";
    return guarded ? 0 : seconds;
}

// The photon rate the card streams for design(), in photons per second of
// stream time (the macro counter and its wraps), from the stream's first words.
double streamed_photon_rate() {
    constexpr std::size_t SAMPLE = std::size_t{1} << 25;
    const vesk::sim::Design d = design();
    std::vector<std::uint32_t> w(SAMPLE);
    vesk::sim::make_word_source(d)->fill(w.data(), w.size());
    const vesk::FrequencyBits& bits = vesk::FREQUENCY_BITS_40MHZ;
    std::uint32_t photons_mask = 0;
    for (std::uint32_t c = 0; c < 8; ++c) photons_mask |= vesk::photon_mask(bits, c);
    std::uint64_t photons = 0, wraps = 0;
    std::uint32_t last = 0;
    for (std::uint32_t word : w) {
        photons += static_cast<std::uint64_t>(std::popcount(word & photons_mask));
        const std::uint32_t k = word & 0x1FFF;
        wraps += k < last;
        last = k;
    }
    const double tick_ns = 1000.0 / d.laser_mhz * 0.99609375;
    const double ns = static_cast<double>(wraps * 8192 + last) * tick_ns;
    return static_cast<double>(photons) / (ns * 1e-9);
}

double asked_photon_rate() {
    double total = 0;
    for (double r : design().rates_cps) total += r;
    return total;
}

// One live acquisition of RUN_WORDS words: its words per second.
double live_rate(vesk::CardProcess& process) {
    std::string error;
    const double seconds = run_live(process, error);
    if (seconds <= 0 || Counted::counted < RUN_WORDS) {
        std::fprintf(stderr, "live path: %s\n", error.empty() ? "the run ended early" : error.c_str());
        std::exit(1);
    }
    return static_cast<double>(RUN_WORDS) / seconds;
}

// Calls fill(words, n) for RUN_WORDS words in buffers of BUFFER_LEN got as the
// live path's card reader gets them: two newly mapped, then those two in
// turn; they are let go at the end.
template <class Fill>
void in_run_buffers(const char* name, Fill&& fill) {
    std::shared_ptr<vesk::WordBuffer> buffers[2];
    for (std::size_t b = 0; b < RUN_BUFFERS; ++b) {
        auto& buffer = buffers[b % 2];
        if (!buffer) buffer = vesk::WordBuffer::zeroed(BUFFER_LEN);
        if (!buffer) {
            std::fprintf(stderr, "%s: no memory\n", name);
            std::exit(1);
        }
        fill(buffer->data(), BUFFER_LEN);
    }
}

// The simulated card alone, opened and configured as the live path does,
// read into the run's buffers, closed.
double card_read_rate() {
    const auto t0 = Clock::now();
    auto card = vesk::Card::open();
    if (!card.ok() || !card->configure(firmware_path(), vesk::CardProcess::CARD_TIMEOUT_MS).ok()) {
        std::fprintf(stderr, "card_read: cannot open the card\n");
        std::exit(1);
    }
    bool read = true;
    in_run_buffers("card_read", [&](std::uint32_t* w, std::size_t n) {
        std::size_t delivered = 0;
        read = read && card->read_data(w, n, delivered).ok();
    });
    (void)card->close();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!read) {
        std::fprintf(stderr, "card_read: a read failed\n");
        std::exit(1);
    }
    return static_cast<double>(RUN_WORDS) / s;
}

// Plain stores of the words into the run's buffers.
double write_rate() {
    static std::uint32_t k = 1;
    const auto t0 = Clock::now();
    in_run_buffers("write", [](std::uint32_t* w, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) w[i] = k++;
        benchmark::DoNotOptimize(w);
        benchmark::ClobberMemory();
    });
    return static_cast<double>(RUN_WORDS) / std::chrono::duration<double>(Clock::now() - t0).count();
}

// A copy of the words into the run's buffers, chunk by chunk, from a region
// larger than the caches that was read before.
double copy_rate() {
    constexpr std::size_t REGION = 64 * CHUNK;  // 256 MiB
    static const std::vector<std::uint32_t> src(REGION, 0x5A5A5A5A);
    const auto t0 = Clock::now();
    in_run_buffers("copy", [](std::uint32_t* w, std::size_t n) {
        for (std::size_t done = 0; done < n; done += CHUNK) {
            const std::size_t m = std::min(CHUNK, n - done);
            std::memcpy(w + done, src.data() + (done % REGION), m * sizeof(std::uint32_t));
            benchmark::ClobberMemory();
        }
    });
    return static_cast<double>(RUN_WORDS) / std::chrono::duration<double>(Clock::now() - t0).count();
}

void print_load() {
    double load[1] = {0};
    if (::getloadavg(load, 1) == 1) {
        std::printf("machine load (1 min): %.1f on %u cores\n", load[0], std::thread::hardware_concurrency());
    }
}

struct Spread {
    double median, low, high;
};

Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {median, v.front(), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 4;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else {
            std::printf("usage: live_path_bench [--rounds 4]\n");
            return a == "-h" || a == "--help" ? 0 : 2;
        }
    }
    vesk::usb::detach_all();
    auto sim_card = vesk::sim::SimCard::attach();
    vesk::CardProcess process;

    print_load();
    std::printf("photons asked: %.1f M/s; streamed by the card: %.1f M/s (per second of stream time)\n",
                asked_photon_rate() / 1e6, streamed_photon_rate() / 1e6);
    std::fflush(stdout);

    // The live path alone first, so the peak resident memory read after it is its own.
    const double cold = live_rate(process);
    (void)live_rate(process);  // warm-up
    const double live_peak = peak_resident_bytes();
    (void)write_rate();
    (void)card_read_rate();
    (void)copy_rate();

    // Each round times the live path and every peer once; the live path goes
    // first in half of the rounds and last in the others.
    std::vector<double> live, vs_write, vs_card, vs_copy;
    for (int r = 0; r < rounds; ++r) {
        const bool live_first = r % 2 == 0;
        double l = live_first ? live_rate(process) : 0;
        const double write = write_rate();
        const double card = card_read_rate();
        const double copy = copy_rate();
        if (!live_first) l = live_rate(process);
        live.push_back(l);
        vs_write.push_back(l / write);
        vs_card.push_back(l / card);
        vs_copy.push_back(l / copy);
        std::printf("round %d (live %s): live %.1f, write %.1f, card_read %.1f, copy %.1f Mwords/s\n", r + 1,
                    live_first ? "first" : "last", l / 1e6, write / 1e6, card / 1e6, copy / 1e6);
        std::fflush(stdout);
    }
    sim_card->detach();

    const Spread lw = spread(live);
    std::printf("\nlive path: median %.1f Mwords/s (%.1f-%.1f) over %d rounds\n", lw.median / 1e6, lw.low / 1e6,
                lw.high / 1e6, rounds);
    std::printf("%-12s %16s %14s\n", "peer", "live/peer median", "range");
    const std::pair<const char*, const std::vector<double>*> peers[] = {
        {"write", &vs_write}, {"card_read", &vs_card}, {"copy", &vs_copy}};
    for (const auto& [name, ratios] : peers) {
        const Spread s = spread(*ratios);
        std::printf("%-12s %16.3f %8.3f-%.3f\n", name, s.median, s.low, s.high);
    }
    const Spread f = spread(vs_write);
    std::printf("goal: the live path at least 0.5 of a write of the words into its buffers: median %.3f, %s\n",
                f.median, f.median >= 0.5 ? "met" : "NOT met");
    std::printf("first run, on memory untouched for a while: %.1f Mwords/s\n", cold / 1e6);
    const double nominal = static_cast<double>(vesk::BufferPool::BUFFER_POOL_SLOTS) * BUFFER_LEN * 4.0;
    std::printf("peak resident memory of the live path: %.2f GB, %.1f%% of the pool's nominal %.2f GB\n",
                live_peak / 1e9, 100.0 * live_peak / nominal, nominal / 1e9);
    print_load();
    std::filesystem::remove(firmware_path());
    return 0;
}
