#pragma once
// Reference (calibration) files: the JSON a spectroscopy run writes at its end
// for a later run to calibrate its phasors against, and the reading of one.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "experiments/channel_list.hpp"
#include "experiments/spectroscopy/phasors.hpp"
#include "util/result.hpp"

namespace vesk {

enum class CalibrationType : std::uint8_t { None, Phasors, IRF, BIRFI };

// "None", "Phasors", "IRF", "BIRFI", exactly (case and length must match).
std::optional<CalibrationType> calibration_type_from_text(std::string_view text);

// ".calibration.json", ".irf.json", ".birfi.json"; empty for None.
std::string_view reference_suffix(CalibrationType type);

// What a run keeps for its reference file.
struct ReferenceContent {
    CalibrationType type = CalibrationType::None;
    std::uint32_t bin_width_micros = 0;
    std::vector<std::uint32_t> channels;
    double laser_period_ns = 0.0;
    std::optional<double> tau_ns;
    std::uint32_t harmonics = 0;
    // Per channel position, per harmonic (Phasors).
    std::vector<std::vector<phasors::Calibration>> calibrations;
    // Per channel position, the 256 micro-time counts of the whole run.
    std::vector<const std::uint32_t*> curves;
};

// The file's text: members in ascending byte order of their keys, two-space
// indentation, non-finite numbers as null, no line end after the last "}".
std::string reference_json(const ReferenceContent& content);

// Why a reference file's writing failed: the reference file itself, or
// (after it was written) the ".pid" marker.
struct ReferenceWriteError {
    bool pid = false;
    std::string reason;
};

// Writes the text to `path` whole (through a temporary name in the same
// folder, renamed into place, so no reader sees a partial file), then
// ".pid" in the current folder: "\nreference=" and the path, synced.
Status<ReferenceWriteError> write_reference_file(const std::string& path, std::string_view text);

// The pairs of a reference file, one list per channel position, each holding
// at least `harmonics` (phase, modulation) pairs. Code texts of the refusal:
//   REFERENCE_FILE_NOT_FOUND          cannot be opened and read as a regular file
//   REFERENCE_FILE_TOO_LARGE          over MAX_REFERENCE_FILE_BYTES
//   REFERENCE_FILE_INVALID            not JSON, or `calibrations` not an array of
//                                     arrays, or `harmonics` not a whole number >= 0
//   REFERENCE_FILE_HARMONIC_MISMATCH  `harmonics` (its low 32 bits) differs
//   REFERENCE_FILE_CHANNEL_MISMATCH   not one list per channel position
//   REFERENCE_FILE_TOO_FEW_HARMONICS  a list shorter than `harmonics`
// An entry that is not an array starting with two numbers gives (0, 0) and a
// Warn record "Invalid calibration data in reference file".
// A file is parsed whole under the process lock, at up to some forty times
// its size in memory for text made to cost the most: one larger than any
// reference a run writes is refused unread. The largest is a Phasors file of
// MAX_CHANNEL_ENTRIES channel entries and MAX_HARMONICS harmonics with every
// number at its longest, as reference_json lays it out: a pair takes
// "[", two numbers of up to 24 characters and "]," on lines of their own,
// indented 6 and 8: 36 + 2 x 24 = 84 bytes; a channel entry takes
// 13 + 256 x 84 bytes of calibrations, 13 + 256 x (8 + 10) of curves (counts
// of up to 10 digits, indented 6) and 7 of `channels` (one digit): 26,145
// bytes, 26,772,480 for 1024 entries; the other members take far less than
// the 1 KiB added (25.5 MiB in all).
namespace reference_size {
inline constexpr std::size_t NUMBER = 24;  // the longest double json_text writes
inline constexpr std::size_t COUNT = 10;   // 4294967295
inline constexpr std::size_t PAIR = 36 + 2 * NUMBER;
inline constexpr std::size_t CHANNEL =
    (13 + phasors::MAX_HARMONICS * PAIR) + (13 + phasors::BINS * (8 + COUNT)) + 7;
}  // namespace reference_size
inline constexpr std::size_t MAX_REFERENCE_FILE_BYTES = MAX_CHANNEL_ENTRIES * reference_size::CHANNEL + 1024;
static_assert(MAX_REFERENCE_FILE_BYTES == 26'773'504);

Result<std::vector<std::vector<phasors::Calibration>>, std::string> read_reference_file(
    const std::string& path, std::uint32_t harmonics, std::size_t positions);

inline constexpr std::string_view SPECTROSCOPY_LOG_TARGET =
    "vesk_lib::experiments::spectroscopy::spectroscopy_experiment";

}  // namespace vesk
