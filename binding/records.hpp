#pragma once
// What the two start functions report: the files the started run writes.
#include <optional>
#include <string>

namespace vesk {

struct IntensityTracingResult {
    std::optional<std::string> bin_file;
    std::optional<std::string> data_file;
    std::optional<std::string> time_tagger_file;
    friend bool operator==(const IntensityTracingResult&, const IntensityTracingResult&) = default;
};

struct SpectroscopyResult {
    std::string data_file;
    std::optional<std::string> bin_file;
    std::optional<std::string> time_tagger_file;
    friend bool operator==(const SpectroscopyResult&, const SpectroscopyResult&) = default;
};

}  // namespace vesk
