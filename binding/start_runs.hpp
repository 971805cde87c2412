#pragma once
// The locked part of each start function (see start_session.hpp): plain
// requests in, the result record or a failure out; nothing of Python.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "binding/records.hpp"
#include "binding/start_session.hpp"
#include "experiments/spectroscopy/spectroscopy.hpp"

namespace vesk::py {

// start_intensity_tracing's arguments, converted and parsed.
struct IntensityTracingRequest {
    std::vector<std::uint32_t> enabled_channels;
    std::uint32_t bin_width_micros = 0;
    std::optional<std::uint32_t> acquisition_time_millis;
    std::optional<std::string> firmware_file;
    bool time_tagger = false;
    bool write_bin = false;
    bool write_data = false;
    std::unordered_map<std::uint32_t, std::string> channel_names;
};

StartOutcome<IntensityTracingResult> start_intensity_tracing_run(StartSession& session,
                                                                 IntensityTracingRequest request);

// start_spectroscopy's arguments, converted; the experiment's parameters
// without the file names, which the start makes.
struct SpectroscopyRequest {
    SpectroscopyParameters params;
    std::string firmware_file;
    bool write_bin = false;
    bool time_tagger = false;
    std::optional<CalibrationType> calibration_type;  // none: not one of the four texts
};

StartOutcome<SpectroscopyResult> start_spectroscopy_run(StartSession& session, SpectroscopyRequest request);

}  // namespace vesk::py
