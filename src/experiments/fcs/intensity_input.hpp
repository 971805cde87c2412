#pragma once
// The intensity input of FCS: the newest "IT02" file of the per-user data
// folder read into one count series per channel and bin, then moved into the
// sub-folder "fcs-intensity"; and the folder services the averaging shares.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace vesk::fcs {

inline constexpr const char* FCS_INTENSITY_FOLDER = "fcs-intensity";

// A failed file or folder operation, or a header the JSON reader refused;
// `text` is what callers show.
struct FcsError {
    enum class Kind { NotFound, Io, Json, Invalid };
    Kind kind = Kind::Io;
    std::string text;
    friend bool operator==(const FcsError&, const FcsError&) = default;
};

struct FcsIntensities {
    std::unordered_map<std::uint8_t, std::vector<std::vector<std::uint64_t>>> intensities;
    std::uint64_t intensities_length = 0;
};

// "<home>/.veskara/data", neither created nor checked; NotFound
// "User profile directory not found" without a home folder.
Result<std::string, FcsError> fcs_data_folder();
// Every entry of `folder`, in the order of the listing.
Result<std::vector<std::string>, FcsError> list_folder(const std::string& folder);
// The entries whose file name is valid text and begins with "intensity-tracing".
std::vector<std::string> intensity_tracing_files(const std::vector<std::string>& paths);
// Stable sort by last-write time, newest first.
void newest_first(std::vector<std::string>& paths);
// Non-negative integers of `values`, cut to their low 8 bits; others skipped.
std::vector<std::uint8_t> channel_numbers(const nlohmann::json& values);

Result<FcsIntensities, FcsError> retrieve_intensities(std::uint32_t bin_width, std::uint32_t acquisition_time);
Status<FcsError> remove_fcs_intensity_folder();

}  // namespace vesk::fcs
