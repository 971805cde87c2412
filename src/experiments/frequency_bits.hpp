#pragma once
// The six layouts of the card's 32-bit data word and the rules that decode a
// word into a micro-time bin, a micro time and a macro time.
//
// The decoding functions run once per data word at hundreds of millions of
// words per second, so they live here, inline, and branch only on values that
// stay the same for a whole run.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vesk {

// One word layout. A normal layout and a 100 ps layout use different fields;
// the ones a kind does not use are 0.
struct FrequencyBits {
    // Bit position of the photon flag of channel number 0 to 7. Only the
    // channels in `photon_channels` have one; the other entries are 0 and
    // name no photon flag (bit 0 belongs to the macro counter).
    std::array<std::uint32_t, 8> channel_bits;
    std::uint32_t coarse_shift;       // coarse field (channel 0 in a 100 ps layout)
    std::uint32_t coarse_shift_2;     // 100 ps: coarse field of the other channels and the markers
    std::uint32_t coarse_mask;        // mask of the coarse field after the shift
    std::uint32_t fine_mask;          // normal: mask of the fine field (bits from 0)
    std::uint32_t bin_max;            // normal: largest bin number
    std::uint32_t coarse_multiplier;  // weight of one coarse step in bins
    std::uint32_t coarse_offset;      // normal: value the coarse field is subtracted from
    std::uint32_t bin_modulus;        // normal: bins in one period
    std::uint32_t frame_bit;
    std::uint32_t line_bit;
    std::uint32_t pixel_bit;
    bool pico;                        // a 100 ps layout: decode with the 100 ps rule
    std::uint8_t photon_channels;     // bit c set when channel c has a photon flag

    friend constexpr bool operator==(const FrequencyBits&, const FrequencyBits&) = default;
};

inline constexpr FrequencyBits FREQUENCY_BITS_80MHZ{
    .channel_bits = {17, 18, 19, 20, 23, 24, 25, 26},
    .coarse_shift = 14, .coarse_shift_2 = 0, .coarse_mask = 7, .fine_mask = 255,
    .bin_max = 255, .coarse_multiplier = 32, .coarse_offset = 7, .bin_modulus = 256,
    .frame_bit = 13, .line_bit = 21, .pixel_bit = 22,
    .pico = false, .photon_channels = 0xFF};
inline constexpr FrequencyBits FREQUENCY_BITS_40MHZ{
    .channel_bits = {18, 19, 20, 21, 24, 25, 26, 27},
    .coarse_shift = 14, .coarse_shift_2 = 0, .coarse_mask = 15, .fine_mask = 255,
    .bin_max = 255, .coarse_multiplier = 16, .coarse_offset = 15, .bin_modulus = 256,
    .frame_bit = 13, .line_bit = 22, .pixel_bit = 23,
    .pico = false, .photon_channels = 0xFF};
inline constexpr FrequencyBits FREQUENCY_BITS_20MHZ{
    .channel_bits = {19, 20, 21, 22, 25, 26, 27, 28},
    .coarse_shift = 14, .coarse_shift_2 = 0, .coarse_mask = 31, .fine_mask = 255,
    .bin_max = 255, .coarse_multiplier = 8, .coarse_offset = 31, .bin_modulus = 256,
    .frame_bit = 13, .line_bit = 23, .pixel_bit = 24,
    .pico = false, .photon_channels = 0xFF};
inline constexpr FrequencyBits FREQUENCY_BITS_10MHZ{
    .channel_bits = {20, 21, 22, 23, 26, 27, 28, 29},
    .coarse_shift = 14, .coarse_shift_2 = 0, .coarse_mask = 63, .fine_mask = 255,
    .bin_max = 255, .coarse_multiplier = 4, .coarse_offset = 63, .bin_modulus = 256,
    .frame_bit = 13, .line_bit = 24, .pixel_bit = 25,
    .pico = false, .photon_channels = 0xFF};
inline constexpr FrequencyBits FREQUENCY_BITS_100PS_80MHZ{
    .channel_bits = {19, 25, 0, 0, 0, 0, 0, 0},
    .coarse_shift = 14, .coarse_shift_2 = 20, .coarse_mask = 31, .fine_mask = 0,
    .bin_max = 0, .coarse_multiplier = 8, .coarse_offset = 0, .bin_modulus = 0,
    .frame_bit = 13, .line_bit = 26, .pixel_bit = 27,
    .pico = true, .photon_channels = 0x03};
inline constexpr FrequencyBits FREQUENCY_BITS_100PS_40MHZ{
    .channel_bits = {20, 27, 0, 0, 0, 0, 0, 0},
    .coarse_shift = 14, .coarse_shift_2 = 21, .coarse_mask = 63, .fine_mask = 0,
    .bin_max = 0, .coarse_multiplier = 4, .coarse_offset = 0, .bin_modulus = 0,
    .frame_bit = 13, .line_bit = 28, .pixel_bit = 29,
    .pico = true, .photon_channels = 0x03};

enum class Layout : std::uint8_t { Mhz80, Mhz40, Mhz20, Mhz10, Pico80, Pico40 };

inline constexpr std::array<Layout, 6> ALL_LAYOUTS{Layout::Mhz80,  Layout::Mhz40,
                                                   Layout::Mhz20,  Layout::Mhz10,
                                                   Layout::Pico80, Layout::Pico40};

constexpr const FrequencyBits& frequency_bits(Layout layout) noexcept {
    switch (layout) {
        case Layout::Mhz80: return FREQUENCY_BITS_80MHZ;
        case Layout::Mhz40: return FREQUENCY_BITS_40MHZ;
        case Layout::Mhz20: return FREQUENCY_BITS_20MHZ;
        case Layout::Mhz10: return FREQUENCY_BITS_10MHZ;
        case Layout::Pico80: return FREQUENCY_BITS_100PS_80MHZ;
        case Layout::Pico40: return FREQUENCY_BITS_100PS_40MHZ;
    }
    return FREQUENCY_BITS_10MHZ;
}

// The layout of a snapped frequency (80, 40, 20 or 10 MHz): the 100 ps variant
// exists at 80 and 40 MHz only; any other value takes the 10 MHz layout.
constexpr Layout layout_for(double snapped_mhz, bool pico) noexcept {
    if (snapped_mhz == 80.0) return pico ? Layout::Pico80 : Layout::Mhz80;
    if (snapped_mhz == 40.0) return pico ? Layout::Pico40 : Layout::Mhz40;
    if (snapped_mhz == 20.0) return Layout::Mhz20;
    return Layout::Mhz10;
}

// ---- per-word decoding ------------------------------------------------------

inline constexpr std::uint32_t MACRO_COUNTER_MASK = 0x1FFF;

// Shifts are taken modulo 32, as the hardware does, so that no layout value can
// make a shift undefined.
constexpr std::uint32_t bit_of(std::uint32_t word, std::uint32_t position) noexcept {
    return (word >> (position & 31u)) & 1u;
}

// The word mask of a channel's photon flag; 0 for a channel the layout has no
// flag for (channels 2 to 7 of a 100 ps layout, numbers above 7).
constexpr std::uint32_t photon_mask(const FrequencyBits& b, std::uint32_t channel) noexcept {
    if (channel > 7 || ((b.photon_channels >> channel) & 1u) == 0) return 0;
    return 1u << (b.channel_bits[channel] & 31u);
}

constexpr bool has_photon(std::uint32_t word, const FrequencyBits& b,
                          std::uint32_t channel) noexcept {
    return (word & photon_mask(b, channel)) != 0;
}
constexpr bool has_frame(std::uint32_t word, const FrequencyBits& b) noexcept {
    return bit_of(word, b.frame_bit) != 0;
}
constexpr bool has_line(std::uint32_t word, const FrequencyBits& b) noexcept {
    return bit_of(word, b.line_bit) != 0;
}
constexpr bool has_pixel(std::uint32_t word, const FrequencyBits& b) noexcept {
    return bit_of(word, b.pixel_bit) != 0;
}

// Normal rule: bin_max - ((fine + (coarse_offset - coarse) * multiplier) mod bin_modulus).
constexpr std::uint32_t micro_bin_normal(std::uint32_t word, const FrequencyBits& b) noexcept {
    const std::uint32_t fine = word & b.fine_mask;
    const std::uint32_t coarse = (word >> (b.coarse_shift & 31u)) & b.coarse_mask;
    const std::uint32_t x = fine + (b.coarse_offset - coarse) * b.coarse_multiplier;
    // Every layout's modulus is 256; a power of two reduces to a mask, and a
    // modulus of 0 (never used) must not divide by zero.
    const std::uint32_t m = b.bin_modulus;
    const std::uint32_t r = (m & (m - 1u)) == 0 ? (x & (m - 1u)) : x % m;
    return b.bin_max - r;
}

// 100 ps rule with an explicit coarse-field position (coarse_shift for channel
// 0, coarse_shift_2 for the other channels and the markers).
constexpr std::uint32_t micro_bin_pico(std::uint32_t word, const FrequencyBits& b,
                                       std::uint32_t shift) noexcept {
    const std::uint32_t x = word + b.coarse_multiplier * (b.coarse_mask & ~(word >> (shift & 31u)));
    return ~x & 0xFFu;
}

// The micro-time bin (0 to 255) of a word for a channel number.
constexpr std::uint32_t micro_bin(std::uint32_t word, const FrequencyBits& b,
                                  std::uint32_t channel) noexcept {
    if (b.pico) return micro_bin_pico(word, b, channel == 0 ? b.coarse_shift : b.coarse_shift_2);
    return micro_bin_normal(word, b);
}

// Markers decode like a channel other than 0.
constexpr std::uint32_t marker_micro_bin(std::uint32_t word, const FrequencyBits& b) noexcept {
    return b.pico ? micro_bin_pico(word, b, b.coarse_shift_2) : micro_bin_normal(word, b);
}

// One tick of the macro counter, in laser periods (255/256); a micro-time bin
// is 1/256 of it.
inline constexpr double TICK_PERIODS = 0.99609375;

inline double micro_time_ns(std::uint32_t bin, double laser_period_ns) noexcept {
    return static_cast<double>(bin) * laser_period_ns * 0.00390625 * TICK_PERIODS;
}

// Wraps of the 13-bit macro counter, kept for one run.
struct MacroTimeState {
    std::uint32_t overflow_count = 0;
    std::uint32_t last_counter = 0;
};

// The macro time of a tick count (overflow_count * 8192 + counter, below
// 2^45 and so exact in a double). Every macro time is this one formula: the
// block search (event_blocks.hpp) finds the word where a time is passed by
// the same double that decoding the word gives.
inline double ticks_ns(std::int64_t ticks, double laser_period_ns) noexcept {
    return (static_cast<double>(ticks) * laser_period_ns) * TICK_PERIODS;
}

// The macro time of a counter value (13 bits) after `overflow_count` wraps.
inline double macro_time_at(std::uint32_t overflow_count, std::uint32_t counter,
                            double laser_period_ns) noexcept {
    // counter + overflow_count * 8192.0 is a whole number below 2^45, exact
    // in a double either way: one integer conversion gives the same bits.
    return ticks_ns(static_cast<std::int64_t>((static_cast<std::uint64_t>(overflow_count) << 13) | counter),
                    laser_period_ns);
}

// Advances the state by one word and returns the word's macro time. A counter
// below the previous one is one wrap; an equal counter is none.
inline double macro_time_ns(std::uint32_t word, MacroTimeState& state,
                            double laser_period_ns) noexcept {
    const std::uint32_t counter = word & MACRO_COUNTER_MASK;
    state.overflow_count += counter < state.last_counter ? 1u : 0u;
    state.last_counter = counter;
    return macro_time_at(state.overflow_count, counter, laser_period_ns);
}

// ---- frequency snapping -----------------------------------------------------

// The candidate nearest to value; of equally near candidates the smallest. A
// value with no finite distance (NaN, infinities) gives the smallest
// candidate. An empty list gives NaN.
double find_closest(double value, std::span<const double> candidates);

// Snaps a laser frequency in MHz to 80, 40, 20 or 10.
double nearest_laser_frequency(double frequency_mhz);

}  // namespace vesk
