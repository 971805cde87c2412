#pragma once
// The records of FCS: a pair of channels, one saved run (also the merged
// result of an averaging), and the plain records that callers build to
// describe FCS input and correlation results.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vesk {

// A pair of channel numbers, the first correlated against the second.
struct Correlation {
    std::uint64_t intensity1_index = 0;
    std::uint64_t intensity2_index = 0;
    friend bool operator==(const Correlation&, const Correlation&) = default;
};

// One pair's G vectors (one value per lag each).
struct PairCorrelations {
    std::uint64_t intensity1_index = 0;
    std::uint64_t intensity2_index = 0;
    std::vector<std::vector<double>> g2;
    friend bool operator==(const PairCorrelations&, const PairCorrelations&) = default;
};

// One saved FCS run; fields in the order of its JSON keys.
struct FcsCalculationData {
    std::uint64_t intensities_length = 0;
    std::vector<Correlation> correlations;
    std::uint64_t num_acquisitions = 0;
    std::vector<std::uint64_t> enabled_channels;
    std::uint32_t bin_width = 0;         // microseconds
    std::uint32_t acquisition_time = 0;  // milliseconds
    std::string notes;
    std::unordered_map<std::uint32_t, std::string> channel_names;
    bool export_fcs = false;
    bool export_intensity_tracing = false;
    std::vector<std::int64_t> lag_index;
    std::vector<PairCorrelations> g2_correlations;
    bool use_fft_correlation = false;
    friend bool operator==(const FcsCalculationData&, const FcsCalculationData&) = default;
};

// One intensity series.
struct IntensityData {
    std::uint64_t index = 0;
    std::vector<std::uint64_t> data;
    friend bool operator==(const IntensityData&, const IntensityData&) = default;
};

struct PostProcessingFCSInput {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> correlations;
    std::uint64_t bin_width_us = 0;
    std::uint64_t acquisition_time_us = 0;
    std::vector<IntensityData> intensities;
    friend bool operator==(const PostProcessingFCSInput&, const PostProcessingFCSInput&) = default;
};

struct GtCorrelationResult {
    std::vector<std::int32_t> lag_index;
    std::vector<std::pair<Correlation, std::vector<double>>> g2_correlations;
    friend bool operator==(const GtCorrelationResult&, const GtCorrelationResult&) = default;
};

// What an averaging hands back to its caller: the merged calculation without
// its channel names and correlation method, pairs as plain number pairs.
struct PostProcessingFCSOutput {
    using Pair = std::pair<std::uint64_t, std::uint64_t>;
    bool export_fcs = false;
    bool export_intensity_tracing = false;
    std::uint64_t num_acquisitions = 0;
    std::vector<Pair> correlations;
    std::vector<std::uint64_t> enabled_channels;
    std::uint32_t bin_width = 0;
    std::uint32_t acquisition_time = 0;
    std::vector<std::int64_t> lag_index;
    std::string notes;
    std::uint64_t intensities_length = 0;
    std::vector<std::pair<Pair, std::vector<std::vector<double>>>> g2_correlations;
    friend bool operator==(const PostProcessingFCSOutput&, const PostProcessingFCSOutput&) = default;
};

inline PostProcessingFCSOutput to_post_processing_output(FcsCalculationData c) {
    PostProcessingFCSOutput out;
    out.export_fcs = c.export_fcs;
    out.export_intensity_tracing = c.export_intensity_tracing;
    out.num_acquisitions = c.num_acquisitions;
    out.correlations.reserve(c.correlations.size());
    for (const Correlation& p : c.correlations) out.correlations.emplace_back(p.intensity1_index, p.intensity2_index);
    out.enabled_channels = std::move(c.enabled_channels);
    out.bin_width = c.bin_width;
    out.acquisition_time = c.acquisition_time;
    out.lag_index = std::move(c.lag_index);
    out.notes = std::move(c.notes);
    out.intensities_length = c.intensities_length;
    out.g2_correlations.reserve(c.g2_correlations.size());
    for (PairCorrelations& p : c.g2_correlations) {
        out.g2_correlations.emplace_back(PostProcessingFCSOutput::Pair{p.intensity1_index, p.intensity2_index},
                                         std::move(p.g2));
    }
    return out;
}

}  // namespace vesk
