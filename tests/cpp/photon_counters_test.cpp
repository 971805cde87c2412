#include "experiments/spectroscopy/photon_counters.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>
#include <random>
#include <vector>

#include "experiments/event_blocks.hpp"

namespace vesk {
namespace {

using photon_counters::FlagWindow;

std::vector<VectorUnit> units_here() {
    std::vector<VectorUnit> out{VectorUnit::Sse2};
    if (runs(VectorUnit::Avx2)) out.push_back(VectorUnit::Avx2);
    return out;
}


// Slots and windows of worked channel lists: slot k + 1 for flag bit k of
// the window, the last slot for channels without a flag.
TEST(PhotonCounters, WindowsAndSlotsOfChannelLists) {
    struct Row {
        Layout layout;
        std::vector<std::uint32_t> channels;
        FlagWindow window;
        std::vector<std::uint32_t> slots;  // per channel of the list
        std::uint32_t slot_count;
    };
    const Row rows[] = {
        // 80 MHz flags at bits 17-20 and 23-26.
        {Layout::Mhz80, {0, 1, 2, 3, 4, 5, 6, 7}, {17, 0x3CF, 0}, {1, 2, 3, 4, 7, 8, 9, 10}, 11},
        {Layout::Mhz80, {5, 5, 2}, {19, 0x21, 0}, {6, 6, 1}, 7},
        {Layout::Mhz10, {7}, {29, 1, 0}, {1}, 2},
        // 100 ps at 80 MHz: channel 0 at bit 19, channel 1 at bit 25 on the
        // second field; channels 2 to 7 have no flag.
        {Layout::Pico80, {1, 0, 3}, {19, 0x41, 0x40}, {7, 1, 8}, 8},
        {Layout::Pico40, {1}, {27, 1, 1}, {1}, 2},
        {Layout::Pico80, {4}, {0, 0, 0}, {1}, 1},
        {Layout::Mhz40, {}, {0, 0, 0}, {}, 1},
    };
    for (const auto& r : rows) {
        const FrequencyBits& bits = frequency_bits(r.layout);
        const FlagWindow w = photon_counters::flag_window(bits, r.channels.data(), r.channels.size());
        SCOPED_TRACE(::testing::Message() << "layout " << static_cast<int>(r.layout) << " channels "
                                          << r.channels.size());
        EXPECT_EQ(w.shift, r.window.shift);
        EXPECT_EQ(w.mask, r.window.mask);
        EXPECT_EQ(w.second, r.window.second);
        const std::uint32_t count = photon_counters::slot_count(w);
        EXPECT_EQ(count, r.slot_count);
        for (std::size_t i = 0; i < r.channels.size(); ++i) {
            EXPECT_EQ(photon_counters::slot_of(bits, w, r.channels[i], count), r.slots[i])
                << "channel " << r.channels[i];
        }
    }
}

// Every unit gives every word of one flag (or none) its counter by the plain
// rule, and the block's counter wraps, in every layout, for block lengths
// around the vector widths and counters that rise, fall at every word or
// jump; a word of two flags anywhere is reported.
TEST(PhotonCounters, EveryUnitGivesThePlainCounters) {
    std::mt19937_64 rng(77);
    const std::vector<std::vector<std::uint32_t>> lists = {{0, 1, 2, 3, 4, 5, 6, 7}, {1}, {0, 6}, {3, 1, 0}, {7}};
    for (Layout layout : ALL_LAYOUTS) {
        const FrequencyBits& bits = frequency_bits(layout);
        for (const auto& channels : lists) {
            const FlagWindow win = photon_counters::flag_window(bits, channels.data(), channels.size());
            std::uint32_t enabled = 0;
            for (std::uint32_t c : channels) enabled |= photon_mask(bits, c);
            for (std::size_t n : {1u, 3u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 509u, 512u}) {
                for (int counters = 0; counters < 3; ++counters) {
                    // One more word than the block: read ahead, never counted.
                    std::vector<std::uint32_t> words(n + 1), want(n);
                    std::uint32_t counter = static_cast<std::uint32_t>(rng() % 8192);
                    for (std::size_t j = 0; j <= n; ++j) {
                        if (counters == 0) counter = static_cast<std::uint32_t>(rng() % 8192);
                        if (counters == 1) counter = 8191 - static_cast<std::uint32_t>(j % 8192);  // a wrap a word
                        if (counters == 2) counter = (counter + static_cast<std::uint32_t>(rng() % 3000)) % 8192;
                        std::uint32_t w = (static_cast<std::uint32_t>(rng()) & ~enabled & ~MACRO_COUNTER_MASK) | counter;
                        const std::uint32_t c = static_cast<std::uint32_t>(rng() % 9);  // 8: no flag
                        const bool has = c < 8 && (enabled & photon_mask(bits, c)) != 0;
                        if (has) w |= photon_mask(bits, c);
                        words[j] = w;
                        if (j == n) break;
                        const std::uint32_t slot = has ? photon_counters::slot_of(bits, win, c, 99) : 0;
                        want[j] = slot * 256 + (has ? micro_bin(w, bits, c) : micro_bin(w, bits, 0));
                    }
                    const auto previous = static_cast<std::uint32_t>(rng() % 8192);
                    for (VectorUnit u : units_here()) {
                        SCOPED_TRACE(::testing::Message() << vector_unit_name(u) << " layout " << static_cast<int>(layout)
                                                          << " channels " << channels.size() << " words " << n
                                                          << " counters " << counters);
                        std::vector<std::uint32_t> at(n, 0xDEAD);
                        std::uint32_t wraps = 0xDEAD;
                        EXPECT_EQ(photon_counters::fill_with_wraps(u, layout, win, words.data(), n, at.data(), previous,
                                                                   &wraps, words.size()),
                                  0u);
                        EXPECT_EQ(at, want);
                        EXPECT_EQ(wraps, count_wraps(words.data(), n, previous));
                        // A second flag anywhere in the block is seen.
                        if (std::popcount(enabled) < 2) continue;
                        std::vector<std::uint32_t> two = words;
                        two[rng() % n] |= enabled;
                        EXPECT_NE(photon_counters::fill_with_wraps(u, layout, win, two.data(), n, at.data(), 0, &wraps),
                                  0u);
                    }
                }
            }
        }
    }
}

TEST(PhotonCounters, CountWordAddsEachPhotonOfAWord) {
    // 100 ps at 80 MHz: fine 16, first field (bit 14) 1, second (bit 20) 0:
    // bin 255 for channel 0, 247 for channel 1.
    const FrequencyBits& bits = FREQUENCY_BITS_100PS_80MHZ;
    const std::uint32_t channels[] = {1, 0};
    const FlagWindow win = photon_counters::flag_window(bits, channels, 2);
    std::vector<std::uint32_t> counts(8 * 256, 0);
    const std::uint32_t word = 16 | (1u << 14);
    photon_counters::count_word(bits, win, word | photon_mask(bits, 0) | photon_mask(bits, 1), counts.data());
    photon_counters::count_word(bits, win, word, counts.data());  // no photon: nothing
    std::vector<std::uint32_t> want(8 * 256, 0);
    want[1 * 256 + 255] = 1;
    want[7 * 256 + 247] = 1;
    EXPECT_EQ(counts, want);
}

// A closed bin's counts on every unit: the counts since the base, wrapping,
// written at any byte offset (records lie 8 bytes past a multiple of 8 KiB
// and more, so at every 4-byte offset from the vectors, first and last
// vectors overlapping the others).
TEST(PhotonCounters, BinCountsOnEveryUnit) {
    std::mt19937_64 rng(5);
    std::vector<std::uint32_t> run(256), base(256);
    for (std::size_t k = 0; k < 256; ++k) {
        base[k] = static_cast<std::uint32_t>(rng());
        run[k] = k % 3 == 0 ? base[k] + static_cast<std::uint32_t>(rng() % 1000) : static_cast<std::uint32_t>(rng());
    }
    run[7] = 2;
    base[7] = 0xFFFFFFFEu;  // wrapped since: 4 photons
    for (std::size_t offset : {0u, 1u, 4u, 8u, 12u, 16u, 20u, 24u, 28u, 30u}) {
        for (VectorUnit u : units_here()) {
            std::vector<std::uint8_t> out(offset + 1024 + 4, 0xAB);
            photon_counters::bin_counts(u, run.data(), base.data(), out.data() + offset);
            for (std::size_t k = 0; k < 256; ++k) {
                std::uint32_t v;
                std::memcpy(&v, out.data() + offset + 4 * k, 4);
                ASSERT_EQ(v, run[k] - base[k]) << vector_unit_name(u) << " offset " << offset << " bin " << k;
            }
            EXPECT_EQ(out[offset + 7 * 4], 4u);
            EXPECT_EQ(out[offset + 1024], 0xAB);  // nothing written past the counts
            if (offset > 0) {
                EXPECT_EQ(out[offset - 1], 0xAB);
            }
        }
    }
}

}  // namespace
}  // namespace vesk
