#pragma once
// The FCS averaging: merges the newest saved calculations, puts the mean of
// each pair's G vectors in front of them, exports the result on a background
// job when the newest calculation asked for it, and deletes the processed
// intensity files unless it asked to keep them.
#include <cstdint>

#include "experiments/fcs/call_error.hpp"
#include "experiments/fcs/fcs_records.hpp"
#include "util/result.hpp"

namespace vesk::fcs {

inline constexpr const char* EXPORT_FAILURE_LINE = "Error exporting data ";

// The entry with its list as [mean, v_1, ..., v_k]; with a stop requested,
// its list becomes [[0.0]].
PairCorrelations average_pair(PairCorrelations entry);

// ValueError "Error retrieving FCS calculations data: {}" when the merge
// fails; RuntimeError "FCS calculation stopped by user".
Result<FcsCalculationData, FcsCallError> average_fluorescence_correlation_spectroscopy(std::uint64_t num_acquisitions);

}  // namespace vesk::fcs
