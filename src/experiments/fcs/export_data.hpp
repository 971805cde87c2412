#pragma once
// The two export files of an averaged FCS result, in the per-user data folder:
//   "fcs_{local time}.bin": "FCS1", then two compact JSON texts, each after
//     its length (u32 little-endian): the run's settings, then the G vectors
//     with the lag list;
//   "fcs_{local time}.txt": a fixed-width table of G per lag, one column per
//     pair and vector ("Tau", "Ch1 - Ch2 (Mean)", "Ch1 - Ch2 (G(t) 1)", ...).
#include <string>

#include "experiments/fcs/fcs_records.hpp"
#include "util/result.hpp"

namespace vesk::fcs {

// The whole "FCS1" file of the calculation's `correlations`,
// `num_acquisitions`, `enabled_channels`, `bin_width`, `acquisition_time`,
// `notes`, `channel_names`, `lag_index` and `g2_correlations` (each entry's
// list the mean first).
std::string fcs1_file(const FcsCalculationData& averaged);

// The whole text table. Every vector must hold a value per lag.
std::string fcs_table(const FcsCalculationData& averaged);

// The text of one G value in the table.
std::string table_number(double value);

// Writes both files, the "FCS1" file first (when it fails, the table is not
// written), each complete under a new dated name or not at all. Refuses an
// entry whose vectors do not hold a value for every lag before writing
// anything. Returns the failure's text.
Status<std::string> export_fcs_data(const FcsCalculationData& averaged);

}  // namespace vesk::fcs
