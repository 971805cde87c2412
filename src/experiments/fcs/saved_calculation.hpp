#pragma once
// Saved FCS calculations: one JSON file per FCS run in the per-user data
// folder, named "fcs_calc_{identifier}_{local time}.json".
#include <string>

#include "experiments/fcs/fcs_records.hpp"
#include "experiments/fcs/intensity_input.hpp"
#include "util/result.hpp"

namespace vesk::fcs {

inline constexpr const char* CALCULATION_PREFIX = "fcs_calc";

// 16 random bytes as 32 lower-case hexadecimal digits in groups of 8, 4, 4,
// 4 and 12 joined by hyphens (36 characters).
std::string calculation_identifier();

// Writes the calculation into the data folder (made when missing) under a
// new name, complete or not at all. Returns the path, or the failure's text.
Result<std::string, std::string> save_fcs_calculation(const FcsCalculationData& calculation);

// Reads a saved calculation: "Cannot open {path}: {system's text}" (or
// "Cannot read") for a file that cannot be read, "stream did not contain
// valid UTF-8", or the JSON reader's text.
Result<FcsCalculationData, FcsError> load_fcs_calculation(const std::string& path);

}  // namespace vesk::fcs
