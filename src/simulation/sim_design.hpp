#pragma once
// The design a simulated card runs, as a configuration image names it: a
// short text at the start of the image's data section (tools/firmware writes
// it, the card reads it back when the image arrives).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vesk::sim {

// What a configuration image tells the card to run.
struct Design {
    enum class Kind : std::uint8_t { FrequencyMeter, ChannelsDetection, IntensityTracing, Spectroscopy };
    Kind kind = Kind::IntensityTracing;
    // Laser repetition frequency. The frequency meter measures it; photon
    // designs count macro time in its periods and pick the word layout of
    // the nearest of 80, 40, 20, 10 MHz (intensity tracing always 40 MHz).
    double laser_mhz = 40.0;
    bool pico = false;  // spectroscopy: the 100 ps layout (80 and 40 MHz)
    // Photon model: photons per second of each channel number, and the
    // fluorescence lifetime that spreads them over the laser period.
    std::array<double, 8> rates_cps{};
    double lifetime_ns = 4.0;
    std::uint64_t seed = 1;
    // Channel detection: inputs held high on the SMA connector and inputs
    // carrying a square wave on the USB connector. Bit j (0-7) is channel j;
    // then frame (8), line (9), pixel (10), laser sync-in (11) and, USB
    // only, laser sync-out (12).
    std::uint16_t sma_levels = 0;
    std::uint16_t usb_waves = 0;

    friend bool operator==(const Design&, const Design&) = default;
};

inline constexpr unsigned INPUT_FRAME = 8, INPUT_LINE = 9, INPUT_PIXEL = 10, INPUT_SYNC_IN = 11,
                          INPUT_SYNC_OUT = 12;

std::string_view kind_name(Design::Kind kind);
std::optional<Design::Kind> kind_from_name(std::string_view name);

// The start of a configuration image's data section that names the design.
std::string encode_design(const Design& design);
// nullopt when the bytes do not start with a design this card knows.
std::optional<Design> decode_design(std::span<const std::uint8_t> data);

}  // namespace vesk::sim
