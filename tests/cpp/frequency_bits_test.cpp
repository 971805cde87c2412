/*
 * Checks how packed 32-bit event words decode under each layout: micro bins from the coarse and
 * fine fields, macro times from a 13-bit counter that wraps, photon and marker flags, and the
 * layout chosen for a laser frequency snapped to the nearest candidate. Most cases are table rows
 * in which a lambda produces a double that is compared exactly with the expected value. Layout
 * tables come from frequency_bits or the named FREQUENCY_BITS constants. A tiling test claims each
 * field's mask in turn, so no two fields can share a bit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "experiments/frequency_bits.hpp"

namespace vesk {
namespace {

// Puts coarse at bit 14, above the counter and the frame bit, with fine in the low bits. For
// example, normal_word(1, 16) is 16384 + 16 = 16400.
constexpr std::uint32_t normal_word(std::uint32_t coarse, std::uint32_t fine) {
    return (coarse << 14) | fine;
}

// Macro times of a sequence of words decoded from a fresh state.
std::vector<double> macro_times(std::vector<std::uint32_t> words, double period) {
    // A fresh state per call, so the first word never counts as a wrap.
    MacroTimeState state;
    std::vector<double> out;
    for (auto w : words) out.push_back(macro_time_ns(w, state, period));
    return out;
}

TEST(FrequencyBits, WorkedExamples) {
    const auto& b80 = FREQUENCY_BITS_80MHZ;
    const auto& b10 = FREQUENCY_BITS_10MHZ;
    // In the 100 ps rows, channel 1 with fine 255 and coarse 31 at bit 14 reads coarse 0 at bit
    // 20, so 0 × 8 + 7 − 255 wraps to 8. The 40 MHz variant reads channel 1's coarse from bit 21,
    // so 1u << 21 gives coarse 1 there and 4 + 3 = 7.
    const auto& p80 = FREQUENCY_BITS_100PS_80MHZ;
    // Each macro row is (counter + 8192 per wrap) × period × 0.99609375. For example, 8190 then 5
    // at 12.5 ns is 8197 × 12.451171875 = 102062.255859375. Equal counters add no wrap, and 0
    // after 8191 adds one.
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // actual is a std::function, so rows calling different functions fit one table. For
    // find_closest over {5, 1, 3} with 2, the candidates 1 and 3 tie and the smaller, 1, is
    // chosen.
    struct Row {
        const char* what;
        std::function<double()> actual;
        double expected;
    };
    // The expected bins fit (coarse × multiplier + multiplier − 1 − fine) mod 256, where
    // multiplier is 256 divided by the number of coarse steps. At 80 MHz, 8 steps give 32, so
    // coarse 1 fine 16 is 32 + 31 − 16 = 47. At 10 MHz, 64 steps give 4, so 4 + 3 − 16 = −9, read
    // as 247.
    const Row rows[] = {
        // Normal rule.
        {"80 MHz word 0", [&] { return micro_bin(0, b80, 0); }, 31},
        {"80 MHz coarse 7 fine 255", [&] { return micro_bin(normal_word(7, 255), b80, 0); }, 0},
        {"80 MHz coarse 7 fine 0", [&] { return micro_bin(normal_word(7, 0), b80, 0); }, 255},
        {"80 MHz coarse 1 fine 16", [&] { return micro_bin(normal_word(1, 16), b80, 0); }, 47},
        {"80 MHz ignores the channel", [&] { return micro_bin(normal_word(1, 16), b80, 5); }, 47},
        {"40 MHz word 0", [&] { return micro_bin(0, FREQUENCY_BITS_40MHZ, 0); }, 15},
        {"40 MHz coarse 15 fine 255", [&] { return micro_bin(normal_word(15, 255), FREQUENCY_BITS_40MHZ, 0); }, 0},
        {"20 MHz word 0", [&] { return micro_bin(0, FREQUENCY_BITS_20MHZ, 0); }, 7},
        {"20 MHz coarse 31 fine 255", [&] { return micro_bin(normal_word(31, 255), FREQUENCY_BITS_20MHZ, 0); }, 0},
        {"10 MHz word 0", [&] { return micro_bin(0, b10, 0); }, 3},
        {"10 MHz coarse 63 fine 255", [&] { return micro_bin(normal_word(63, 255), b10, 0); }, 0},
        {"10 MHz coarse 1 fine 16", [&] { return micro_bin(normal_word(1, 16), b10, 0); }, 247},
        // 100 ps rule: channel 0 reads the field at bit 14, the others at bit 20.
        {"100 ps word 0 channel 0", [&] { return micro_bin(0, p80, 0); }, 7},
        {"100 ps word 0 channel 1", [&] { return micro_bin(0, p80, 1); }, 7},
        {"100 ps fine 16 coarse 1/0 channel 0", [&] { return micro_bin(16 | (1u << 14), p80, 0); }, 255},
        {"100 ps fine 16 coarse 1/0 channel 1", [&] { return micro_bin(16 | (1u << 14), p80, 1); }, 247},
        {"100 ps fine 255 coarse 31/0 channel 0", [&] { return micro_bin(255 | (31u << 14), p80, 0); }, 0},
        {"100 ps fine 255 coarse 31/0 channel 1", [&] { return micro_bin(255 | (31u << 14), p80, 1); }, 8},
        {"100 ps 40 MHz word 0", [&] { return micro_bin(0, FREQUENCY_BITS_100PS_40MHZ, 0); }, 3},
        {"100 ps 40 MHz coarse 1 at bit 21, channel 0", [&] { return micro_bin(1u << 21, FREQUENCY_BITS_100PS_40MHZ, 0); }, 3},
        {"100 ps 40 MHz coarse 1 at bit 21, channel 1", [&] { return micro_bin(1u << 21, FREQUENCY_BITS_100PS_40MHZ, 1); }, 7},
        {"100 ps markers decode like channel 1", [&] { return marker_micro_bin(255 | (31u << 14), p80); }, 8},
        // Micro time.
        {"bin 31 at 12.5 ns", [] { return micro_time_ns(31, 12.5); }, 1.5077590942382812},
        // Macro time.
        {"first word, counter 100, no wrap", [] { return macro_times({100}, 12.5)[0]; }, 100 * 12.5 * 0.99609375},
        {"8190 then 5 wraps", [] { return macro_times({8190, 5}, 12.5)[1]; }, 102062.255859375},
        {"8000 then 100 at 25 ns", [] { return macro_times({8000, 100}, 25.0)[1]; }, 206490.234375},
        {"equal counters are no wrap", [] { return macro_times({700, 700}, 25.0)[1]; }, 700 * 25.0 * 0.99609375},
        {"0 after 8191 wraps", [] { return macro_times({8191, 0}, 25.0)[1]; }, 8192 * 25.0 * 0.99609375},
        {"bits above the counter are ignored", [] { return macro_times({0xFFFFE000u | 42u}, 25.0)[0]; }, 42 * 25.0 * 0.99609375},
        // Frequency snapping; ties keep the smaller candidate.
        {"80.0", [] { return nearest_laser_frequency(80.0); }, 80},
        {"79.5", [] { return nearest_laser_frequency(79.5); }, 80},
        {"61", [] { return nearest_laser_frequency(61); }, 80},
        {"1e9", [] { return nearest_laser_frequency(1e9); }, 80},
        {"60", [] { return nearest_laser_frequency(60); }, 40},
        {"50", [] { return nearest_laser_frequency(50); }, 40},
        {"30", [] { return nearest_laser_frequency(30); }, 20},
        {"25", [] { return nearest_laser_frequency(25); }, 20},
        {"15", [] { return nearest_laser_frequency(15); }, 10},
        {"12", [] { return nearest_laser_frequency(12); }, 10},
        {"0", [] { return nearest_laser_frequency(0); }, 10},
        {"-5", [] { return nearest_laser_frequency(-5); }, 10},
        {"NaN", [&] { return nearest_laser_frequency(nan); }, 10},
        {"+inf", [&] { return nearest_laser_frequency(inf); }, 10},
        {"-inf", [&] { return nearest_laser_frequency(-inf); }, 10},
        {"find_closest sorts its candidates",
         [] { const double c[] = {5.0, 1.0, 3.0}; return find_closest(2.0, c); }, 1.0},
        {"find_closest single candidate",
         [] { const double c[] = {7.0}; return find_closest(-100.0, c); }, 7.0},
    };
    // Comparison is exact, so the expected values are the exact binary results. For example, bin
    // 31 at 12.5 ns is 31 × 12.5 × 0.99609375 / 256 = 1.5077590942382812.
    for (const auto& r : rows) EXPECT_EQ(r.actual(), r.expected) << r.what;
}

TEST(FrequencyBits, FindClosestToleratesOddInput) {
    // An empty candidate list gives NaN. A NaN candidate is passed over: among 4 and 2, 3.5 is
    // nearer to 4, at 0.5 against 1.5.
    EXPECT_TRUE(std::isnan(find_closest(1.0, {})));
    const double with_nan[] = {std::numeric_limits<double>::quiet_NaN(), 4.0, 2.0};
    EXPECT_EQ(find_closest(3.5, with_nan), 4.0);
}

TEST(FrequencyBits, ZeroWordIn80MhzLayout) {
    const auto& b = FREQUENCY_BITS_80MHZ;
    EXPECT_EQ(micro_bin(0, b, 0), 31u);
    for (std::uint32_t c = 0; c < 8; ++c) EXPECT_FALSE(has_photon(0, b, c));
    EXPECT_FALSE(has_frame(0, b) || has_line(0, b) || has_pixel(0, b));
    MacroTimeState s;
    // The first word of a fresh state counts no overflow, even though its counter is 0.
    EXPECT_EQ(macro_time_ns(0, s, 12.5), 0.0);
    EXPECT_EQ(s.overflow_count, 0u);
}

TEST(FrequencyBits, FrameBitSitsAboveTheCounterAndFineIsPartOfIt) {
    for (Layout l : ALL_LAYOUTS) {
        const auto& b = frequency_bits(l);
        // Bit 13 lies just above the 13-bit counter mask, so a word holding only that bit has
        // macro time 0.
        const std::uint32_t frame_only = 1u << 13;
        EXPECT_TRUE(has_frame(frame_only, b));
        MacroTimeState s;
        EXPECT_EQ(macro_time_ns(frame_only, s, 25.0), 0.0);
        // The fine field (bits 0 to 7) moves the macro time.
        EXPECT_EQ(macro_time_ns(0xFF, s, 25.0), 255 * 25.0 * 0.99609375);
    }
}

// Channels without a flag in the 100 ps layouts hold no photon, whatever the
// counter bits below them say; the two real channels do.
TEST(FrequencyBits, MissingChannelsNeverHoldPhotons) {
    for (Layout l : {Layout::Pico80, Layout::Pico40}) {
        const auto& b = frequency_bits(l);
        EXPECT_EQ(b.photon_channels, 0b11);
        for (std::uint32_t c = 2; c < 8; ++c) {
            EXPECT_EQ(photon_mask(b, c), 0u);
            EXPECT_FALSE(has_photon(0xFFFFFFFFu, b, c)) << "channel " << c;
        }
        EXPECT_TRUE(has_photon(1u << b.channel_bits[0], b, 0));
        EXPECT_TRUE(has_photon(1u << b.channel_bits[1], b, 1));
        // Bit 0 belongs to the counter, never to a channel flag.
        EXPECT_FALSE(has_photon(1u, b, 0));
    }
    // Channel numbers beyond the eight flags never match either.
    EXPECT_EQ(photon_mask(FREQUENCY_BITS_40MHZ, 8), 0u);
    // A channel number this large still gives no match rather than a shifted mask.
    EXPECT_FALSE(has_photon(0xFFFFFFFFu, FREQUENCY_BITS_40MHZ, 1000));
}

// Every field of a layout owns its own bits: the 13-bit counter, the frame bit
// 13, the coarse field(s) from bit 14, the channel flags and the two markers,
// packed from bit 0 upward without overlap or gap.
TEST(FrequencyBits, FieldsTileTheWordWithoutOverlap) {
    struct Row {
        Layout layout;
        std::uint32_t coarse_width;
        std::uint32_t top_bit;  // highest bit used
    };
    const Row rows[] = {
        {Layout::Mhz80, 3, 26},  {Layout::Mhz40, 4, 27},  {Layout::Mhz20, 5, 28},
        {Layout::Mhz10, 6, 29},  {Layout::Pico80, 5, 27}, {Layout::Pico40, 6, 29},
    };
    for (const auto& r : rows) {
        const auto& b = frequency_bits(r.layout);
        // Starts from the counter's bits 0 to 12. claim fails the test when a field reuses a bit
        // already taken.
        std::uint32_t used = MACRO_COUNTER_MASK;
        auto claim = [&](std::uint32_t mask, const char* what) {
            EXPECT_EQ(used & mask, 0u) << what << " overlaps in layout " << int(r.layout);
            used |= mask;
        };
        EXPECT_EQ(b.coarse_mask, (1u << r.coarse_width) - 1);
        // One period spans exactly 256 bins of the coarse steps.
        EXPECT_EQ(b.coarse_multiplier * (b.coarse_mask + 1), 256u);
        claim(1u << b.frame_bit, "frame");
        claim(b.coarse_mask << b.coarse_shift, "coarse");
        if (b.pico) claim(b.coarse_mask << b.coarse_shift_2, "coarse 2");
        for (std::uint32_t c = 0; c < 8; ++c)
            if (photon_mask(b, c)) claim(photon_mask(b, c), "channel");
        claim(1u << b.line_bit, "line");
        claim(1u << b.pixel_bit, "pixel");
        // All bits from 0 to top_bit must be used. For Mhz80, 13 counter bits, the frame bit, 3
        // coarse bits, 8 channels and 2 markers make 27, so used is (2 << 26) − 1. Pico80 has 13 +
        // 1 + 5 + 5 + 2 + 2 = 28, so its top bit is 27.
        EXPECT_EQ(used, (r.top_bit == 31 ? ~0u : (2u << r.top_bit) - 1)) << int(r.layout);
    }
}

TEST(FrequencyBits, LayoutChoice) {
    struct Row {
        double requested;
        bool pico;
        Layout expected;
    };
    const Row rows[] = {
        {80.0, false, Layout::Mhz80}, {80.0, true, Layout::Pico80}, {79.5, true, Layout::Pico80},
        {40.0, false, Layout::Mhz40}, {45.0, true, Layout::Pico40}, {20.0, true, Layout::Mhz20},
        {10.0, true, Layout::Mhz10},  {-3.0, false, Layout::Mhz10},
    };
    for (const auto& r : rows) {
        // The request is snapped first, so 45 becomes 40 and −3 becomes 10. A pico layout exists
        // only at 80 and 40 MHz, so 20 or 10 with pico set still gives the plain layouts.
        const Layout l = layout_for(nearest_laser_frequency(r.requested), r.pico);
        EXPECT_EQ(l, r.expected) << r.requested << " pico " << r.pico;
        // The table's pico flag must agree with the two pico layouts, since the tiling test uses
        // it to claim the second coarse field.
        EXPECT_EQ(frequency_bits(l).pico, l == Layout::Pico80 || l == Layout::Pico40);
    }
    // Intensity tracing's fixed choice.
    EXPECT_EQ(frequency_bits(layout_for(nearest_laser_frequency(40.0), false)).channel_bits,
              (std::array<std::uint32_t, 8>{18, 19, 20, 21, 24, 25, 26, 27}));
}

}  // namespace
}  // namespace vesk
