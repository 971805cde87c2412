#pragma once
// The two detection measurements: each runs a whole short acquisition with
// its own firmware and experiment and reads the result from the queue itself.
// The caller holds the process lock for the whole call (and, in the module,
// not the interpreter lock); every line is printed from the calling thread.
#include <chrono>
#include <string>

#include "common/detected_connections.hpp"
#include "process/card_process.hpp"
#include "util/result.hpp"

namespace vesk {

inline constexpr const char* LASER_FREQUENCY_FIRMWARE = "frequency_meter.vesk";
inline constexpr const char* CHANNELS_DETECTION_FIRMWARE = "channels_detection.vesk";

// The texts a detection fails with (besides error values' debug texts).
inline constexpr const char* DETECTION_TIMEOUT_TEXT = "Timeout";
inline constexpr const char* UNEXPECTED_MESSAGE_TEXT = "Unexpected message";
inline constexpr const char* NO_DETECTED_CONNECTIONS_TEXT = "No detected connections";

// Sleep whenever the queue is found empty.
inline constexpr std::chrono::milliseconds DETECTION_POLL_INTERVAL_MS{300};
// With the queue empty, the measurement fails once more than this many whole
// seconds have passed since the start.
inline constexpr std::chrono::seconds DETECTION_TIME_LIMIT_S{60};

// The module uses the defaults; tests shorten them.
struct DetectionTimings {
    std::chrono::nanoseconds poll_interval = DETECTION_POLL_INTERVAL_MS;
    // The limit counts whole units of `limit_unit`.
    std::chrono::nanoseconds limit_unit = std::chrono::seconds(1);
    long long limit_units = DETECTION_TIME_LIMIT_S.count();
};

// A failure is the text of the RuntimeError to raise.
using DetectionFailure = std::string;

// The laser frequency in MHz; 0.0 when End comes before any LaserFrequency.
Result<double, DetectionFailure> detect_laser_frequency(CardProcess& process, const DetectionTimings& timings = {});

Result<DetectedConnectionsOutput, DetectionFailure> detect_channels_connections(
    CardProcess& process, const DetectionTimings& timings = {});

// A double as the detection lines show it: the shortest digits that read back
// as the same value, never an exponent, no decimal point for a whole number
// ("12.5", "80", "inf", "NaN").
std::string plain_number(double v);

}  // namespace vesk
