// FCS runs, the merge of saved calculations and the averaging, on small
// inputs with known answers: an alternating series 0, 2, 0, 2, ... has mean 1
// and deviations -1, +1, so G(g) = (-1)^g at every lag below its length, on
// both paths; a constant series has no covariance at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <latch>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <tbb/global_control.h>

#include "experiments/data_file.hpp"
#include "experiments/fcs/averaging.hpp"
#include "experiments/fcs/background_jobs.hpp"
#include "experiments/fcs/correlation.hpp"
#include "experiments/fcs/fcs_run.hpp"
#include "experiments/fcs/lag_index.hpp"
#include "experiments/fcs/merge.hpp"
#include "experiments/fcs/run_memory.hpp"
#include "experiments/fcs/saved_calculation.hpp"
#include "platform/env.hpp"
#include "support/file_size_limit.hpp"
#include "support/output_capture.hpp"
#include "support/fcs_data_folder.hpp"

namespace vesk::fcs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::write_file;
using Series = std::vector<std::uint64_t>;
using Vectors = std::vector<std::vector<double>>;

Series alternating(std::size_t n) {
    Series s(n);
    for (std::size_t k = 0; k < n; ++k) s[k] = 2 * (k % 2);
    return s;
}

// (-1)^g below n, 0 at and beyond it.
std::vector<double> alternating_g(const std::vector<std::int64_t>& lags, std::int64_t n) {
    std::vector<double> g;
    for (std::int64_t lag : lags) g.push_back(lag >= n ? 0.0 : (lag % 2 == 0 ? 1.0 : -1.0));
    return g;
}

void expect_near(const std::vector<double>& got, const std::vector<double>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], want[k], 1e-9) << what << " at " << k;
}

// Pairs listed in the order their jobs finished: sorted for comparison.
std::multimap<std::pair<std::uint64_t, std::uint64_t>, Vectors> by_pair(const std::vector<PairCorrelations>& pairs) {
    std::multimap<std::pair<std::uint64_t, std::uint64_t>, Vectors> out;
    for (const PairCorrelations& p : pairs) out.emplace(std::pair{p.intensity1_index, p.intensity2_index}, p.g2);
    return out;
}

const std::vector<std::int64_t> LAGS = {0, 1, 2, 3, 7, 64, 1000};

TEST(FcsRun, CorrelatesEveryPairOnBothPaths) {
    FcsIntensities input;
    input.intensities[0] = {alternating(64)};
    input.intensities[1] = {Series(64, 3)};
    // Two acquisitions: one vector each, in the order their jobs finish.
    input.intensities[2] = {alternating(64), Series(64, 5)};
    input.intensities[3] = {alternating(64), alternating(64)};
    const std::vector<Correlation> pairs = {{0, 0}, {256, 0}, {0, 1}, {2, 3}, {0, 0}};
    const auto g = alternating_g(LAGS, 64);
    const std::vector<double> zero(LAGS.size(), 0.0);
    for (bool fft : {false, true}) {
        SCOPED_TRACE(fft ? "fft" : "direct");
        fcs_stop_flag().store(false);
        auto got = correlate_pairs(input, LAGS, pairs, fft);
        ASSERT_TRUE(got.ok()) << got.error().text;
        const auto result = by_pair(*got);
        ASSERT_EQ(result.size(), 5u);
        // A pair asked for twice is correlated twice.
        ASSERT_EQ(result.count({0, 0}), 2u);
        for (auto [it, end] = result.equal_range({0, 0}); it != end; ++it) {
            ASSERT_EQ(it->second.size(), 1u);
            expect_near(it->second[0], g, "(0, 0)");
        }
        // 256 names channel 0 by its low 8 bits.
        expect_near(result.find({256, 0})->second.at(0), g, "(256, 0)");
        expect_near(result.find({0, 1})->second.at(0), zero, "(0, 1)");
        const Vectors& two = result.find({2, 3})->second;
        ASSERT_EQ(two.size(), 2u);
        // Series 0 of channel 2 against series 0 of 3: G = (-1)^g; the
        // constant series 1 has no covariance.
        const bool first_is_zero = two[0] == zero;
        expect_near(two[first_is_zero ? 1 : 0], g, "(2, 3) acquisition 0");
        expect_near(two[first_is_zero ? 0 : 1], zero, "(2, 3) acquisition 1");
    }
    // One pair runs on the calling thread; none gives nothing.
    auto one = correlate_pairs(input, LAGS, {{0, 0}}, true);
    ASSERT_TRUE(one.ok());
    ASSERT_EQ(one->size(), 1u);
    auto none = correlate_pairs(FcsIntensities{}, LAGS, {}, false);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
}

// Pairs come back in the order asked for, each pair's vectors in the order of
// its series, whichever job finishes first (the first pairs and series here
// are the slowest).
TEST(FcsRun, PairsAndSeriesComeInTheCallersOrder) {
    std::mt19937_64 rng(7);
    const auto counts = [&](std::size_t n) {
        Series s(n);
        for (auto& v : s) v = rng() % 5;
        return s;
    };
    FcsIntensities input;
    input.intensities[0] = {counts(200'000), counts(64)};
    input.intensities[1] = {counts(200'000), counts(64)};
    input.intensities[2] = {counts(2'000)};
    input.intensities[3] = {counts(16)};
    const std::vector<Correlation> pairs = {{0, 1}, {1, 1}, {0, 0}, {2, 3}, {2, 2}, {3, 3}, {1, 0}, {3, 2}};
    for (bool fft : {false, true}) {
        SCOPED_TRACE(fft ? "fft" : "direct");
        fcs_stop_flag().store(false);
        auto got = correlate_pairs(input, LAGS, pairs, fft);
        ASSERT_TRUE(got.ok()) << got.error().text;
        ASSERT_EQ(got->size(), pairs.size());
        for (std::size_t k = 0; k < pairs.size(); ++k) {
            const PairCorrelations& p = (*got)[k];
            EXPECT_EQ((Correlation{p.intensity1_index, p.intensity2_index}), pairs[k]) << "position " << k;
            const auto& first = input.intensities.at(static_cast<std::uint8_t>(pairs[k].intensity1_index));
            const auto& second = input.intensities.at(static_cast<std::uint8_t>(pairs[k].intensity2_index));
            ASSERT_EQ(p.g2.size(), first.size());
            for (std::size_t i = 0; i < first.size(); ++i) {
                const auto want = !fft ? direct_correlation(first[i], second[i], LAGS)
                                  : pairs[k].intensity1_index == pairs[k].intensity2_index
                                      ? fft_autocorrelation(first[i], LAGS)
                                      : fft_cross_correlation(first[i], second[i], LAGS);
                EXPECT_EQ(p.g2[i], want) << "position " << k << ", series " << i;
            }
        }
    }
}

// The memory the correlation takes beside the series: per series value 8
// bytes (direct, a series with itself), 16 (direct), 32 (FFT, a pair of equal
// numbers) or 48 (FFT), for the largest jobs that run at once.
TEST(FcsRun, CorrelationWorkMemory) {
    const SeriesShape shape{1000, {0, 1, 1}};  // channel 1 holds two series
    struct Case {
        std::vector<Correlation> pairs;
        bool fft;
        std::size_t threads;
        double bytes;
    };
    const Case cases[] = {
        {{{0, 0}}, false, 8, 8'000},
        {{{0, 1}}, false, 8, 16'000},
        {{{256, 0}}, false, 8, 8'000},  // one series with itself
        {{{256, 0}}, true, 8, 48'000},  // yet a cross pair
        {{{1, 1}, {0, 1}}, true, 8, 2 * 32'000 + 48'000},
        {{{1, 1}, {0, 1}}, true, 2, 48'000 + 32'000},  // the largest two at once
        {{{1, 1}, {0, 1}}, true, 1, 48'000},
        {{{0, 5}}, true, 8, 0},  // a missing channel is refused later
        {{}, true, 8, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(correlation_work_bytes(shape, c.pairs, c.fft, c.threads), c.bytes)
            << c.pairs.size() << " pairs, fft " << c.fft << ", " << c.threads << " threads";
    }
}

TEST(FcsRun, RefusesInputItCannotCorrelate) {
    FcsIntensities input;
    input.intensities[0] = {alternating(8)};
    input.intensities[1] = {Series{}};
    input.intensities[2] = {alternating(8), alternating(8)};
    struct Case {
        std::vector<Correlation> pairs;
        FcsIntensities input;
        std::string text;
    };
    const Case cases[] = {
        {{{0, 1}}, FcsIntensities{}, "no intensity-tracing file found"},
        {{{0, 0}, {4, 0}}, input, "channel 4 is not in the intensity-tracing file"},
        {{{0, 260}}, input, "channel 4 is not in the intensity-tracing file"},
        {{{0, 1}}, input, "the intensity series of channel 1 is empty"},
        {{{2, 0}}, input, "channel 0 has fewer intensity series than channel 2"},
    };
    fcs_stop_flag().store(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        for (bool fft : {false, true}) {
            auto got = correlate_pairs(c.input, LAGS, c.pairs, fft);
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error(), (FcsCallError{FcsCallError::Kind::Value, "Error retrieving intensities data: " + c.text}));
        }
    }
}

TEST(FcsRun, StopDropsEveryPair) {
    FcsIntensities input;
    input.intensities[0] = {alternating(64)};
    fcs_stop_flag().store(true);
    auto got = correlate_pairs(input, LAGS, {{0, 0}, {0, 0}}, false);
    fcs_stop_flag().store(false);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), stopped_error());
    // After the mean is taken, a stop turns each entry into [[0.0]].
    PairCorrelations entry{0, 1, {{1.0, 3.0}, {3.0, 5.0}}};
    EXPECT_EQ(average_pair(entry).g2, (Vectors{{2.0, 4.0}, {1.0, 3.0}, {3.0, 5.0}}));
    fcs_stop_flag().store(true);
    EXPECT_EQ(average_pair(entry), (PairCorrelations{0, 1, {{0.0}}}));
    fcs_stop_flag().store(false);
}

// Waits for the background jobs a test started, so none outlives its folder.
class FcsFolder : public testing::DataFolder {
protected:
    void TearDown() override { ASSERT_TRUE(wait_for_background_jobs(120s)); }

    // An "IT02" file with one record per bin of 10 us, every channel counting.
    fs::path put_it02(const std::string& name, const std::vector<Series>& series, int age_s = 0) const {
        std::string header = R"({"channels":[)";
        for (std::size_t c = 0; c < series.size(); ++c) {
            if (c > 0) header += ',';
            header += std::to_string(c);
        }
        header += R"(],"bin_width_micros":10,"acquisition_time_millis":1})";
        std::string bytes = encode_frame(magic::intensity_tracing, header);
        for (std::size_t k = 0; k < series[0].size(); ++k) {
            const double t = (static_cast<double>(k) + 0.5) * 10'000.0;
            bytes.append(reinterpret_cast<const char*>(&t), 8);
            bytes.push_back(static_cast<char>((1u << series.size()) - 1));
            for (const Series& s : series) {
                const auto v = static_cast<std::uint32_t>(s[k]);
                bytes.append(reinterpret_cast<const char*>(&v), 4);
            }
        }
        return put(name, bytes, age_s);
    }

    // Saves `c` as a calculation file last written `age_s` seconds ago.
    fs::path save(const FcsCalculationData& c, int age_s) const {
        auto path = save_fcs_calculation(c);
        EXPECT_TRUE(path.ok());
        set_age(*path, age_s);
        return *path;
    }
};

FcsRunArguments arguments(std::vector<Correlation> pairs, std::uint32_t bin_width = 10) {
    FcsRunArguments a;
    a.correlations = std::move(pairs);
    a.num_acquisitions = 3;
    a.enabled_channels = {0, 1};
    a.bin_width = bin_width;
    a.acquisition_time = 2;
    a.export_fcs = true;
    a.notes = "a \"note\"";
    a.tau_high_density = false;
    a.use_fft_correlation = true;
    a.channel_names = {{1, "one"}};
    return a;
}

TEST_F(FcsFolder, RunMovesTheFileAndSavesTheCalculation) {
    const fs::path file = put_it02("intensity-tracing_a.bin", {alternating(200), Series(200, 1)});
    // A stop asked for before the run does not count.
    fcs_stop_flag().store(true);
    ASSERT_TRUE(fluorescence_correlation_spectroscopy(arguments({{0, 0}, {0, 1}})).ok());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::exists(data() / "fcs-intensity" / "intensity-tracing_a.bin"));
    ASSERT_TRUE(wait_for_background_jobs(120s));
    const auto saved = named("fcs_calc_");
    ASSERT_EQ(saved.size(), 1u);
    auto c = load_fcs_calculation(saved[0].string());
    ASSERT_TRUE(c.ok()) << c.error().text;
    EXPECT_EQ(c->intensities_length, 2u * 1000 / 10);
    EXPECT_EQ(c->correlations, (std::vector<Correlation>{{0, 0}, {0, 1}}));
    EXPECT_EQ(c->num_acquisitions, 3u);
    EXPECT_EQ(c->enabled_channels, (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(c->bin_width, 10u);
    EXPECT_EQ(c->acquisition_time, 2u);
    EXPECT_EQ(c->notes, "a \"note\"");
    EXPECT_EQ(c->channel_names, (std::unordered_map<std::uint32_t, std::string>{{1, "one"}}));
    EXPECT_TRUE(c->export_fcs && !c->export_intensity_tracing && c->use_fft_correlation);
    EXPECT_EQ(c->lag_index, *build_lag_index(10.0, false));
    // Saved in the order asked for.
    ASSERT_EQ(c->g2_correlations.size(), 2u);
    EXPECT_EQ(c->g2_correlations[0].intensity2_index, 0u);
    EXPECT_EQ(c->g2_correlations[1].intensity2_index, 1u);
    const auto result = by_pair(c->g2_correlations);
    ASSERT_EQ(result.size(), 2u);
    expect_near(result.find({0, 0})->second.at(0), alternating_g(c->lag_index, 200), "(0, 0)");
    expect_near(result.find({0, 1})->second.at(0), std::vector<double>(c->lag_index.size(), 0.0), "(0, 1)");
}

TEST_F(FcsFolder, RunFailures) {
    const fs::path file = put_it02("intensity-tracing_a.bin", {alternating(20)});
    for (std::uint32_t bin_width : {0u, 7u, 10000u}) {
        // Refused before the file is touched.
        EXPECT_EQ(fluorescence_correlation_spectroscopy(arguments({{0, 0}}, bin_width)).error(),
                  (FcsCallError{FcsCallError::Kind::Value, "Unsupported bin_width"}));
        EXPECT_TRUE(fs::exists(file));
    }
    // Read and moved, then refused: nothing saved.
    EXPECT_EQ(fluorescence_correlation_spectroscopy(arguments({{0, 3}})).error().text,
              "Error retrieving intensities data: channel 3 is not in the intensity-tracing file");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(fluorescence_correlation_spectroscopy(arguments({{0, 0}})).error().text,
              "Error retrieving intensities data: no intensity-tracing file found");
    // A file was found, but it holds no channel: not its absence.
    for (const std::string bytes : {std::string("IT02\x02\0\0\0[]", 10), std::string("XXXX")}) {
        put("intensity-tracing_b.bin", bytes);
        EXPECT_EQ(fluorescence_correlation_spectroscopy(arguments({{0, 0}})).error().text,
                  "Error retrieving intensities data: channel 0 is not in the intensity-tracing file");
        EXPECT_TRUE(fs::exists(data() / "fcs-intensity" / "intensity-tracing_b.bin"));
    }
    ASSERT_TRUE(wait_for_background_jobs(120s));
    EXPECT_TRUE(named("fcs_calc").empty());
}

// Refused before the file is moved: bins of another width than asked for
// (every lag would be labelled wrongly), and series that, with the
// correlation's work, would take more memory than the machine has.
TEST_F(FcsFolder, RunRefusesFilesItWouldMisreadOrNotSurvive) {
    const fs::path file = put_it02("intensity-tracing_a.bin", {alternating(20)});
    EXPECT_EQ(fluorescence_correlation_spectroscopy(arguments({{0, 0}}, 100)).error(),
              (FcsCallError{FcsCallError::Kind::Value,
                            "Error retrieving intensities data: " + file.string() +
                                " was recorded with a bin width of 10 us, not the 100 us asked for"}));
    EXPECT_TRUE(fs::exists(file));
    fs::remove(file);

    // Two records 2^40 bins of 10 us apart: one series of 2^40 + 1 values
    // (8 bytes each), an FFT autocorrelation job of 32 bytes per value, and
    // what the run takes beside them on one thread (none fits).
    std::string bytes = encode_frame(magic::intensity_tracing, R"({"channels":[0],"bin_width_micros":10})");
    for (const double t : {0.0, 1099511627776.0 * 10'000.0}) {
        const std::uint32_t count = 1;
        bytes.append(reinterpret_cast<const char*>(&t), 8);
        bytes.push_back(1);
        bytes.append(reinterpret_cast<const char*>(&count), 4);
    }
    const fs::path far = put("intensity-tracing_far.bin", bytes);
    auto refused = fluorescence_correlation_spectroscopy(arguments({{0, 0}}));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, FcsCallError::Kind::Value);
    const SeriesShape far_shape{(std::uint64_t{1} << 40) + 1, {0}};
    const double need = run_memory(far_shape, 8.0 * static_cast<double>(far_shape.bins), {{0, 0}}, true, 1,
                                   std::nullopt).bytes;
    EXPECT_GT(need, 43980465111080.0);
    const std::string want = "Error retrieving intensities data: Not enough memory for " + far.string() +
                             fmt::format(": its series and their correlation would need {:.0f} bytes ({:.1f} GiB), "
                                         "and ",
                                         need, need / (1024.0 * 1024.0 * 1024.0));
    EXPECT_EQ(refused.error().text.substr(0, want.size()), want);
    EXPECT_TRUE(fs::exists(far));
    EXPECT_FALSE(fs::exists(processed()));
    ASSERT_TRUE(wait_for_background_jobs(120s));
    EXPECT_TRUE(named("fcs_calc").empty());
}

// Runs beside each other: each takes a file of its own, none is read twice
// or left behind.
TEST_F(FcsFolder, RunsAtOnce) {
    constexpr int runs = 8;
    for (int k = 0; k < runs; ++k) {
        put_it02("intensity-tracing_" + std::to_string(k) + ".bin", {alternating(4000)}, k);
    }
    testing::OutputCapture capture;
    std::atomic<int> ok{0};
    // No thread ends before all are done: libtbb hands the task memory of an
    // ending thread to the others, which ThreadSanitizer cannot follow.
    std::latch done(runs);
    std::vector<std::thread> threads;
    for (int k = 0; k < runs; ++k) {
        threads.emplace_back([&] {
            if (fluorescence_correlation_spectroscopy(arguments({{0, 0}})).ok()) ++ok;
            done.arrive_and_wait();
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(wait_for_background_jobs(120s));
    EXPECT_EQ(ok.load(), runs);
    EXPECT_TRUE(named("intensity-tracing").empty());
    EXPECT_TRUE(capture.err().empty());
    EXPECT_EQ(std::distance(fs::directory_iterator(processed()), fs::directory_iterator()), runs);
    EXPECT_EQ(named("fcs_calc").size(), static_cast<std::size_t>(runs));
}

FcsCalculationData calculation(std::vector<PairCorrelations> g2, std::string notes) {
    FcsCalculationData c;
    c.correlations = {{0, 1}};
    c.bin_width = 10;
    c.acquisition_time = 5;
    c.notes = std::move(notes);
    c.lag_index = {0, 10};
    c.g2_correlations = std::move(g2);
    return c;
}

TEST_F(FcsFolder, MergeTakesTheNewestFilesFirstVectorEach) {
    // A is the newest; B lists (1, 0), C lists (0, 1) twice.
    FcsCalculationData a = calculation({{0, 1, {{1.0, 2.0}, {9.0, 9.0}}}}, "A");
    a.export_fcs = true;
    save(a, 10);
    save(calculation({{1, 0, {{3.0, 4.0}}}, {0, 1, {{5.0, 6.0}}}}, "B"), 20);
    save(calculation({{0, 1, {{7.0, 8.0}}}, {0, 1, {{0.5, 0.5}}}}, "C"), 30);
    // Not calculation files: an export and a hidden temporary name.
    write_file(data() / "fcs_2024-01-01_00-00-00.bin", "FCS1");
    write_file(data() / ".fcs_calc.0123.part", "{");

    struct Case {
        std::uint64_t num_acquisitions;
        std::vector<PairCorrelations> want;
    };
    const Case cases[] = {
        {0, {}},
        {1, {{0, 1, {{1.0, 2.0}}}}},
        {2, {{0, 1, {{1.0, 2.0}, {5.0, 6.0}}}, {1, 0, {{3.0, 4.0}}}}},
        {5, {{0, 1, {{1.0, 2.0}, {5.0, 6.0}, {7.0, 8.0}, {0.5, 0.5}}}, {1, 0, {{3.0, 4.0}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.num_acquisitions);
        auto merged = retrieve_fcs_calculations(c.num_acquisitions);
        ASSERT_TRUE(merged.ok()) << merged.error().text;
        EXPECT_EQ(merged->num_acquisitions, c.num_acquisitions);
        EXPECT_EQ(merged->notes, "A");
        EXPECT_TRUE(merged->export_fcs);
        EXPECT_EQ(merged->g2_correlations, c.want);
    }
    // A file named only "fcs_calc" is one too (and the newest here).
    save(calculation({{2, 2, {{0.0, 0.0}}}}, "D"), 0);
    fs::rename(named("fcs_calc_").back(), data() / "fcs_calc");
    auto merged = retrieve_fcs_calculations(1);
    ASSERT_TRUE(merged.ok());
    EXPECT_EQ(merged->notes, "D");
}

TEST_F(FcsFolder, MergeRefusals) {
    const std::string folder = data().string();
    auto none = retrieve_fcs_calculations(3);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().text, "No FCS calculation file in " + folder);

    save(calculation({{0, 1, {{1.0, 2.0}}}}, "newest"), 10);
    struct Case {
        const char* what;
        FcsCalculationData older;
        std::string text;  // the start of the failure's text
    };
    FcsCalculationData other_width = calculation({{0, 1, {{1.0, 2.0}}}}, "");
    other_width.bin_width = 100;
    FcsCalculationData other_lags = calculation({{0, 1, {{1.0, 2.0, 3.0}}}}, "");
    other_lags.lag_index = {0, 10, 20};
    FcsCalculationData other_method = calculation({{0, 1, {{1.0, 2.0}}}}, "");
    other_method.use_fft_correlation = true;
    const Case cases[] = {
        {"another bin width", other_width, "was computed with a bin width of 100 us"},
        // The direct sums' G and the FFT's G have different scales.
        {"another correlation method", other_method,
         "was computed by FFT (G normalised to 1 at lag 0), the newest calculation "},
        {"another lag list", other_lags, "was computed with a bin width of 10 us and 3 lags"},
        {"an entry without vectors", calculation({{0, 1, {}}}, ""), "holds no G vector for the pair (0, 1)"},
        {"a short vector", calculation({{0, 1, {{1.0}}}}, ""), "holds a G vector of 1 values for the pair (0, 1), for 2 lags"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path older = save(c.older, 20);
        auto got = retrieve_fcs_calculations(2);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().kind, FcsError::Kind::Invalid);
        EXPECT_EQ(got.error().text.substr(0, older.string().size()), older.string());
        EXPECT_NE(got.error().text.find(c.text), std::string::npos) << got.error().text;
        // The newest alone still merges.
        EXPECT_TRUE(retrieve_fcs_calculations(1).ok());
        fs::remove(older);
    }
    // Broken JSON in the oldest file taken fails the whole merge.
    write_file(data() / "fcs_calc_broken.json", "{\"notes\":");
    set_age(data() / "fcs_calc_broken.json", 30);
    auto broken = retrieve_fcs_calculations(5);
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().kind, FcsError::Kind::Json);
    EXPECT_EQ(broken.error().text, "EOF while parsing a value at line 1 column 9");
}

TEST_F(FcsFolder, AveragingPutsTheMeanFirstExportsAndCleansUp) {
    FcsCalculationData newest = calculation({{0, 1, {{1.0, 2.0}}}}, "newest");
    newest.export_fcs = true;
    newest.export_intensity_tracing = false;
    save(newest, 10);
    FcsCalculationData older = calculation({{0, 1, {{3.0, 6.0}}}}, "older");
    older.export_intensity_tracing = true;  // only the newest's flags count
    save(older, 20);
    fs::create_directories(data() / "fcs-intensity");
    write_file(data() / "fcs-intensity" / "intensity-tracing_x.bin", "IT02");

    fcs_stop_flag().store(true);  // cleared by the averaging
    auto got = average_fluorescence_correlation_spectroscopy(2);
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(got->g2_correlations, (std::vector<PairCorrelations>{{0, 1, {{2.0, 4.0}, {1.0, 2.0}, {3.0, 6.0}}}}));
    EXPECT_FALSE(fs::exists(data() / "fcs-intensity"));
    ASSERT_TRUE(wait_for_background_jobs(120s));
    EXPECT_EQ(named("fcs_2").size(), 2u);  // "fcs_{time}.bin" and ".txt"

    // Kept and not exported when the newest says so.
    newest.export_fcs = false;
    newest.export_intensity_tracing = true;
    save(newest, 0);
    fs::create_directories(data() / "fcs-intensity");
    ASSERT_TRUE(average_fluorescence_correlation_spectroscopy(3).ok());
    EXPECT_TRUE(fs::exists(data() / "fcs-intensity"));
    ASSERT_TRUE(wait_for_background_jobs(120s));
    EXPECT_EQ(named("fcs_2").size(), 2u);

    fs::remove_all(data());
    auto failed = average_fluorescence_correlation_spectroscopy(1);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind, FcsCallError::Kind::Value);
    EXPECT_EQ(failed.error().text.substr(0, 40), "Error retrieving FCS calculations data: ");
}

// A job that fails prints its line; the call has already returned. The run
// whose calculation could not be saved puts its trace back, unchanged.
TEST_F(FcsFolder, FailedSaveAndExportArePrinted) {
    // Files of more than 2000 bytes cannot be written; the lines (captured in
    // a file) still can.
    const std::string notes(4000, 'n');
    FcsCalculationData c = calculation({{0, 1, {{1.0, 2.0}}}}, notes);
    c.export_fcs = true;
    c.export_intensity_tracing = true;
    save(c, 0);
    const fs::path trace = put_it02("intensity-tracing_a.bin", {alternating(20)});
    const std::string bytes = testing::read_file(trace);
    testing::OutputCapture capture(testing::OutputCapture::Streams::StdoutOnly);
    {
        testing::FileSizeLimit limit(2000);
        ASSERT_TRUE(average_fluorescence_correlation_spectroscopy(1).ok());
        FcsRunArguments run = arguments({{0, 0}});
        run.notes = notes;
        ASSERT_TRUE(fluorescence_correlation_spectroscopy(run).ok());
        ASSERT_TRUE(wait_for_background_jobs(120s));
    }
    const auto lines = capture.out();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].starts_with("Error exporting data Cannot write file " + data().string() + "/.fcs."))
        << lines[0];
    EXPECT_TRUE(lines[1].starts_with("Error saving fcs json calculation Cannot write file ")) << lines[1];
    for (const auto& line : {lines[0], lines[1]}) EXPECT_TRUE(line.ends_with(": File too large")) << line;
    EXPECT_EQ(lines[2], "Intensity-tracing file put back for a later run: " + trace.string());
    EXPECT_EQ(testing::read_file(trace), bytes);
    EXPECT_FALSE(fs::exists(processed() / "intensity-tracing_a.bin"));
    // Nothing half-written is left: the one calculation saved before.
    EXPECT_EQ(named("fcs_").size(), 1u);
    EXPECT_EQ(named(".").size(), 0u);
}

// Holds the background jobs until released: the jobs started meanwhile wait.
class HeldJobs {
public:
    HeldJobs() {
        start_background_job([this] { released_.wait(); }, "held: ");
    }
    ~HeldJobs() { release(); }
    void release() {
        if (!done_.exchange(true)) released_.count_down();
    }

private:
    std::latch released_{1};
    std::atomic<bool> done_{false};
};

// An averaging while a run's calculation is still being saved deletes the
// other processed traces but not that run's; the save then fails, and the
// trace is back where the user left it, for a later run.
TEST_F(FcsFolder, ATraceWaitingForItsSaveOutlivesAnAveraging) {
    FcsCalculationData c = calculation({{0, 1, {{1.0, 2.0}}}}, "");
    save(c, 10);
    fs::create_directories(processed());
    write_file(processed() / "intensity-tracing_old.bin", "IT02");
    const fs::path trace = put_it02("intensity-tracing_a.bin", {alternating(20)});
    const std::string bytes = testing::read_file(trace);
    testing::OutputCapture capture(testing::OutputCapture::Streams::StdoutOnly);
    {
        HeldJobs held;
        FcsRunArguments run = arguments({{0, 0}});
        run.notes = std::string(4000, 'n');
        ASSERT_TRUE(fluorescence_correlation_spectroscopy(run).ok());
        ASSERT_TRUE(average_fluorescence_correlation_spectroscopy(1).ok());
        EXPECT_FALSE(fs::exists(processed() / "intensity-tracing_old.bin"));
        EXPECT_EQ(testing::read_file(processed() / "intensity-tracing_a.bin"), bytes);
        testing::FileSizeLimit limit(2000);
        held.release();
        ASSERT_TRUE(wait_for_background_jobs(120s));
    }
    EXPECT_EQ(testing::read_file(trace), bytes);
    EXPECT_FALSE(fs::exists(processed() / "intensity-tracing_a.bin"));
    const auto lines = capture.out();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("Error saving fcs json calculation ")) << lines[0];
    EXPECT_EQ(lines[1], "Intensity-tracing file put back for a later run: " + trace.string());

    // Saved, the trace is the averaging's to delete, as before.
    ASSERT_TRUE(fluorescence_correlation_spectroscopy(arguments({{0, 0}})).ok());
    ASSERT_TRUE(wait_for_background_jobs(120s));
    EXPECT_EQ(named("fcs_calc").size(), 2u);
    ASSERT_TRUE(average_fluorescence_correlation_spectroscopy(1).ok());
    EXPECT_FALSE(fs::exists(processed()));
}

// A stop ends the reading of a large input at once, and leaves the file
// where it is: a sparse 8 GiB file of empty records, of which not one
// pass is read (the process's read count says so).
TEST_F(FcsFolder, AStopEndsTheReading) {
    const fs::path file = put("intensity-tracing_large.bin",
                              encode_frame(magic::intensity_tracing, R"({"channels":[0],"bin_width_micros":10})"));
    constexpr std::uintmax_t SIZE = std::uintmax_t{8} << 30;
    fs::resize_file(file, SIZE);
    const auto before = testing::bytes_read_so_far();
    std::atomic<bool> done{false};
    // The run clears the flag when it begins: asked for until it has ended.
    std::thread asker([&] {
        while (!done.load()) {
            fcs_stop_flag().store(true);
            std::this_thread::sleep_for(1ms);
        }
    });
    const auto got = fluorescence_correlation_spectroscopy(arguments({{0, 0}}));
    done.store(true);
    asker.join();
    fcs_stop_flag().store(false);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), stopped_error());
    EXPECT_LT(testing::bytes_read_so_far() - before, SIZE);
    EXPECT_EQ(fs::file_size(file), SIZE);
    EXPECT_FALSE(fs::exists(processed()));
}

// Refused before the file is moved, naming the limit that leaves too little.
TEST_F(FcsFolder, TheRefusalNamesTheLimit) {
    const fs::path file = put_it02("intensity-tracing_a.bin", {alternating(1000)});
    // 1000 values of 8 bytes, the direct autocorrelation's copy of them, and
    // what the run takes beside them on one thread.
    const double need = run_memory(SeriesShape{1000, {0}}, 8000, {{0, 0}}, false, 1, std::nullopt).bytes;
    EXPECT_GT(need, 16000.0);
    const auto short_of_need = static_cast<std::uint64_t>(std::ceil(need)) - 1;
    const std::string want = "Error retrieving intensities data: Not enough memory for " + file.string() +
                             fmt::format(": its series and their correlation would need {:.0f} bytes (0.0 GiB), and "
                                         "{} bytes (0.0 GiB) are available ",
                                         need, short_of_need);
    using memory::Headroom;
    const std::pair<Headroom, std::string> cases[] = {
        {{short_of_need, Headroom::Limit::Machine, 0, ""}, "on the machine"},
        {{short_of_need, Headroom::Limit::AddressSpace, 1'000'000, ""},
         "under the address-space limit of the process (ulimit -v: 1000000 bytes)"},
        {{short_of_need, Headroom::Limit::DataSegment, 3'000'000, ""},
         "under the data-segment limit of the process (ulimit -d: 3000000 bytes)"},
        {{short_of_need, Headroom::Limit::ControlGroup, 2'000'000, "/user.slice/a"},
         "under the memory limit of the control group /user.slice/a (2000000 bytes)"},
    };
    FcsRunArguments run = arguments({{0, 0}});
    run.use_fft_correlation = false;
    for (const auto& [headroom, where] : cases) {
        EXPECT_EQ(fluorescence_correlation_spectroscopy(run, headroom).error(),
                  (FcsCallError{FcsCallError::Kind::Value, want + where}));
        EXPECT_TRUE(fs::exists(file));
    }
    EXPECT_TRUE(fluorescence_correlation_spectroscopy(run, Headroom{short_of_need + 1, Headroom::Limit::Machine, 0, ""})
                    .ok());
    EXPECT_FALSE(fs::exists(file));
}

// Two records 2^22 bins of 10 us apart, in channels 0 and 1: series of 32 MiB
// each from a file of a few bytes.
constexpr std::uint64_t FAR_BINS = std::uint64_t{1} << 22;
std::string far_records() {
    std::string bytes = encode_frame(magic::intensity_tracing, R"({"channels":[0,1],"bin_width_micros":10})");
    for (const double t : {5'000.0, (static_cast<double>(FAR_BINS) - 0.5) * 10'000.0}) {
        const std::uint32_t counts[2] = {1, 2};
        bytes.append(reinterpret_cast<const char*>(&t), 8);
        bytes.push_back(3);
        bytes.append(reinterpret_cast<const char*>(counts), 8);
    }
    return bytes;
}

// The body of the test below, in a child of its own (this program run again):
// its address space is limited to what it uses, the series and a little
// more, so the memory check passes (told the machine has plenty) and the
// cross-correlation's copies of the series do not fit.
TEST(FcsOutOfMemory, Child) {
    const auto home = env::get("VESK_TEST_OUT_OF_MEMORY_HOME");
    if (!home) GTEST_SKIP() << "run by FcsFolder.ATraceWhoseCorrelationRunsOutOfMemoryIsPutBack";
    ASSERT_TRUE(env::set("HOME", *home));
    tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
    std::uint64_t size = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmSize:")) size = std::stoull(line.substr(7)) * 1024;
    }
    const rlim_t limit = size + 2 * FAR_BINS * 8 + (24 << 20);
    const rlimit as{limit, limit};
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &as), 0);
    FcsRunArguments run = arguments({{0, 1}});
    run.use_fft_correlation = false;
    const auto got = fluorescence_correlation_spectroscopy(run, memory::Headroom{std::uint64_t{1} << 50, {}, 0, ""});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), (FcsCallError{FcsCallError::Kind::Runtime,
                                         "FCS calculation failed: std::bad_alloc. Intensity-tracing file put back for "
                                         "a later run: " + *home + "/.veskara/data/intensity-tracing_far.bin"}));
}

// A correlation that runs out of memory after the check (which cannot see
// every allocation) fails the call and puts the trace back: its bytes where
// the user left them, correlated by the next run.
TEST_F(FcsFolder, ATraceWhoseCorrelationRunsOutOfMemoryIsPutBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' own memory is not bounded by an address-space limit";
#endif
    const fs::path trace = put("intensity-tracing_far.bin", far_records());
    const std::string bytes = testing::read_file(trace);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string filter = "--gtest_filter=FcsOutOfMemory.Child";
    char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
    std::string home = "VESK_TEST_OUT_OF_MEMORY_HOME=" + home_.string();
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(home.data());
    envp.push_back(nullptr);
    pid_t child = -1;
    ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(testing::read_file(trace), bytes);
    EXPECT_FALSE(fs::exists(processed() / "intensity-tracing_far.bin"));
    EXPECT_TRUE(named("fcs_calc").empty());

    ASSERT_TRUE(fluorescence_correlation_spectroscopy(arguments({{0, 1}})).ok());
    ASSERT_TRUE(wait_for_background_jobs(120s));
    EXPECT_EQ(named("fcs_calc").size(), 1u);
    EXPECT_EQ(testing::read_file(processed() / "intensity-tracing_far.bin"), bytes);
}

}  // namespace
}  // namespace vesk::fcs
