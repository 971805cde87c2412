/*
 * Defines the values an experiment hands to its consumer through MessageQueue. They cover
 * per-channel intensity counts, one channel's micro-time histogram, a laser period with its
 * frequency, and phasor points for one channel and harmonic. The detected card connections and
 * End, which carries nothing, complete the set. Every type compares member by member with the
 * defaulted operator==.
 */
#pragma once
// Results an experiment pushes into the queue. A message owns its lists.
#include <array>
#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "common/detected_connections.hpp"

namespace vesk {

struct IntensityUpdate {
    std::array<std::uint32_t, 8> counts{};  // by channel number
    double time_ns = 0.0;
    friend bool operator==(const IntensityUpdate&, const IntensityUpdate&) = default;
};

struct SpectroscopyUpdate {
    std::vector<std::uint32_t> histogram;  // 256 micro-time bins
    double time_ns = 0.0;
    std::uint32_t channel = 0;
    friend bool operator==(const SpectroscopyUpdate&, const SpectroscopyUpdate&) = default;
};

// End has no fields, so any two End messages compare equal.
struct End {
    friend bool operator==(const End&, const End&) = default;
};

struct LaserFrequency {
    double period_ns = 0.0;
    double frequency_mhz = 0.0;
    friend bool operator==(const LaserFrequency&, const LaserFrequency&) = default;
};

struct PhasorPoints {
    std::vector<std::pair<double, double>> points;  // (sine, cosine)
    std::uint32_t channel = 0;
    // A PhasorPoints built without setting it reports the first harmonic.
    std::uint32_t harmonic = 1;
    friend bool operator==(const PhasorPoints&, const PhasorPoints&) = default;
};

struct ChannelsDetected {
    DetectedConnectionsOutput connections;
    friend bool operator==(const ChannelsDetected&, const ChannelsDetected&) = default;
};

// Variants in their fixed order.
using ExperimentMessage =
    std::variant<IntensityUpdate, SpectroscopyUpdate, End, LaserFrequency, PhasorPoints, ChannelsDetected>;

}  // namespace vesk
