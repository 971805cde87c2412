#include "experiments/fcs/fcs_run.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "experiments/fcs/background_jobs.hpp"
#include "experiments/fcs/correlation.hpp"
#include "experiments/fcs/lag_index.hpp"
#include "experiments/fcs/real_fft.hpp"
#include "experiments/fcs/run_memory.hpp"
#include "experiments/fcs/saved_calculation.hpp"
#include "platform/console.hpp"
#include "util/tbb_work.hpp"

namespace vesk::fcs {

namespace {

using SeriesList = std::vector<std::vector<std::uint64_t>>;

FcsCallError input_error(std::string text) {
    return {FcsCallError::Kind::Value, "Error retrieving intensities data: " + std::move(text)};
}

const SeriesList* series_of(const FcsIntensities& input, std::uint64_t channel) {
    const auto it = input.intensities.find(static_cast<std::uint8_t>(channel & 0xFF));
    return it == input.intensities.end() ? nullptr : &it->second;
}

// Why the pairs cannot be correlated on this input, if they cannot.
std::optional<FcsCallError> check_input(const FcsIntensities& input, const std::vector<Correlation>& correlations) {
    // A file without channels was found all the same: its pairs name missing channels.
    if (!correlations.empty() && input.intensities.empty() && input.file.empty()) {
        return input_error("no intensity-tracing file found");
    }
    for (const Correlation& pair : correlations) {
        const SeriesList* first = series_of(input, pair.intensity1_index);
        const SeriesList* second = series_of(input, pair.intensity2_index);
        for (auto [channel, list] : {std::pair{pair.intensity1_index, first}, std::pair{pair.intensity2_index, second}}) {
            if (list == nullptr) {
                return input_error(fmt::format("channel {} is not in the intensity-tracing file", channel & 0xFF));
            }
            for (const auto& series : *list) {
                if (series.empty()) {
                    return input_error(fmt::format("the intensity series of channel {} is empty", channel & 0xFF));
                }
            }
        }
        if (second->size() < first->size()) {
            return input_error(fmt::format("channel {} has fewer intensity series than channel {}",
                                           pair.intensity2_index & 0xFF, pair.intensity1_index & 0xFF));
        }
    }
    return std::nullopt;
}

struct RunInput {
    const FcsIntensities& input;
    const std::vector<std::int64_t>& lags;
    bool use_fft_correlation;
};

std::vector<double> correlate_acquisition(const RunInput& run, const Correlation& pair,
                                          const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
    // Isolated: a thread waiting inside this job's loops helps only this job,
    // so no more jobs hold their work memory at once than there are threads.
    return tbb_work([&] {
        return tbb::this_task_arena::isolate([&] {
            if (!run.use_fft_correlation) return direct_correlation(a, b, run.lags);
            if (pair.intensity1_index == pair.intensity2_index) return fft_autocorrelation(a, run.lags);
            // (256, 0) names channel 0 twice, yet is a cross pair.
            return fft_cross_correlation(a, b, run.lags);
        });
    });
}

// The pair's G vectors, one per series of its first channel, in series order;
// nothing once a stop is requested.
std::optional<PairCorrelations> correlate_pair(const RunInput& run, const Correlation& pair) {
    if (stop_requested()) return std::nullopt;
    const SeriesList& first = *series_of(run.input, pair.intensity1_index);
    const SeriesList& second = *series_of(run.input, pair.intensity2_index);
    // Each job writes its own slot: the order is the series', not the order the jobs finish in.
    std::vector<std::vector<double>> g2(first.size());
    std::vector<char> done(first.size(), 0);
    tbb_work([&] {
        tbb::parallel_for(std::size_t{0}, first.size(), [&](std::size_t i) {
            if (stop_requested()) return;
            g2[i] = correlate_acquisition(run, pair, first[i], second[i]);
            done[i] = 1;
        });
    });
    if (stop_requested() || std::find(done.begin(), done.end(), 0) != done.end()) return std::nullopt;
    return PairCorrelations{pair.intensity1_index, pair.intensity2_index, std::move(g2)};
}

}  // namespace

double correlation_work_bytes(const SeriesShape& shape, const std::vector<Correlation>& correlations,
                              bool use_fft_correlation, std::size_t threads) {
    std::map<std::uint8_t, std::uint64_t> series_per_channel;
    for (std::uint8_t channel : shape.channels) ++series_per_channel[channel];
    // Bytes per series value of one job, with the number of such jobs.
    std::vector<std::pair<double, std::uint64_t>> jobs;
    for (const Correlation& pair : correlations) {
        const auto first = series_per_channel.find(static_cast<std::uint8_t>(pair.intensity1_index & 0xFF));
        const auto second = series_per_channel.find(static_cast<std::uint8_t>(pair.intensity2_index & 0xFF));
        if (first == series_per_channel.end() || second == series_per_channel.end()) continue;  // refused later
        double per_value;
        if (use_fft_correlation) {
            per_value = pair.intensity1_index == pair.intensity2_index ? FFT_AUTO_BYTES : FFT_CROSS_BYTES;
        } else {
            per_value = first->first == second->first ? DIRECT_SAME_BYTES : DIRECT_CROSS_BYTES;
        }
        jobs.emplace_back(per_value, first->second);
    }
    std::sort(jobs.begin(), jobs.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    double bytes = 0;
    std::uint64_t left = std::max<std::size_t>(threads, 1);
    for (const auto& [per_value, count] : jobs) {
        const std::uint64_t taken = std::min(left, count);
        bytes += per_value * static_cast<double>(taken) * static_cast<double>(shape.bins);
        left -= taken;
        if (left == 0) break;
    }
    return bytes;
}

Result<std::vector<PairCorrelations>, FcsCallError> correlate_pairs(const FcsIntensities& input,
                                                                     const std::vector<std::int64_t>& lags,
                                                                     const std::vector<Correlation>& correlations,
                                                                     bool use_fft_correlation) {
    if (auto refusal = check_input(input, correlations)) return Err(std::move(*refusal));
    const RunInput run{input, lags, use_fft_correlation};
    // Each pair's result in its own slot: the caller's order.
    std::vector<std::optional<PairCorrelations>> done(correlations.size());
    if (correlations.size() < 2) {
        for (std::size_t k = 0; k < correlations.size(); ++k) done[k] = correlate_pair(run, correlations[k]);
    } else {
        tbb_work([&] {
            tbb::parallel_for(std::size_t{0}, correlations.size(),
                              [&](std::size_t k) { done[k] = correlate_pair(run, correlations[k]); });
        });
    }
    if (stop_requested()) return Err(stopped_error());
    std::vector<PairCorrelations> out;
    out.reserve(done.size());
    for (auto& pair : done) {
        if (!pair) return Err(stopped_error());  // stopped, and the flag reset again meanwhile
        out.push_back(std::move(*pair));
    }
    return out;
}

namespace {

// The run up to the start of the save. `trace` is the file it read, once moved.
Status<FcsCallError> run(FcsRunArguments arguments, const std::optional<memory::Headroom>& headroom,
                         std::shared_ptr<ProcessedTrace>& trace) {
    fcs_stop_flag().exchange(false);
    // The bin width is checked before the intensity file is read and moved away.
    auto lags = build_lag_index(static_cast<double>(arguments.bin_width), arguments.tau_high_density);
    if (!lags) return Err(FcsCallError{FcsCallError::Kind::Value, lags.error()});
    // The memory is checked before the series are made, and the file is moved
    // only once they are. The run takes as many of the pool's threads as fit.
    const std::optional<memory::Headroom> room = headroom ? headroom : memory::headroom();
    const std::size_t max_threads =
        static_cast<std::size_t>(std::max(1, tbb_work([] { return tbb::this_task_arena::max_concurrency(); })));
    std::size_t threads = max_threads;
    // Planned before the series are made and held until the correlation ends:
    // FFTW's planner ends the process when it cannot allocate.
    std::shared_ptr<const CorrelationFft> plan;
    auto input = retrieve_intensities(
        arguments.bin_width, arguments.acquisition_time,
        [&](const SeriesShape& shape) {
            const double series = static_cast<double>(shape.bins) * static_cast<double>(shape.channels.size()) * 8;
            const RunMemory memory = run_memory(shape, series, arguments.correlations,
                                                arguments.use_fft_correlation, max_threads, room);
            threads = memory.threads;
            return memory.bytes - series;
        },
        room,
        [&](const SeriesShape& shape) -> Result<std::size_t, FcsError> {
            // The reading's threads are the pool's: no more of them than fit.
            if (!arguments.use_fft_correlation || arguments.correlations.empty() || shape.bins == 0) return threads;
            try {
                plan = CorrelationFft::for_series(static_cast<std::size_t>(shape.bins));
            } catch (const std::exception& e) {
                return Err(FcsError{FcsError::Kind::Invalid,
                                    fmt::format("Not enough memory for the transforms of {} bins: {}", shape.bins,
                                                e.what())});
            }
            return threads;
        });
    if (!input && input.error().kind == FcsError::Kind::Stopped) return Err(stopped_error());
    if (!input) return Err(input_error(input.error().text));
    trace = input->trace;
    // A stop, or input that cannot be correlated, lets the trace go: it stays in "fcs-intensity".
    if (stop_requested()) return Err(stopped_error());
    auto pairs = tbb_work([&] {
        tbb::task_arena pool(static_cast<int>(threads));
        return pool.execute(
            [&] { return correlate_pairs(*input, *lags, arguments.correlations, arguments.use_fft_correlation); });
    });
    plan.reset();
    if (!pairs) return Err(std::move(pairs).error());

    FcsCalculationData calculation;
    calculation.intensities_length = input->intensities_length;
    calculation.correlations = std::move(arguments.correlations);
    calculation.num_acquisitions = arguments.num_acquisitions;
    calculation.enabled_channels = std::move(arguments.enabled_channels);
    calculation.bin_width = arguments.bin_width;
    calculation.acquisition_time = arguments.acquisition_time;
    calculation.notes = std::move(arguments.notes);
    calculation.channel_names = std::move(arguments.channel_names);
    calculation.export_fcs = arguments.export_fcs;
    calculation.export_intensity_tracing = arguments.export_intensity_tracing;
    calculation.lag_index = std::move(lags).value();
    calculation.g2_correlations = std::move(pairs).value();
    calculation.use_fft_correlation = arguments.use_fft_correlation;
    // The job holds the trace until the calculation is on disk; a save that
    // fails puts it back, so that a later run correlates it again.
    start_background_job(
        [calculation = std::move(calculation), trace = trace] {
            std::string failure;
            try {
                auto saved = save_fcs_calculation(calculation);
                if (saved) return;
                failure = std::move(saved).error();
            } catch (const std::exception& e) {
                failure = e.what();
            }
            console::out_line(SAVE_FAILURE_LINE + failure);
            if (trace) console::out_line(trace->put_back());
        },
        SAVE_FAILURE_LINE);
    trace.reset();  // the job's now
    return ok_unit;
}

}  // namespace

Status<FcsCallError> fluorescence_correlation_spectroscopy(FcsRunArguments arguments,
                                                           std::optional<memory::Headroom> headroom) {
    std::shared_ptr<ProcessedTrace> trace;
    try {
        return run(std::move(arguments), headroom, trace);
    } catch (const std::exception& e) {
        // Out of memory for a series or a correlation: the call fails, the
        // process goes on, and the trace goes back where it was read.
        std::string where;
        try {
            if (trace) where = ". " + trace->put_back();
        } catch (const std::exception&) {
            // Put back, but the line cannot be made.
        }
        return Err(FcsCallError{FcsCallError::Kind::Runtime, fmt::format("FCS calculation failed: {}{}", e.what(), where)});
    }
}

}  // namespace vesk::fcs
