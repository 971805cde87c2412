#pragma once
// An FCS run: the newest intensity-tracing file read into count series (and
// moved into "fcs-intensity"), each requested pair correlated over the lag
// list of the bin width, pairs and acquisitions in parallel, and the
// calculation saved on a background job that the run does not wait for.
// `FCS_STOP` is cleared when the run begins and looked at between its steps.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "experiments/fcs/call_error.hpp"
#include "experiments/fcs/fcs_records.hpp"
#include "experiments/fcs/intensity_input.hpp"
#include "util/result.hpp"

namespace vesk::fcs {

inline constexpr const char* SAVE_FAILURE_LINE = "Error saving fcs json calculation ";

struct FcsRunArguments {
    std::vector<Correlation> correlations;
    std::uint64_t num_acquisitions = 0;
    std::vector<std::uint64_t> enabled_channels;
    std::uint32_t bin_width = 0;         // microseconds
    std::uint32_t acquisition_time = 0;  // milliseconds
    bool export_fcs = false;
    bool export_intensity_tracing = false;
    std::string notes;
    bool tau_high_density = false;
    bool use_fft_correlation = false;
    std::unordered_map<std::uint32_t, std::string> channel_names;
};

// Work memory of one correlation job, in bytes per series value: the direct
// sums' centred copies of the series (one when a series is correlated with
// itself), the FFT's padded buffers (of at least twice the series, one per
// series) with the plan's tables.
inline constexpr double DIRECT_SAME_BYTES = 8;
inline constexpr double DIRECT_CROSS_BYTES = 16;
inline constexpr double FFT_AUTO_BYTES = 32;
inline constexpr double FFT_CROSS_BYTES = 48;

// The memory the correlation of `correlations` takes beside series of this
// shape: the work of the largest jobs that can run at once, one per thread.
double correlation_work_bytes(const SeriesShape& shape, const std::vector<Correlation>& correlations,
                              bool use_fft_correlation, std::size_t threads);

// Every pair's G vectors (one per series of its first channel, in series
// order), the pairs in the order of `correlations`; channels are looked up by
// their low 8 bits.
// Fails with a ValueError when a pair names a channel without series, an
// empty series, or a second channel with fewer series than the first; with
// the stop error when a stop is requested meanwhile.
Result<std::vector<PairCorrelations>, FcsCallError> correlate_pairs(const FcsIntensities& input,
                                                                     const std::vector<std::int64_t>& lags,
                                                                     const std::vector<Correlation>& correlations,
                                                                     bool use_fft_correlation);

// The whole run. ValueError for an unsupported bin width (before any file is
// read or moved), "Error retrieving intensities data: {}" (also for a file of
// another bin width, or whose series and correlation would take more memory
// than `headroom` leaves, by default the tightest limit that applies: both
// before the file is moved; run_memory.hpp says what is counted, and the run
// takes as many threads as fit) and the input failures of correlate_pairs;
// RuntimeError "FCS calculation stopped by user" (a stop during the reading
// leaves the file in place), and "FCS calculation failed: {}" when the
// correlation fails (out of memory), the file then put back where it was
// read. A save that fails later puts it back too.
Status<FcsCallError> fluorescence_correlation_spectroscopy(FcsRunArguments arguments,
                                                           std::optional<memory::Headroom> headroom = std::nullopt);

}  // namespace vesk::fcs
