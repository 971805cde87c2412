/*
 * Checks that TimeTagEncoder turns 32-bit capture words into the same record bytes as a plain
 * word-by-word rule built from the frequency-bits helpers. Random words feed three paths: the
 * model, encode called with output limits of several sizes, and each_record called one word at a
 * time. Each path keeps its own MacroTimeState from the first word, so counter wraps are counted
 * the same way in all three and the outputs must match byte for byte.
 */
#include "experiments/time_tag_encoder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "experiments/frequency_bits.hpp"

namespace vesk {
namespace {

// The records of words by the rule, one word at a time: list entries with
// their photon flag set, in list order, then pixel, line, frame; channel 0
// takes its own micro time, the other tags the markers' one.
std::vector<std::uint8_t> model_bytes(Layout layout, double period, const std::vector<std::uint32_t>& channels,
                                      TimeTagFormat format, const std::vector<std::uint32_t>& words) {
    const FrequencyBits& b = frequency_bits(layout);
    MacroTimeState state;
    std::vector<std::uint8_t> out;
    // Each record is the tag byte, then native-endian doubles: Combined gives one 8-byte sum of
    // micro and macro time (9 bytes in all), Split gives micro then macro (17 bytes).
    auto put = [&](std::uint8_t tag, double micro, double macro) {
        out.push_back(tag);
        std::uint8_t bytes[16];
        if (format == TimeTagFormat::Combined) {
            const double at = micro + macro;
            std::memcpy(bytes, &at, 8);
            out.insert(out.end(), bytes, bytes + 8);
        } else {
            std::memcpy(bytes, &micro, 8);
            std::memcpy(bytes + 8, &macro, 8);
            out.insert(out.end(), bytes, bytes + 16);
        }
    };
    for (const std::uint32_t w : words) {
        // Called once per word, before any record is written, so the state sees every counter
        // value, including those of words that give no record.
        const double macro = macro_time_ns(w, state, period);
        const double micro0 = micro_time_ns(micro_bin(w, b, 0), period);
        const double micro1 = micro_time_ns(marker_micro_bin(w, b), period);
        // Entries go in list order, so a repeated entry writes its record again.
        for (const std::uint32_t c : channels) {
            if (has_photon(w, b, c)) put(static_cast<std::uint8_t>(c), c == 0 ? micro0 : micro1, macro);
        }
        if (has_pixel(w, b)) put(TAG_PIXEL, micro1, macro);
        if (has_line(w, b)) put(TAG_LINE, micro1, macro);
        if (has_frame(w, b)) put(TAG_FRAME, micro1, macro);
    }
    return out;
}

// Words with a 13-bit counter that wraps now and then (and sometimes stays
// put), each bit above it set with probability `density`.
std::vector<std::uint32_t> random_words(std::size_t n, double density, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::bernoulli_distribution bit(density);
    std::uniform_int_distribution<std::uint32_t> step(0, 900);
    std::vector<std::uint32_t> words(n);
    std::uint32_t counter = 0;
    for (auto& w : words) {
        // A step of 0 repeats the counter; a sum past the mask wraps, e.g. 8000 plus 500 is 8500,
        // which the 13-bit mask turns into 308.
        counter = (counter + step(rng)) & MACRO_COUNTER_MASK;
        w = counter;
        for (std::uint32_t k = 13; k < 32; ++k) w |= static_cast<std::uint32_t>(bit(rng)) << k;
    }
    return words;
}

// Through encode, `capacity` bytes at a time (plus the slack it needs).
std::vector<std::uint8_t> encoded(const TimeTagEncoder& e, std::span<const std::uint32_t> words,
                                  std::size_t capacity) {
    // The slack past capacity lets encode finish the word it has started: with capacity 0 the
    // limit is the buffer's start, yet each call must still take at least one word.
    std::vector<std::uint8_t> buffer(capacity + e.max_word_bytes());
    std::vector<std::uint8_t> out;
    MacroTimeState state;
    // One state runs across every call, so a wrap that falls between two chunks still counts.
    while (!words.empty()) {
        std::uint8_t* end = buffer.data();
        const std::size_t took = e.encode(words, state, end, buffer.data() + capacity);
        EXPECT_GT(took, 0u);
        // Without this, an encode that took nothing would leave the loop spinning for ever.
        if (took == 0) break;
        out.insert(out.end(), buffer.data(), end);
        words = words.subspan(took);
    }
    return out;
}

TEST(TimeTagEncoder, SameBytesAsTheWordByWordRuleInEveryLayoutFormatAndDensity) {
    std::vector<std::uint32_t> long_list;
    for (std::uint32_t k = 0; k < 40; ++k) long_list.push_back(k % 8);
    const std::vector<std::vector<std::uint32_t>> lists{
        {0, 1, 2, 3, 4, 5, 6, 7}, {3, 0, 3}, {0, 1}, {1}, {}, {9, 2}, long_list};
    std::uint32_t seed = 1;
    for (const Layout layout : ALL_LAYOUTS) {
        for (const TimeTagFormat format : {TimeTagFormat::Combined, TimeTagFormat::Split}) {
            for (const auto& channels : lists) {
                for (const double density : {0.0, 0.03, 0.2, 0.5, 0.95}) {
                    const auto words = random_words(3000, density, seed++);
                    // seed has already moved on, so the first case pairs words from seed 1 with a
                    // period of 12.5 * 3 = 37.5 ns.
                    const double period = 12.5 * (1 + seed % 8);
                    const TimeTagEncoder e(layout, period, channels, format);
                    const auto want = model_bytes(layout, period, channels, format, words);
                    const std::string what = "layout " + std::to_string(static_cast<int>(layout)) + ", " +
                                             std::to_string(channels.size()) + " entries, density " +
                                             std::to_string(density);
                    // Capacity 0 forces one call per word, 100 gives several words per call, and 1
                    // MiB takes the whole input in one call.
                    for (const std::size_t capacity : {std::size_t{0}, std::size_t{100}, std::size_t{1} << 20}) {
                        EXPECT_EQ(encoded(e, words, capacity), want) << what << ", capacity " << capacity;
                    }
                    std::vector<std::uint8_t> one_by_one;
                    MacroTimeState state;
                    for (const std::uint32_t w : words) {
                        // each_record hands over one record of record_bytes bytes per callback,
                        // and its bytes must match encode's order.
                        e.each_record(w, state, [&](const std::uint8_t* r) {
                            one_by_one.insert(one_by_one.end(), r, r + e.record_bytes());
                        });
                    }
                    EXPECT_EQ(one_by_one, want) << what;
                }
            }
        }
    }
}

}  // namespace
}  // namespace vesk
