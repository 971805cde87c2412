#pragma once
// Merging the newest saved FCS calculations into one: the newest supplies
// every field but two; `num_acquisitions` is the number asked for, and
// `g2_correlations` holds per pair the first G vector of that pair from each
// merged file, newest first (pairs in the order they first appear, newest
// file first).
#include <cstdint>
#include <string>
#include <vector>

#include "experiments/fcs/fcs_records.hpp"
#include "experiments/fcs/intensity_input.hpp"
#include "util/result.hpp"

namespace vesk::fcs {

// The paths whose file name is valid text and begins with "fcs_calc"; order kept.
std::vector<std::string> fcs_calculation_files(const std::vector<std::string>& paths);

// Merges the newest min(num_acquisitions, files) calculation files. Fails
// when there is none, when a file cannot be read, and when a merged file
// holds a G vector that is not one value per lag of the newest file, was
// made with another bin width or lag list (its vectors would be averaged
// against the wrong lags), or by the other correlation method (its G values
// have another scale).
Result<FcsCalculationData, FcsError> retrieve_fcs_calculations(std::uint64_t num_acquisitions);

}  // namespace vesk::fcs
