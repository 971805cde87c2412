#include "experiments/fcs/fcs_run.hpp"

#include <exception>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "experiments/fcs/background_jobs.hpp"
#include "experiments/fcs/correlation.hpp"
#include "experiments/fcs/lag_index.hpp"
#include "experiments/fcs/saved_calculation.hpp"
#include "platform/console.hpp"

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

// A list that jobs append to under its lock.
template <class T>
struct SharedList {
    std::mutex mutex;
    std::vector<T> items;
};

struct RunInput {
    const FcsIntensities& input;
    const std::vector<std::int64_t>& lags;
    bool use_fft_correlation;
};

void correlate_acquisition(const RunInput& run, const Correlation& pair, const SeriesList& second, std::size_t i,
                           const std::vector<std::uint64_t>& a, SharedList<std::vector<double>>& pair_list) {
    if (stop_requested()) return;
    std::vector<double> g;
    if (!run.use_fft_correlation) {
        g = direct_correlation(a, second[i], run.lags);
    } else if (pair.intensity1_index == pair.intensity2_index) {
        g = fft_autocorrelation(a, run.lags);
    } else {
        // (256, 0) names channel 0 twice, yet is a cross pair.
        g = fft_cross_correlation(a, second[i], run.lags);
    }
    std::lock_guard lock(pair_list.mutex);
    pair_list.items.push_back(std::move(g));
}

void correlate_pair(const RunInput& run, const Correlation& pair, SharedList<PairCorrelations>& run_list) {
    if (stop_requested()) return;
    const SeriesList& first = *series_of(run.input, pair.intensity1_index);
    const SeriesList& second = *series_of(run.input, pair.intensity2_index);
    SharedList<std::vector<double>> pair_list;
    tbb::parallel_for(std::size_t{0}, first.size(),
                      [&](std::size_t i) { correlate_acquisition(run, pair, second, i, first[i], pair_list); });
    if (stop_requested()) return;
    // The pair's list before the run's, always.
    std::lock_guard pair_lock(pair_list.mutex);
    std::vector<std::vector<double>> copy = pair_list.items;
    std::lock_guard run_lock(run_list.mutex);
    run_list.items.push_back(PairCorrelations{pair.intensity1_index, pair.intensity2_index, std::move(copy)});
}

}  // namespace

Result<std::vector<PairCorrelations>, FcsCallError> correlate_pairs(const FcsIntensities& input,
                                                                     const std::vector<std::int64_t>& lags,
                                                                     const std::vector<Correlation>& correlations,
                                                                     bool use_fft_correlation) {
    if (auto refusal = check_input(input, correlations)) return Err(std::move(*refusal));
    const RunInput run{input, lags, use_fft_correlation};
    SharedList<PairCorrelations> run_list;
    if (correlations.size() < 2) {
        for (const Correlation& pair : correlations) correlate_pair(run, pair, run_list);
    } else {
        tbb::parallel_for(std::size_t{0}, correlations.size(),
                          [&](std::size_t k) { correlate_pair(run, correlations[k], run_list); });
    }
    if (stop_requested()) return Err(stopped_error());
    std::lock_guard lock(run_list.mutex);
    return run_list.items;
}

Status<FcsCallError> fluorescence_correlation_spectroscopy(FcsRunArguments arguments) try {
    fcs_stop_flag().exchange(false);
    // The bin width is checked before the intensity file is read and moved away.
    auto lags = build_lag_index(static_cast<double>(arguments.bin_width), arguments.tau_high_density);
    if (!lags) return Err(FcsCallError{FcsCallError::Kind::Value, lags.error()});
    auto input = retrieve_intensities(arguments.bin_width, arguments.acquisition_time);
    if (!input) return Err(input_error(input.error().text));
    if (stop_requested()) return Err(stopped_error());
    auto pairs = correlate_pairs(*input, *lags, arguments.correlations, arguments.use_fft_correlation);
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
    start_background_job(
        [calculation = std::move(calculation)] {
            if (auto saved = save_fcs_calculation(calculation); !saved) {
                console::out_line(SAVE_FAILURE_LINE + saved.error());
            }
        },
        SAVE_FAILURE_LINE);
    return ok_unit;
} catch (const std::exception& e) {
    // Out of memory for a series or a correlation: the call fails, the process goes on.
    return Err(FcsCallError{FcsCallError::Kind::Runtime, fmt::format("FCS calculation failed: {}", e.what())});
}

}  // namespace vesk::fcs
