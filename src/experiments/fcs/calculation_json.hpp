#pragma once
// The JSON text of a saved FCS calculation, written and read.
//
// Written compact, the thirteen keys in declaration order, numbers and
// strings by the rules of json_text.hpp (a NaN or infinite G value as null).
//
// Read from an object (keys in any order, unknown keys skipped with their
// value, which must still be valid JSON) or from an array of the thirteen
// values in order. Failures read like this (every text ends with the place
// where the reader stopped, line from 1, column counted in bytes of that
// line):
//   missing field `notes` at line 1 column 812
//   duplicate field `bin_width` at line 1 column 40
//   invalid length 12, expected struct FcsCalculationData with 13 elements at line 1 column 90
//   invalid type: string "x", expected u32 at line 1 column 12
//   invalid value: integer `4294967296`, expected u32 at line 1 column 24
//   invalid type: null, expected f64 at line 1 column 300
//   trailing characters at line 1 column 5
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "experiments/fcs/fcs_records.hpp"
#include "util/result.hpp"

namespace vesk::fcs {

// The whole file content: no white space, no line break at the end.
std::string calculation_json(const FcsCalculationData& calculation);

// Pieces of the text, shared with the export file: compact arrays of the
// pairs ([[a,b],...]), of unsigned numbers, of the lags, and of the G vectors
// per pair ([[[a,b],[[g,...],...]],...]).
void append_correlations(std::string& out, const std::vector<Correlation>& pairs);
void append_unsigned_list(std::string& out, const std::vector<std::uint64_t>& values);
void append_lag_index(std::string& out, const std::vector<std::int64_t>& lags);
void append_g2_correlations(std::string& out, const std::vector<PairCorrelations>& entries);

// The text's one value as a calculation, or the reader's failure text.
Result<FcsCalculationData, std::string> parse_calculation(std::string_view text);

}  // namespace vesk::fcs
