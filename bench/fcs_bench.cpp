// FCS computation: the correlation of count series over the dense lag lists
// (bin widths 1 and 10) by direct sums and by FFT, one pair and four pairs at
// once (as a run spreads them), for N = 10^6, 10^7 and the prime 10,000,019;
// and retrieve_intensities of a 1 GiB "IT02" file.
//
// Its peers (numpy per-lag dot products, scipy.fft; FFTW's threaded
// transforms through --time-fftw) run in fcs_peers.py, which runs this program in the same session and prints the
// times side by side. Run alone, `--check` prints whether the direct sums at
// N = 10^7 are the bits of the index-order sum, `--memory` the peak memory of
// one FFT job per value of N (bytes per series value), and `--print-lags=W`
// the dense lag list of bin width W, `--time-fft=N,PAIRS,THREADS` (and
// `--time-direct=`) the time of one FFT (direct) correlation of PAIRS pairs on
// THREADS threads for each line read (fcs_peers.py alternates them with scipy
// and numpy; `--time-fftw=N,THREADS` times FFTW's own threaded transforms of
// one pair the same way), and `--kernels-of=PATH` the time of
// reading an "IT02" file and of correlating six pairs of its four channels
// over the dense bin-1 lags, directly and by FFT, with the run's own loop
// (fcs_run.py sets a whole run from Python beside it).
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <fmt/format.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include "experiments/data_file.hpp"
#include "experiments/fcs/correlation.hpp"
#include "experiments/fcs/fcs_run.hpp"
#include "experiments/fcs/intensity_file.hpp"
#include "experiments/fcs/intensity_input.hpp"
#include "experiments/fcs/lag_index.hpp"
#include "experiments/fcs/real_fft.hpp"
#include "platform/env.hpp"

namespace {

namespace fs = std::filesystem;
using Series = std::vector<std::uint64_t>;

constexpr std::int64_t SIZES[] = {1'000'000, 10'000'000, 10'000'019};

// Poisson counts of mean 2 (a bright FCS trace), the same for every run.
const Series& series(std::size_t n, int which) {
    static std::map<std::pair<std::size_t, int>, Series> held;  // references stay valid
    auto [it, made] = held.try_emplace({n, which});
    if (made) {
        std::mt19937_64 rng(1000 * n + static_cast<std::uint64_t>(which));
        std::poisson_distribution<std::uint64_t> draw(2.0);
        it->second.resize(n);
        for (auto& v : it->second) v = draw(rng);
    }
    return it->second;
}

std::vector<std::int64_t> dense_lags(double bin_width) { return vesk::fcs::build_lag_index(bin_width, true).value(); }

// args: N, pairs, bin width; pairs are correlated at once, as a run does.
void correlate(benchmark::State& state, bool fft) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto pairs = static_cast<int>(state.range(1));
    const auto lags = dense_lags(static_cast<double>(state.range(2)));
    for (int p = 0; p < pairs; ++p) {
        series(n, 2 * p);
        series(n, 2 * p + 1);
    }
    for (auto _ : state) {
        tbb::parallel_for(0, pairs, [&](int p) {
            const Series& a = series(n, 2 * p);
            const Series& b = series(n, 2 * p + 1);
            auto g = fft ? vesk::fcs::fft_cross_correlation(a, b, lags) : vesk::fcs::direct_correlation(a, b, lags);
            benchmark::DoNotOptimize(g.data());
        });
    }
    state.counters["lags"] = static_cast<double>(lags.size());
}

void BM_Direct(benchmark::State& state) { correlate(state, false); }
void BM_Fft(benchmark::State& state) { correlate(state, true); }

void sizes(benchmark::internal::Benchmark* b) {
    for (std::int64_t n : SIZES) {
        for (std::int64_t pairs : {1, 4}) {
            for (std::int64_t bin : {1, 10}) b->Args({n, pairs, bin});
        }
    }
    b->ArgNames({"n", "pairs", "bin"})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
}
BENCHMARK(BM_Direct)->Apply(sizes);
BENCHMARK(BM_Fft)->Apply(sizes);

// A 1 GiB "IT02" file of two channels in 10 µs bins (a record of both counts
// per bin), in a home folder of its own; each call reads it and moves it
// into "fcs-intensity", from where it is put back between calls. Its header
// gives the acquisition time, as a run with one writes it, so the series are
// reserved from it: the time the records reach, or twice that for a run
// stopped halfway.
struct IntensityFile {
    static constexpr std::size_t RECORD = 17;
    static constexpr std::size_t RECORDS = (std::size_t{1} << 30) / RECORD;
    // The last record's time, rounded up to a millisecond.
    static constexpr std::size_t RECORDED_MS = (RECORDS + 99) / 100;
    static constexpr std::string_view TIME_KEY = R"("acquisition_time_millis":)";

    fs::path home;
    fs::path data;
    fs::path file;
    std::uint64_t bytes = 0;
    std::size_t time_offset = 0;  // of the acquisition time's digits in the file

    // The header with the acquisition time in a field of fixed width, so that
    // it can be changed in place.
    static std::string header(std::size_t ms) {
        return fmt::format(R"({{"channels":[0,1],"channel_names":{{}},"bin_width_micros":10,{}{:<12},"laser_period_ns":25.0}})",
                           TIME_KEY, ms);
    }

    void set_acquisition_time(std::size_t ms) {
        std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(time_offset));
        const std::string digits = fmt::format("{:<12}", ms);
        out.write(digits.data(), static_cast<std::streamsize>(digits.size()));
    }

    IntensityFile() {
        home = fs::temp_directory_path() / ("vesk-fcs-bench-" + std::to_string(::getpid()));
        data = home / ".veskara" / "data";
        fs::create_directories(data);
        file = data / "intensity-tracing_bench.bin";
        constexpr std::size_t records = RECORDS;
        const std::string text = header(RECORDED_MS);
        time_offset = 8 + text.find(TIME_KEY) + TIME_KEY.size();
        std::ofstream out(file, std::ios::binary);
        const std::string frame = vesk::encode_frame(vesk::magic::intensity_tracing, text);
        out.write(frame.data(), static_cast<std::streamsize>(frame.size()));
        std::vector<char> block(RECORD * 65536);
        std::mt19937 rng(3);
        for (std::size_t r = 0; r < records;) {
            const std::size_t n = std::min<std::size_t>(65536, records - r);
            for (std::size_t i = 0; i < n; ++i, ++r) {
                char* p = block.data() + i * RECORD;
                const double t = static_cast<double>(r + 1) * 10'000.0;
                const std::uint32_t c0 = 1 + rng() % 40, c1 = 1 + rng() % 40;
                std::memcpy(p, &t, 8);
                p[8] = 3;
                std::memcpy(p + 9, &c0, 4);
                std::memcpy(p + 13, &c1, 4);
            }
            out.write(block.data(), static_cast<std::streamsize>(n * RECORD));
        }
        out.close();
        bytes = fs::file_size(file);
        vesk::env::set("HOME", home.string());
    }
    ~IntensityFile() {
        std::error_code ec;
        fs::remove_all(home, ec);
    }
    void put_back() {
        const fs::path moved = data / vesk::fcs::FCS_INTENSITY_FOLDER / file.filename();
        if (fs::exists(moved)) fs::rename(moved, file);
    }
};

// Argument: the header's acquisition time over the time the records reach.
void BM_RetrieveIntensities(benchmark::State& state) {
    static IntensityFile f;
    f.set_acquisition_time(IntensityFile::RECORDED_MS * static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        bool ok = false;
        {
            auto r = vesk::fcs::retrieve_intensities(10, 0);
            ok = r.ok() && !r->intensities.empty();
            state.PauseTiming();
        }
        f.put_back();
        if (!ok) {
            state.SkipWithError("reading the intensity file failed");
            break;
        }
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(f.bytes) * state.iterations());
}
BENCHMARK(BM_RetrieveIntensities)->ArgName("acquisition_over_recorded")->Arg(1)->Arg(2)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// ---- checks run alone ------------------------------------------------------

// Lags spread over the dense list, each summed one term after the other.
int check_bits() {
    const std::size_t n = 10'000'000;
    const Series& a = series(n, 0);
    const Series& b = series(n, 1);
    const auto lags = dense_lags(1.0);
    const auto start = std::chrono::steady_clock::now();
    const auto g = vesk::fcs::direct_correlation(a, b, lags);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    auto mean = [](const Series& s) {
        std::uint64_t sum = 0;
        for (auto v : s) sum += v;
        return static_cast<double>(sum) / static_cast<double>(s.size());
    };
    const double ma = mean(a), mb = mean(b);
    std::size_t checked = 0, same = 0;
    for (std::size_t p = 0; p < lags.size(); p += 37) {
        const auto lag = static_cast<std::size_t>(lags[p]);
        if (lag >= n) continue;
        double s = -0.0;
        for (std::size_t j = 0; j + lag < n; ++j) {
            s += (static_cast<double>(a[j]) - ma) * (static_cast<double>(b[j + lag]) - mb);
        }
        const double want = s / (static_cast<double>(n - lag) * (ma * mb));
        ++checked;
        same += std::memcmp(&want, &g[p], sizeof want) == 0;
    }
    std::printf("direct N=10^7, one pair, %zu dense bin-1 lags: %.3f s; %zu of %zu sampled lags bit-identical "
                "to the index-order sum\n",
                lags.size(), seconds, same, checked);
    return same == checked ? 0 : 1;
}

std::uint64_t status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::stoull(line.substr(std::strlen(key)));
    }
    return 0;
}

// Peak resident memory of one FFT job above what the process held before it.
int memory() {
    // Freed buffers go back to the system at once (no moving threshold), so
    // each job's peak is its own.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 1 << 20);
    const auto lags = dense_lags(1.0);
    // The thread pool and allocator arenas are made once per process, not per job.
    benchmark::DoNotOptimize(vesk::fcs::fft_cross_correlation(series(100'000, 0), series(100'000, 1), lags).data());
    for (std::int64_t n64 : SIZES) {
        const auto n = static_cast<std::size_t>(n64);
        const Series& a = series(n, 0);
        const Series& b = series(n, 1);
        for (bool cross : {true, false}) {
            {
                std::ofstream reset("/proc/self/clear_refs");
                reset << "5";
            }
            const std::uint64_t before = status_kib("VmRSS:");
            auto g = cross ? vesk::fcs::fft_cross_correlation(a, b, lags) : vesk::fcs::fft_autocorrelation(a, lags);
            benchmark::DoNotOptimize(g.data());
            const std::uint64_t peak = status_kib("VmHWM:");
            std::printf("FFT %s N=%zu: peak %.1f bytes per value (goal 48)\n", cross ? "cross" : "auto ", n,
                        static_cast<double>(peak - before) * 1024.0 / static_cast<double>(n));
        }
    }
    return 0;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Serves a peer script's alternated rounds: one untimed run, "ready", then a
// timed run for every line read from standard input.
template <class Once>
void serve_rounds(Once&& once) {
    once();
    std::printf("ready\n");
    std::fflush(stdout);
    char line[64];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        std::printf("%.6f\n", once());
        std::fflush(stdout);
    }
}

// One JSON line: {"read_s": ..., "direct_s": ..., "fft_s": ...}, each the best of `repeats`.
int kernels_of(const std::string& path, int repeats) {
    double read_s = INFINITY, direct_s = INFINITY, fft_s = INFINITY;
    vesk::fcs::FcsIntensities input;
    for (int r = 0; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        vesk::fcs::ReadLimits limits;
        limits.available = vesk::fcs::default_series_memory_limit() * 2;
        auto series = vesk::fcs::read_intensity_file(path, limits);
        read_s = std::min(read_s, seconds_since(start));
        if (!series) {
            std::fprintf(stderr, "%s\n", series.error().text.c_str());
            return 1;
        }
        input.intensities = std::move(series).value();
    }
    const auto lags = dense_lags(1.0);
    const std::vector<vesk::Correlation> pairs = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
    for (bool fft : {false, true}) {
        for (int r = 0; r < repeats; ++r) {
            const auto start = std::chrono::steady_clock::now();
            auto g = vesk::fcs::correlate_pairs(input, lags, pairs, fft);
            const double s = seconds_since(start);
            if (!g) {
                std::fprintf(stderr, "%s\n", g.error().text.c_str());
                return 1;
            }
            (fft ? fft_s : direct_s) = std::min(fft ? fft_s : direct_s, s);
        }
    }
    std::printf("{\"read_s\": %.6f, \"direct_s\": %.6f, \"fft_s\": %.6f}\n", read_s, direct_s, fft_s);
    return 0;
}

// For each line on stdin, one FFT (or direct) cross-correlation of `pairs`
// pairs of Poisson series of n values over the dense bin-1 lags on `threads`
// threads, its wall time in seconds on stdout; a call before the first line
// warms up.
int time_correlation(std::string_view spec, bool fft) {
    std::size_t n = 0;
    int pairs = 0, threads = 0;
    if (std::sscanf(std::string(spec).c_str(), "%zu,%d,%d", &n, &pairs, &threads) != 3 || n == 0 || pairs < 1 ||
        threads < 1) {
        std::fprintf(stderr, "--time-fft=N,PAIRS,THREADS or --time-direct=N,PAIRS,THREADS\n");
        return 1;
    }
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
    const auto lags = dense_lags(1.0);
    for (int p = 0; p < 2 * pairs; ++p) series(n, p);
    const auto once = [&] {
        const auto start = std::chrono::steady_clock::now();
        tbb::parallel_for(0, pairs, [&](int p) {
            const Series& a = series(n, 2 * p);
            const Series& b = series(n, 2 * p + 1);
            auto g = fft ? vesk::fcs::fft_cross_correlation(a, b, lags) : vesk::fcs::direct_correlation(a, b, lags);
            benchmark::DoNotOptimize(g.data());
        });
        return seconds_since(start);
    };
    serve_rounds(once);
    return 0;
}

// For each line on stdin, the peer of one FFT cross-correlation of one pair:
// FFTW's own real transforms of the two centred series zero-padded to the
// same length, the product, the inverse (all lags), on `threads` of FFTW's
// threads (the centring and the product on as many), planned by measuring
// (at most PLAN_SECONDS a plan) before the first line; its wall time in
// seconds on stdout.
constexpr double PLAN_SECONDS = 20.0;

int time_fftw(std::string_view spec) {
    std::size_t n = 0;
    int threads = 0;
    if (std::sscanf(std::string(spec).c_str(), "%zu,%d", &n, &threads) != 2 || n == 0 || threads < 1) {
        std::fprintf(stderr, "--time-fftw=N,THREADS\n");
        return 1;
    }
    if (fftw_init_threads() == 0) {
        std::fprintf(stderr, "FFTW threads cannot start\n");
        return 1;
    }
    fftw_plan_with_nthreads(threads);
    // Measuring every plan FFTW knows for a length of 2 * 10^7 takes a
    // quarter of an hour here; the best found in this time is kept.
    fftw_set_timelimit(PLAN_SECONDS);
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
    const std::size_t length = vesk::fcs::fast_fft_length(2 * n);
    const std::size_t bins = length / 2 + 1;
    double* x = fftw_alloc_real(2 * bins);
    double* y = fftw_alloc_real(2 * bins);
    auto* fx = reinterpret_cast<fftw_complex*>(x);
    auto* fy = reinterpret_cast<fftw_complex*>(y);
    const int l = static_cast<int>(length);
    const fftw_plan forward_x = fftw_plan_dft_r2c_1d(l, x, fx, FFTW_MEASURE);
    const fftw_plan forward_y = fftw_plan_dft_r2c_1d(l, y, fy, FFTW_MEASURE);
    const fftw_plan inverse = fftw_plan_dft_c2r_1d(l, fy, y, FFTW_MEASURE);
    const Series& a = series(n, 0);
    const Series& b = series(n, 1);
    using Range = tbb::blocked_range<std::size_t>;
    constexpr std::size_t GRAIN = std::size_t{1} << 16;
    const auto centred = [&](const Series& s, double* out) {
        const std::uint64_t sum = tbb::parallel_reduce(
            Range(0, n, GRAIN), std::uint64_t{0},
            [&](const Range& r, std::uint64_t acc) {
                for (std::size_t i = r.begin(); i < r.end(); ++i) acc += s[i];
                return acc;
            },
            std::plus<>());
        const double mean = static_cast<double>(sum) / static_cast<double>(n);
        tbb::parallel_for(Range(0, length, GRAIN), [&](const Range& r) {
            for (std::size_t i = r.begin(); i < r.end(); ++i) out[i] = i < n ? static_cast<double>(s[i]) - mean : 0.0;
        });
    };
    const auto once = [&] {
        const auto start = std::chrono::steady_clock::now();
        centred(a, x);
        centred(b, y);
        fftw_execute(forward_x);
        fftw_execute(forward_y);
        tbb::parallel_for(Range(0, bins, GRAIN), [&](const Range& r) {
            for (std::size_t k = r.begin(); k < r.end(); ++k) {
                const double re = fx[k][0] * fy[k][0] + fx[k][1] * fy[k][1];
                const double im = fx[k][0] * fy[k][1] - fx[k][1] * fy[k][0];
                fy[k][0] = re;
                fy[k][1] = im;
            }
        });
        fftw_execute(inverse);
        benchmark::DoNotOptimize(y);
        return seconds_since(start);
    };
    serve_rounds(once);
    fftw_destroy_plan(forward_x);
    fftw_destroy_plan(forward_y);
    fftw_destroy_plan(inverse);
    fftw_free(x);
    fftw_free(y);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--check") return check_bits();
        if (arg == "--memory") return memory();
        if (arg.starts_with("--time-fft=")) return time_correlation(arg.substr(11), true);
        if (arg.starts_with("--time-direct=")) return time_correlation(arg.substr(14), false);
        if (arg.starts_with("--time-fftw=")) return time_fftw(arg.substr(12));
        if (arg.starts_with("--kernels-of=")) {
            const int repeats = i + 1 < argc && std::string_view(argv[i + 1]).starts_with("--repeats=")
                                    ? std::stoi(argv[i + 1] + 10)
                                    : 1;
            return kernels_of(std::string(arg.substr(13)), std::max(repeats, 1));
        }
        if (arg.starts_with("--print-lags=")) {
            for (std::int64_t g : dense_lags(std::stod(std::string(arg.substr(13))))) std::printf("%lld\n", static_cast<long long>(g));
            return 0;
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
